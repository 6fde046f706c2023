#pragma once
// Ed25519 signatures (RFC 8032) through OpenSSL's EVP interface. Keys and signatures travel in
// text as strict base64 (platform/text/base64.h).
//
//   std::optional<std::string> key = text::base64Decode(keyText);         // 32 bytes
//   std::optional<std::string> sig = text::base64Decode(signatureText);   // 64 bytes
//   if (key && sig && signature::verifyEd25519(*key, statement, *sig)) ...

#include <optional>
#include <string>
#include <string_view>

namespace sarnik::signature {

inline constexpr size_t ed25519KeyBytes = 32;
inline constexpr size_t ed25519SignatureBytes = 64;

// The signature is a valid pure-Ed25519 signature of message by the raw 32-byte public key.
// A key or signature of the wrong length is no match.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace sarnik::signature
