#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace sarnik::http {
namespace {

TEST(RetryAfterTest, DelaySecondsAndDates) {
  const int64_t now = 1'797'516'207;  // Thu, 17 Dec 2026 14:03:27 GMT
  struct row {
    std::string value;
    std::optional<int64_t> want;
  };
  const std::vector<row> rows = {
      {"120", 120},
      {" 120\t", 120},
      {"0", 0},
      {"1000000000000", 3600},  // capped, without overflow
      {"99999999999999999999999999", 3600},
      {"Thu, 17 Dec 2026 14:08:27 GMT", 300},  // IMF-fixdate
      {"Thursday, 17-Dec-26 14:08:27 GMT", 300},  // RFC 850
      {"Thu Dec 17 14:08:27 2026", 300},  // asctime
      {"Thu, 17 Dec 2026 13:00:00 GMT", 0},  // already past
      {"Fri, 17 Dec 2027 14:03:27 GMT", 3600},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"120 seconds", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(retryAfterSeconds(r.value, now, 3600), r.want) << r.value;
}

}  // namespace
}  // namespace sarnik::http
