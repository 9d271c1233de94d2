/*
 * Pins the length of each fixed error page text.
 */
#include "response.hpp"

#include <gtest/gtest.h>

#include <cstring>

TEST(Pages, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(strlen(kPage400), 114u);
  EXPECT_EQ(strlen(kPage403), 50u);
  EXPECT_EQ(strlen(kPage404), 71u);
  EXPECT_EQ(strlen(kPage500), 94u);
}
