#include "apps/worker-node/messages.h"

#include <string>

#include "platform/files/files.h"

namespace sarnik {
namespace {

messageCopy copyOfMessages = nullptr;

}  // namespace

void copyMessagesTo(messageCopy copy) { copyOfMessages = copy; }

void writeAllTo(int fd, std::string_view bytes) {
  (void)files::writeAll(fd, bytes);  // nowhere left to report a broken output stream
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
