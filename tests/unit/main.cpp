// Every unit test process gets a test root of its own before the first
// mapped path is made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvaport-unit-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) return 2;
  setenv("SELVAPORT_TEST_ROOT", root.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::string remove = "rm -rf '" + root + "'";
  if (system(remove.c_str()) != 0) return result == 0 ? 3 : result;
  return result;
}
