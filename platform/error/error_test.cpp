#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace sarnik {
namespace {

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
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace sarnik
