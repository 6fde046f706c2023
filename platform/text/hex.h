#pragma once
// Hexadecimal digits for escapes and byte dumps.
//
//   text::appendHex(out, 0x2028, 4);        // "2028"
//   text::appendHex(out, 0xAB, 2, true);    // "AB"
//   int v = text::hexValue('f');            // 15; -1 for a byte that is no hex digit

#include <cstdint>
#include <string>

namespace sarnik::text {

inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The low digits*4 bits of v, most significant digit first.
inline void appendHex(std::string& out, uint32_t v, int digits, bool upper = false) {
  const char* hex = upper ? upperHexDigits : lowerHexDigits;
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

}  // namespace sarnik::text
