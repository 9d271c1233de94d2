/*
 * In the test build, host_path puts the test root from the environment in front of logical paths.
 */
#include "paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(HostPath, TestBuildPrependsTheTestRoot) {
  const std::string root = getenv("SELVAPORT_TEST_ROOT");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(host_path("/tank/quellmarsh/a"), root + "/tank/quellmarsh/a");
  EXPECT_EQ(host_path(kZfsProgram), root + "/sbin/zfs");
}
