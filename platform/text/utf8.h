#pragma once
// UTF-8 as the node's parsers and writers check it: one valid sequence at a time, so that a
// caller copies valid text through and decides for itself what an invalid byte becomes.
//
//   size_t n = text::utf8Length(s.substr(i));   // 1-4 for a valid sequence at s[i], 0 if none
//   text::appendUTF8(out, 0x2028);              // "\xE2\x80\xA8"
//
// Inline, since the JSON writer and the grammar walk call utf8Length for every character beyond
// ASCII.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sarnik::text {

// The length of the valid UTF-8 sequence that starts s: 1 for ASCII, 2-4 beyond, 0 when s is
// empty or starts with no valid sequence (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF or a sequence cut short).
inline size_t utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // The second byte's range: narrower after the leads whose next byte tells overlong forms,
  // surrogates and values beyond U+10FFFF apart.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The UTF-8 encoding of the code point cp (at most U+10FFFF) appended to out.
inline void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace sarnik::text
