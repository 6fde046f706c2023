#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", padded with "=" to a multiple of four
// characters), the form that carries release keys and signatures in text.
//
//   std::optional<std::string> key = text::base64Decode(keyText);   // nothing unless strict
//   std::string keyText = text::base64Encode(key);                   // padded

#include <optional>
#include <string>
#include <string_view>

namespace sarnik::text {

// The bytes of a strict text: anything else (white space, the URL alphabet, missing or
// misplaced padding, bits set after the last byte) gives nothing, so that each value has exactly
// one text.
std::optional<std::string> base64Decode(std::string_view text);

// The padded text of bytes, the one text base64Decode takes back.
std::string base64Encode(std::string_view bytes);

}  // namespace sarnik::text
