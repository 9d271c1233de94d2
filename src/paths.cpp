/*
 * Maps logical paths to host paths: identity in production, prefixed by a once-read test root
 * otherwise.
 */
#include "paths.hpp"

#ifdef SELVAPORT_TEST_BUILD
#include <cstdlib>

std::string host_path(const std::string &p) {
  static const std::string root = [] {
    const char *r = std::getenv("SELVAPORT_TEST_ROOT");
    return std::string(r ? r : "");
  }();
  return root + p;
}
#else
std::string host_path(const std::string &p) { return p; }
#endif
