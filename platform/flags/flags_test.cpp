#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The places let a program blank a secret in its argument memory: the bytes from Offset on are
// exactly the value, and a name taken as another option's value is no place of its own.
TEST(Parse, WhereTextValuesWereRead) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> want;  // "name@arg+offset:the bytes from there"
  };
  const row rows[] = {
      {{"-code", "abc"}, {"code@1+0:abc"}},
      {{"--code=abc", "-v"}, {"code@0+7:abc"}},
      {{"-v", "-code=", "-label", "-code"}, {"code@1+6:", "label@3+0:-code"}},
      {{"-code=a", "--code", "b"}, {"code@0+6:a", "code@2+0:b"}},
      {{"stop", "-code", "abc"}, {}},
  };
  for (const auto& r : rows) {
    std::string code, label;
    bool v = false;
    flagSet set("x");
    set.text("code", &code, "", "secret");
    set.text("label", &label, "", "label");
    set.toggle("v", &v, false, "switch");
    parseResult res = set.parse(r.args);
    ASSERT_EQ(res.Outcome, parseOutcome::ok);
    std::vector<std::string> got;
    for (const auto& p : res.TextValues) {
      got.push_back(p.Name + "@" + std::to_string(p.Arg) + "+" + std::to_string(p.Offset) + ":" +
                    r.args[p.Arg].substr(p.Offset));
    }
    EXPECT_EQ(got, r.want) << r.args[0];
  }
}

}  // namespace
}  // namespace sarnik::flags
