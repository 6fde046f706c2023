#pragma once
// One-line messages: operands joined by one blank, a line feed, written with one write so that
// lines from concurrent collection slots never mix. A control character in an operand (below
// 0x20 but tab, and 0x7F) is written as \xNN, so a message is always exactly one line.
//
//   say(standardOutput, {"Node registered successfully:", id});
//   say(standardError, {"Update check skipped:", err.text()});

#include <initializer_list>
#include <string_view>

namespace sarnik {

inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

void say(int fd, std::initializer_list<std::string_view> parts);
// Bytes written as they stand, in one write where the kernel allows it (texts of the program's
// own only, such as the usage; messages go through say).
void writeAllTo(int fd, std::string_view bytes);

}  // namespace sarnik
