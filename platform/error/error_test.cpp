#include "platform/error/error.h"

#include <gtest/gtest.h>

#include "platform/error/testing/matchers.h"

namespace sarnik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct statusPayload : ErrorPayload {
  explicit statusPayload(int s) : status(s) {}
  int status;
  std::string text() const override { return "status " + std::to_string(status); }
};

TEST(Error, WrapKeepsCauseAndPayloadThroughAnyChain) {
  Error inner = Error::of<statusPayload>(403);
  Error outer = Error::wrap("sync", Error::wrap("policy", inner));
  EXPECT_EQ(outer.text(), "sync: policy: status 403");
  ASSERT_NE(outer.find<statusPayload>(), nullptr);
  EXPECT_EQ(outer.find<statusPayload>()->status, 403);
  EXPECT_EQ(outer.cause().text(), "policy: status 403");
  Error formatted = Error::withCause("install cron fallback: " + inner.text() + " ()", inner);
  EXPECT_EQ(formatted.find<statusPayload>()->status, 403);
}

struct detailPayload : ErrorPayload {
  std::string text() const override { return "detail: raw\n"; }
  std::string shown() const override { return "detail: raw\\x0a"; }
};

TEST(Error, ShownTextFollowsTheChainBesideTheReceivedText) {
  Error outside = Error::make("source returned 500 a\nb", "source returned 500 a\\x0ab");
  Error outer = Error::wrap("slot", Error::wrap("page", outside));
  EXPECT_EQ(outer.text(), "slot: page: source returned 500 a\nb");
  EXPECT_EQ(outer.shown(), "slot: page: source returned 500 a\\x0ab");
  Error payload = Error::wrap("policy", Error::of<detailPayload>());
  EXPECT_EQ(payload.text(), "policy: detail: raw\n");
  EXPECT_EQ(payload.shown(), "policy: detail: raw\\x0a");
  // Local text (a command's own output) is shown as it stands.
  Error local = Error::withCause("enable timer: exit status 1 (bus\n)", Error::make("exit status 1"));
  EXPECT_EQ(local.shown(), local.text());
  Error both = Error::withCause("check: " + outside.text(), "check: " + outside.shown(), outside);
  EXPECT_EQ(both.shown(), "check: source returned 500 a\\x0ab");
  EXPECT_EQ(Error().shown(), "");
}

TEST(Error, NoErrorAndPlainErrors) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  Error plain = Error::make("boom");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.find<statusPayload>(), nullptr);
  EXPECT_FALSE(plain.cause());
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good(std::string("x"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "x");
  EXPECT_FALSE(good.error());
  Result<std::string> bad(Error::make("nope"));
  EXPECT_FALSE(bad);
  EXPECT_THAT(bad, failsWith("nope"));
}

// Misuse ends the process with the reason instead of lying or throwing.
TEST(ResultDeathTest, MisuseAborts) {
  EXPECT_DEATH((void)Result<int>(Error()), "Result built from an Error that holds no failure");
  Result<std::string> bad(Error::wrap("read node.json", Error::make("permission denied")));
  EXPECT_DEATH((void)bad.value(), "value of a Result that holds an error: read node.json: permission denied");
  EXPECT_DEATH((void)bad->size(), "read node.json: permission denied");
  EXPECT_DEATH((void)*bad, "read node.json: permission denied");
  EXPECT_DEATH((void)std::move(bad).value(), "read node.json: permission denied");
}

TEST(Matchers, OkAndFailsWith) {
  EXPECT_OK(Error());
  EXPECT_OK(Result<int>(1));
  Error err = Error::make("open /x: no such file or directory");
  EXPECT_THAT(err, failsWith("open /x: no such file or directory"));
  EXPECT_THAT(Result<int>(err), failsWith(HasSubstr("no such file")));
  EXPECT_THAT(err, Not(failsWith("open /y: no such file or directory")));
  EXPECT_THAT(Error(), Not(failsWith(::testing::_)));
  EXPECT_THAT(Result<int>(1), Not(failsWith(::testing::_)));
  // A failed EXPECT_OK names the expression and shows the error's text.
  ::testing::AssertionResult r = assertOk("step()", err);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "step() failed: open /x: no such file or directory");
}

}  // namespace
}  // namespace sarnik
