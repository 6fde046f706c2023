#include "apps/worker-node/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace sarnik {
namespace {

// What say() writes for the parts, read back through a pipe.
std::string written(std::initializer_list<std::string_view> parts) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  say(fds[1], parts);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Say, PartsAreWrittenAsTheyStand) {
  // A local command's output quoted by a message keeps its own line feed; outside text has
  // been made printable before it gets here.
  EXPECT_EQ(written({"Automatic startup setup skipped:", "enable systemd user timer: exit status 1 (bus\n)"}),
            "Automatic startup setup skipped: enable systemd user timer: exit status 1 (bus\n)\n");
  EXPECT_EQ(written({"Sarnik node error:", "caf\xc3\xa9 x\\x0a"}), "Sarnik node error: caf\xc3\xa9 x\\x0a\n");
}

TEST(Say, EmptyPartsKeepTheirBlanks) {
  EXPECT_EQ(written({"Metadata task completed:", "", "(3 works)"}), "Metadata task completed:  (3 works)\n");
}

}  // namespace
}  // namespace sarnik
