#include "apps/worker-node/messages.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace sarnik {
namespace {

messageCopy copyOfMessages = nullptr;

}  // namespace

void copyMessagesTo(messageCopy copy) { copyOfMessages = copy; }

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

void say(int fd, std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    line += part;
    first = false;
  }
  line += '\n';
  writeAllTo(fd, line);
  if (copyOfMessages != nullptr) copyOfMessages(fd, line);
}

}  // namespace sarnik
