#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>

namespace sarnik::flags {
namespace {

TEST(Usage, QuotedDefaultsAndSwitchOnByDefault) {
  std::string s;
  bool b = false;
  flagSet set("./bin/x y");
  set.text("z", &s, "a \"b\"\n\xff", "text");
  set.toggle("a", &b, true, "on");
  EXPECT_EQ(set.usage(),
            "Usage of ./bin/x y:\n"
            "  -a\n"
            "    \ton (default true)\n"
            "  -z string\n"
            "    \ttext (default \"a \\\"b\\\"\\n\\xff\")\n");
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "a \"b\"\n\xff");  // targets receive their defaults at definition
}

}  // namespace
}  // namespace sarnik::flags
