#include "apps/worker-node/messages.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace sarnik {

void writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken output stream
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Parts often carry outside text (server details, reason phrases, versions, task labels,
// error causes): a line feed there would split the message and let its second half pose as a
// message of its own, and an escape sequence would reach the operator's terminal.
void appendPrintable(std::string& line, std::string_view part) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      line += "\\x";
      line += hex[b >> 4];
      line += hex[b & 0xF];
    } else {
      line += c;
    }
  }
}

}  // namespace

void say(int fd, std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    appendPrintable(line, part);
    first = false;
  }
  line += '\n';
  writeAllTo(fd, line);
}

}  // namespace sarnik
