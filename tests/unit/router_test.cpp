/*
 * Tests the route lookup: which method and URL pairs find an entry, which kind each maps to, and
 * which entries carry a completion callback. A last test pins the length of the busy-retry body.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include <cstring>

// Matching is exact and case-sensitive. A lowercase method, a trailing slash, a different capital,
// a prefix, the empty URL or a known URL with the wrong method all give null.
TEST(RouteTable, MatchesWholeMethodAndUrlWithCase) {
  const struct {
    const char *method;
    const char *url;
    int kind;  // 0: no route
  } cases[] = {
      {"GET", "/check", REQ_CHECK},      {"GET", "/status", REQ_STATUS}, {"GET", "/download", REQ_DOWNLOAD},
      {"GET", "/abort", REQ_ABORT},      {"POST", "/upload", REQ_UPLOAD}, {"get", "/check", 0},
      {"HEAD", "/check", 0},             {"POST", "/check", 0},          {"GET", "/check/", 0},
      {"GET", "/Check", 0},              {"GET", "/chec", 0},            {"GET", "/upload", 0},
      {"POST", "/upload/", 0},           {"GET", "", 0},
  };
  for (const auto &c : cases) {
    const route_entry *route = find_route(c.method, c.url);
    if (c.kind == 0) {
      EXPECT_EQ(route, nullptr) << c.method << " " << c.url;
    } else {
      ASSERT_NE(route, nullptr) << c.method << " " << c.url;
      EXPECT_EQ(route->kind, c.kind) << c.method << " " << c.url;
    }
  }
}

// These lookups are dereferenced directly, relying on the table test to show that each of the five
// routes exists.
TEST(RouteTable, OnlyDownloadAndUploadHaveCompletionCallbacks) {
  EXPECT_EQ(find_route("GET", "/check")->completion, nullptr);
  EXPECT_EQ(find_route("GET", "/status")->completion, nullptr);
  EXPECT_EQ(find_route("GET", "/abort")->completion, nullptr);
  EXPECT_NE(find_route("GET", "/download")->completion, nullptr);
  EXPECT_NE(find_route("POST", "/upload")->completion, nullptr);
}

TEST(BusyRetry, FixedTextHasItsLength) { EXPECT_EQ(strlen(kBusyRetryBody), 27u); }
