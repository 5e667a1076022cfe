/*
 * Embedded files are found by path with their exact bytes, and unknown paths yield nothing.
 */
#include "data/embedded.h"

#include <gtest/gtest.h>

TEST(Embedded, FindsCompiledInFileByPath) {
  auto f = vorn::embedded_file("selftest.json");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, "{\"format\":\"test\"}\n");
  EXPECT_FALSE(vorn::embedded_file("missing.json").has_value());
}
