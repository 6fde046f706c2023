#pragma once
// GoogleTest support for Error and Result: an assertion that a step succeeded, and matchers
// on the error text. Failures print the error's text.
//
//   EXPECT_OK(files::replaceFile(path, "x", 0600));
//   ASSERT_OK(result);                                // then use *result
//   EXPECT_THAT(readFile(p), failsWith("read " + p + ": file too large"));
//   EXPECT_THAT(err, failsWith(HasSubstr("permission denied")));
//
// They live in namespace sarnik itself, so that `testing::` keeps meaning GoogleTest there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/error/error.h"

namespace sarnik {

// How failure messages show an Error or a Result.
inline void PrintTo(const Error& e, std::ostream* os) {
  if (e) {
    *os << "error \"" << e.text() << "\"";
  } else {
    *os << "no error";
  }
}
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    *os << "a value";
  } else {
    PrintTo(r.error(), os);
  }
}

// The error of an Error or a Result, for the assertion and the matcher below.
inline const Error& errorOf(const Error& e) { return e; }
template <class T>
Error errorOf(const Result<T>& r) {
  return r.error();
}

// Predicate formatter behind EXPECT_OK and ASSERT_OK.
template <class E>
::testing::AssertionResult assertOk(const char* expr, const E& e) {
  Error err = errorOf(e);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.text();
}

// Matches an Error or Result that holds an error whose text matches `text` (a string or a
// string matcher). An Error or Result without error never matches.
MATCHER_P(failsWith, text, "") {
  Error err = errorOf(arg);
  if (!err) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "whose error is \"" << err.text() << "\"";
  return ::testing::MatcherCast<const std::string&>(text).MatchAndExplain(err.text(), result_listener);
}

}  // namespace sarnik

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::sarnik::assertOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::sarnik::assertOk, expr)
