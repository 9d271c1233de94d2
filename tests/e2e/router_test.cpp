/*
 * Starts the daemon through daemon_test and checks the routing layer. It covers which method and
 * path pairs are answered, the fixed response headers, how the client address is logged, and when
 * uploads and downloads get 503. The connection-limit tests write /etc/korvanix/sp2_conn_limit
 * before start. They then use hold_upload, which keeps one upload record live through a raw socket
 * that never sends its body.
 */
#include <chrono>
#include <regex>
#include <thread>

#include "answers.hpp"
#include "fixture.hpp"
#include "raw_client.hpp"

using namespace answers;

namespace {


// A one-byte POST to /upload, used as the request that the conversion marker or the connection
// limit should refuse.
http_request small_upload() {
  http_request upload;
  upload.method = "POST";
  upload.target = "/upload?file=a/b/c.part";
  upload.send_body = true;
  upload.body = "x";
  return upload;
}

// Keeps only the four headers the daemon sets itself, in the order received, and compares that
// order too. Other headers such as Content-Length are ignored, while a repeated one of the four
// makes the comparison fail.
void expect_standard_headers(const http_reply &reply, const std::string &content_type) {
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto &header : reply.headers)
    if (header.first == "Content-Type" || header.first == "Server" || header.first == "Cache-Control" ||
        header.first == "Expires")
      ours.push_back(header);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", content_type},
      {"Server", "Korvanix Selvaport 2.0"},
      {"Cache-Control", "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0"},
      {"Expires", "0"}};
  EXPECT_EQ(ours, expected);
}

}  // namespace

class router_test : public daemon_test {
 protected:
  // Opens an upload that sends its headers and then waits: its record stays live.
  std::unique_ptr<raw_connection> hold_upload() {
    auto connection = std::make_unique<raw_connection>(port_);
    EXPECT_TRUE(connection->connected());
    // Content-Length 100 with no body sent leaves the daemon waiting for the rest, so the request
    // stays open until close_now.
    connection->send_text("POST /upload?file=a/b/hold.part HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\n");
    // Waiting for this log line ensures the daemon holds the record before the test sends requests
    // that the limit should refuse.
    EXPECT_TRUE(wait_for_log("Request: POST /upload"));
    return connection;
  }
};

TEST_F(router_test, UnmatchedRequestsGetNotFound) {
  start();
  const struct {
    const char *method;
    const char *target;
  } cases[] = {{"HEAD", "/check"}, {"get", "/check"}, {"GET", "/check/"}, {"GET", "/Check"},
               {"POST", "/check"}, {"GET", "/"},      {"PUT", "/upload"}, {"GET", "/upload"}};
  for (const auto &c : cases) {
    http_request req;
    req.method = c.method;
    req.target = c.target;
    const http_reply reply = request(req);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(reply.body, kPage404) << c.method << " " << c.target;
    }
    expect_standard_headers(reply, "text/html");
    EXPECT_TRUE(log_has(std::string("httpd_mhd_answer_connection: Unsupported request method ") + c.method +
                        ", url: " + c.target))
        << c.method << " " << c.target;
  }
  // Unmatched requests never produce the Request: line that matched ones log.
  EXPECT_FALSE(log_has("Request: "));
}

TEST_F(router_test, StandardHeadersInOrderOnEveryResponse) {
  start();
  // Without the toggle-sp2 marker /check answers with an HTML 403 page; once the marker exists it
  // answers in text/plain.
  expect_standard_headers(get("/check"), "text/html");  // 403 page
  write_file("/etc/korvanix/toggle-sp2", "");
  expect_standard_headers(get("/check"), "text/plain");
  write_file("/etc/korvanix/ambrelyn_cloud_conversion/replication_blocked", "");
  const http_reply refused = request(small_upload());
  EXPECT_EQ(refused.status, 503);
  expect_standard_headers(refused, "application/json");
}

TEST_F(router_test, ClientTextWithAndWithoutForwardedFor) {
  start();
  get("/check");
  http_request req;
  // With this header the log shows the forwarded address with a port as the client, followed by
  // the real peer in parentheses.
  req.headers = {"X-Forwarded-For: 192.0.2.7"};
  request(req);
  const auto lines = log_lines();
  std::vector<std::string> requests;
  for (const auto &line : lines)
    if (line.find("Request: GET /check") != std::string::npos) requests.push_back(line);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(std::regex_search(requests[0], std::regex(R"( \| 127\.0\.0\.1:\d+ \| \d+ \| httpd_mhd_answer_connection: Request: GET /check$)")))
      << requests[0];
  EXPECT_TRUE(std::regex_search(requests[1], std::regex(R"( \| 192\.0\.2\.7:\d+ \(via 127\.0\.0\.1\) \| \d+ \| )")))
      << requests[1];
}

TEST_F(router_test, Ipv6PeerHasNoBrackets) {
  start({"-b", "::1"}, true);
  http_request req;
  req.host = "[::1]";
  EXPECT_EQ(request(req).status, 403);
  // The IPv6 peer is logged as ::1:port, without the brackets that the Host header needs.
  EXPECT_TRUE(std::regex_search(slurp(host("/var/log/korvanix/selvaport2.log")),
                                std::regex(R"( \| ::1:\d+ \| \d+ \| httpd_mhd_answer_connection: Request: GET /check)")));
}

TEST_F(router_test, ConversionMarkerRefusesUploadsOnly) {
  // The marker is created as a directory, so its existence alone triggers the refusal, whatever
  // kind of entry it is.
  make_dirs("/etc/korvanix/ambrelyn_cloud_conversion/replication_blocked");  // a directory counts too
  start();
  const http_reply reply = request(small_upload());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, kBusyRetry);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(log_messages("can_accept_connection"),
            std::vector<std::string>{"Can't accept connection. Replication is blocked by running orvel conversion"});
  EXPECT_TRUE(log_has("| N/A | "));
  const auto router_lines = log_messages("httpd_mhd_answer_connection");
  ASSERT_EQ(router_lines.size(), 2u);
  EXPECT_EQ(router_lines[0], "Request: POST /upload");
  EXPECT_EQ(router_lines[1], "Can't accept connection: client must retry");

  // The marker refuses uploads only; downloads and status requests are checked just for not being
  // 503.
  EXPECT_NE(get("/download?start_snapshot=a@b").status, 503);
  EXPECT_NE(get("/status?file=a/b/c.part").status, 503);
}

TEST_F(router_test, ConnectionLimitCountsLiveRecordsOfEveryKind) {
  write_file("/etc/korvanix/sp2_conn_limit", "1\n");
  start();
  auto held = hold_upload();

  // With a limit of 1 and one held upload, new uploads and downloads get 503. Status, abort and
  // check requests are not refused.
  EXPECT_EQ(request(small_upload()).status, 503);
  EXPECT_EQ(get("/download?start_snapshot=a@b").status, 503);
  EXPECT_NE(get("/status?file=a/b/c.part").status, 503);
  EXPECT_NE(get("/abort?file=a/b/c.part").status, 503);
  EXPECT_EQ(get("/check").status, 403);

  // Once the held request is gone its record no longer counts. (A download
  // admitted here counts itself until its completion, so another request
  // right after it may be refused again: the admitted one is the proof.)
  held->close_now();
  // The daemon drops the record some time after the socket closes, so the loop retries every 20 ms
  // for up to ten seconds. status keeps the last answer for the check below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long status = 503;
  while ((status = get("/download?start_snapshot=a@b").status) == 503 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(status, 503);
}

TEST_F(router_test, NegativeLimitRefusesEveryUploadAndDownload) {
  // A negative limit refuses uploads and downloads even with no live record; status requests still
  // pass.
  write_file("/etc/korvanix/sp2_conn_limit", "-1");
  start();
  EXPECT_EQ(get("/download?start_snapshot=a@b").status, 503);
  EXPECT_EQ(request(small_upload()).status, 503);
  EXPECT_NE(get("/status?file=a/b/c.part").status, 503);
}
