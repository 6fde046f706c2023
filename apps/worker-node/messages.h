#pragma once
// Messages: operands joined by one blank, a line feed, written with one write so that lines
// from concurrent collection slots never mix. Operands are written as they stand: outside text
// (server and source answers, task fields, manifest fields) is made printable where it enters a
// message (text::printable, Error::shown), so one message is one line whatever a peer sends,
// while a local command's output quoted by a message keeps its own bytes.
//
//   say(standardOutput, {"Node registered successfully:", text::printable(id)});
//   say(standardError, {"Update check skipped:", err.shown()});

#include <initializer_list>
#include <string_view>

namespace sarnik {

inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

void say(int fd, std::initializer_list<std::string_view> parts);

// Called with every line say() writes (line feed included), after it is written. Set once,
// before any thread that prints exists; the copy must take care of concurrent calls.
using messageCopy = void (*)(int fd, std::string_view line);
void copyMessagesTo(messageCopy copy);
// Bytes written as they stand, in one write where the kernel allows it (texts of the program's
// own only, such as the usage; messages go through say).
void writeAllTo(int fd, std::string_view bytes);

}  // namespace sarnik
