/*
 * Tests /check: without the toggle-sp2 marker it answers the 403 page and logs that SP2 is
 * disabled. Once the marker exists, it answers 200 with the ready text, even with an extra query
 * argument.
 */
#include "fixture.hpp"

using check_test = daemon_test;

TEST_F(check_test, ReadyWithMarkerForbiddenWithout) {
  start();
  http_reply reply = get("/check");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "<html><head><title>Forbidden</title></head></html>");
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  EXPECT_TRUE(log_has("| N/A | "));
  EXPECT_EQ(log_messages("req_check_callback"),
            std::vector<std::string>{"Feature flag not present SP2 is disabled"});

  write_file("/etc/korvanix/toggle-sp2", "");
  reply = get("/check?x=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Selvaport server 2.0 ready\r");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
}
