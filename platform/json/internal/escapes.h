#pragma once
// The characters the writer escapes beyond what JSON requires, in one table for the string
// writer and the block scanner's masks: <, > and &, which could close a script element or start
// an entity where JSON sits inside HTML, and U+2028 and U+2029, which end lines in some script
// parsers. Internal to the json facility.
//
//   if (isEscapedASCII(c)) out.append(escapeFor(c), 6);             // "\u003c" for '<'
//   if (isLineSeparator(p, end)) out.append(escapeFor(p[2]), 6);      // "\u2028" or "\u2029"

#include <cstddef>

namespace sarnik::json::detail {

// The ASCII characters escaped, each with its six-byte escape.
inline constexpr char escapedASCII[] = {'<', '>', '&'};
// U+2028 and U+2029 in UTF-8: these two bytes, then 0xA8 or 0xA9.
inline constexpr char lineSeparatorLead[] = {'\xE2', '\x80'};
inline constexpr char lineSeparatorLast = '\xA8';
inline constexpr char paragraphSeparatorLast = '\xA9';

// The block scanner finds '<' and '>' with one compare of the byte with 2 set, and the two
// separators' last bytes with one compare of the byte with 1 set.
static_assert((escapedASCII[0] | 2) == escapedASCII[1] && (escapedASCII[1] | 2) == escapedASCII[1]);
static_assert((lineSeparatorLast | 1) == paragraphSeparatorLast);

constexpr bool isEscapedASCII(char c) {
  for (char e : escapedASCII) {
    if (c == e) return true;
  }
  return false;
}

// U+2028 or U+2029 at q, all three bytes before limit.
inline bool isLineSeparator(const char* q, const char* limit) {
  return limit - q >= 3 && q[0] == lineSeparatorLead[0] && q[1] == lineSeparatorLead[1] &&
         (q[2] == lineSeparatorLast || q[2] == paragraphSeparatorLast);
}

// The escape written for an escaped ASCII character, or for the line separator whose last byte
// is given.
constexpr const char* escapeFor(char c) {
  switch (c) {
    case escapedASCII[0]: return "\\u003c";
    case escapedASCII[1]: return "\\u003e";
    case escapedASCII[2]: return "\\u0026";
    case lineSeparatorLast: return "\\u2028";
    default: return "\\u2029";
  }
}

}  // namespace sarnik::json::detail
