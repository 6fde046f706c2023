#pragma once
// Ed25519 signatures (RFC 8032) through OpenSSL's EVP interface, and the strict base64 that
// carries keys and signatures in text.
//
//   std::optional<std::string> key = signature::decodeBase64(keyText);         // 32 bytes
//   std::optional<std::string> sig = signature::decodeBase64(signatureText);   // 64 bytes
//   if (key && sig && signature::verifyEd25519(*key, statement, *sig)) ...

#include <optional>
#include <string>
#include <string_view>

namespace sarnik::signature {

inline constexpr size_t ed25519KeyBytes = 32;
inline constexpr size_t ed25519SignatureBytes = 64;

// Standard base64 (RFC 4648 section 4: "+" and "/", padded with "=" to a multiple of four
// characters). Anything else (white space, the URL alphabet, missing or misplaced padding, bits
// set after the last byte) gives nothing, so that each value has exactly one text.
std::optional<std::string> decodeBase64(std::string_view text);

// The signature is a valid pure-Ed25519 signature of message by the raw 32-byte public key.
// A key or signature of the wrong length is no match.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace sarnik::signature
