// The log keeps one whole line per call, whatever a client, a zfs child or
// the HTTP library hands it, and however many requests log at once.
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <thread>

#include "fixture.hpp"
#include "query.hpp"
#include "upload_client.hpp"

namespace {

// What a client would like an operator to read as a line of its own.
constexpr const char kForged[] = "2030-01-01 00:00:00.000 | 6.6.6.6:1 | 1 | req_status_callback: FORGED";
// The forged line between a carriage return and line feed before it and a
// tab and an escape sequence after it, and how the log must show them.
const std::string kHostile = std::string("x\r\n") + kForged + "\tend\x1b[31m";
const std::string kHostileLogged = std::string("x\\x0d\\x0a") + kForged + "\\x09end\\x1b[31m";

constexpr const char kCompletedMarker[] = " | req_download_completed_callback: ";

class log_test : public daemon_test {
 protected:
  std::vector<std::string> lines_starting_with(const std::string &start) const {
    std::vector<std::string> lines;
    for (const std::string &line : log_lines())
      if (line.rfind(start, 0) == 0) lines.push_back(line);
    return lines;
  }
};

}  // namespace

TEST_F(log_test, ControlBytesFromRequestsAreEscapedOnTheirOwnLine) {
  start();
  http_request status_req;
  status_req.target = "/status?file=" + url_encode(kHostile);
  http_request unrouted;
  unrouted.target = "/" + url_encode(kHostile);
  http_request download;
  download.target = "/download?start_snapshot=" + url_encode(kHostile);
  const struct {
    const char *route;
    http_request req;
    std::string func, message;  // the line the request must log, escaped
    std::string done;  // a line logged last for the request
  } cases[] = {
      {"invalid file name", status_req, "handle_file_name",
       "Invalid filename provided (" + kHostileLogged + "): err -3", ""},
      {"upload name", upload_request(url_encode(kHostile) + "/b/name.part", "data"), "handle_upload_request",
       "Receiving /tank/quellmarsh/" + kHostileLogged + "/b/name.part",
       "req_upload_completed_callback: Transfer complete"},
      {"unrouted url", unrouted, "httpd_mhd_answer_connection",
       "Unsupported request method GET, url: /" + kHostileLogged, ""},
      {"download name", download, "setup_for_download_request",
       "start_snapshot: tank/" + kHostileLogged + ", end_snapshot: None, resume_token: not used",
       "req_download_completed_callback: "},
  };
  for (const auto &c : cases) {
    const http_reply reply = request(c.req);
    EXPECT_NE(reply.status, 0) << c.route << ": " << reply.error;
    if (!c.done.empty()) {
      EXPECT_TRUE(wait_for_log(c.done)) << c.route;
    }
    const std::vector<std::string> messages = log_messages(c.func);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end())
        << c.route << "; lines of " << c.func << ": " << testing::PrintToString(messages);
    EXPECT_EQ(lines_without_prefix(), std::vector<std::string>{}) << c.route;
    EXPECT_EQ(lines_starting_with(kForged), std::vector<std::string>{}) << c.route;
  }
}

TEST_F(log_test, LongOrControlForwardedForKeepsThePrefixWhole) {
  std::string chain;  // a proxy chain of 5000 bytes
  while (chain.size() + 10 < 5000) chain += "10.1.2.3, ";
  chain += std::string(5000 - chain.size(), '9');
  ASSERT_EQ(chain.size(), 5000u);
  const struct {
    const char *label;
    std::string sent, logged;
  } cases[] = {{"5000 bytes", chain, chain},
               {"tab and escape", "10.0.0.7\tx\x1b[31m", "10.0.0.7\\x09x\\x1b[31m"}};
  start();
  static const std::regex rest(
      R"(:\d+ \(via 127\.0\.0\.1\) \| \d+ \| httpd_mhd_answer_connection: Request: GET /check)");
  for (const auto &c : cases) {
    http_request req;
    req.headers = {"X-Forwarded-For: " + c.sent};
    EXPECT_EQ(request(req).status, 403) << c.label;
    size_t found = 0;
    for (const std::string &line : log_lines()) {
      const size_t at = line.find(" | " + c.logged + ":");
      if (at == std::string::npos) continue;
      ++found;
      EXPECT_TRUE(std::regex_match(line.substr(at + 3 + c.logged.size()), rest)) << c.label << ": " << line;
    }
    EXPECT_EQ(found, 1u) << c.label;
  }
  EXPECT_EQ(lines_without_prefix(), std::vector<std::string>{});
}

TEST_F(log_test, ZfsErrorOutputWithLineFeedsTakesOneLine) {
  zfs_ctl("send.stderr", "cannot send: first\nsecond\n");
  zfs_ctl("send.exit", "1");
  start();
  EXPECT_EQ(get("/download?start_snapshot=s1").status, 200);
  ASSERT_TRUE(wait_for_log("req_download_completed_callback: "));
  EXPECT_EQ(log_messages("get_zfs_error_output"),
            std::vector<std::string>{"zfs stderr: 'cannot send: first\\x0asecond\\x0a'"});
  EXPECT_EQ(lines_without_prefix(), std::vector<std::string>{});
}

TEST_F(log_test, LibraryMessageTakesOneLine) {
  const int taken = listen_loopback(port_);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(run_to_exit({"-b", "127.0.0.1", "-p", std::to_string(port_)}).exit_status, 255);
  close(taken);
  const std::vector<std::string> messages = log_messages("MHD");
  ASSERT_FALSE(messages.empty());
  for (const std::string &message : messages)
    EXPECT_EQ(message.find("\\x0a"), std::string::npos) << "the line end is dropped, not escaped: " << message;
  EXPECT_EQ(lines_without_prefix(), std::vector<std::string>{});
}

TEST_F(log_test, LongLinesOfConcurrentRequestsArriveWhole) {
  constexpr int kRequests = 60;
  constexpr size_t kNameLength = 6000;
  start();
  // Every request names its own snapshot, longer than a stream buffer.
  std::vector<std::string> names;
  for (int i = 0; i < kRequests; ++i)
    names.push_back("pool/ds@" + std::to_string(i) + "-" + std::string(kNameLength, static_cast<char>('a' + i % 26)));
  std::latch ready(kRequests);
  std::vector<long> statuses(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      statuses[i] = get("/download?start_snapshot=" + names[i]).status;
    });
  }
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<long>(kRequests, 200));

  // Completion lines come after the responses. Counted anywhere in a line,
  // they are all there even when lines came out broken.
  const auto completions = [this] {
    size_t count = 0;
    for (const std::string &line : log_lines())
      for (size_t at = line.find(kCompletedMarker); at != std::string::npos; at = line.find(kCompletedMarker, at + 1))
        ++count;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (completions() < kRequests && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::vector<std::string> expected_setup, expected_done;
  for (const std::string &name : names) {
    expected_setup.push_back("start_snapshot: tank/" + name + ", end_snapshot: None, resume_token: not used");
    expected_done.push_back("Snapshot download request completed. Start snapshot: tank/" + name +
                            ", end snapshot: None, resume_token: not used. Result: Success");
  }
  // Whole lines, each exactly once: a line cut by another thread's line
  // differs from its expected text and leaves a piece without a prefix.
  const auto expect_lines = [this](const std::string &func, std::vector<std::string> expected) {
    std::vector<std::string> logged = log_messages(func);
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> wrong;
    std::set_symmetric_difference(logged.begin(), logged.end(), expected.begin(), expected.end(),
                                  std::back_inserter(wrong));
    EXPECT_TRUE(wrong.empty()) << func << ": " << wrong.size() << " lines missing or wrong of "
                               << expected.size() << "; " << log_lines().size() << " lines in all";
  };
  expect_lines("setup_for_download_request", expected_setup);
  expect_lines("req_download_completed_callback", expected_done);
  EXPECT_EQ(lines_without_prefix().size(), 0u);
}
