#include <gtest/gtest.h>
#include "apps/worker-node/contact/schedule.h"
TEST(ContactTest, Placeholder) { EXPECT_EQ(sarnik::ownMillisecond("x"), sarnik::ownMillisecond("x")); }
