#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface.
//
//   std::string hex = digest::sha256Hex(bytes);   // 64 lower-case hexadecimal digits

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sarnik::digest {

std::array<uint8_t, 32> sha256(std::string_view data);
// The digest written as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace sarnik::digest
