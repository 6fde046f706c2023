#pragma once
// One-line messages: operands joined by one blank, a line feed, written with one write so that
// lines from concurrent collection slots never mix.
//
//   say(standardOutput, {"Node registered successfully:", id});
//   say(standardError, {"Update check skipped:", err.text()});

#include <initializer_list>
#include <string_view>

namespace sarnik {

inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

void say(int fd, std::initializer_list<std::string_view> parts);
// Bytes written as they stand, in one write where the kernel allows it.
void writeAllTo(int fd, std::string_view bytes);

}  // namespace sarnik
