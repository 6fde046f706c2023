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

TEST(Say, OneLineWhateverThePartsHold) {
  struct row {
    std::string Part;
    std::string Line;
  };
  const row rows[] = {
      {"Node disabled", "Sarnik node error: Node disabled\n"},
      {"two\nlines", "Sarnik node error: two\\x0alines\n"},
      {"fake\r\nSarnik node error: x", "Sarnik node error: fake\\x0d\\x0aSarnik node error: x\n"},
      {"\x1b[2J\x1b]0;title\x07", "Sarnik node error: \\x1b[2J\\x1b]0;title\\x07\n"},
      {std::string("nul\0del\x7f", 8), "Sarnik node error: nul\\x00del\\x7f\n"},
      {"tab\tkept, caf\xc3\xa9 kept", "Sarnik node error: tab\tkept, caf\xc3\xa9 kept\n"},
  };
  for (const row& r : rows) EXPECT_EQ(written({"Sarnik node error:", r.Part}), r.Line);
}

TEST(Say, EmptyPartsKeepTheirBlanks) {
  EXPECT_EQ(written({"Metadata task completed:", "", "(3 works)"}), "Metadata task completed:  (3 works)\n");
}

}  // namespace
}  // namespace sarnik
