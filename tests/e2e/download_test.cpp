/*
 * Drives the daemon's /download route end to end. Each test starts the daemon through daemon_test,
 * sets what the zfs double sends or does through zfs_ctl, and fetches through fetch_stream. It
 * then checks the body and headers, the zfs call log, and the daemon's log lines. Completion lines
 * are written after the response, so every check on them first polls wait_for_completions with a
 * running count of finished requests. Several tests also compare the daemon's open pipes and child
 * states before and after, so each zfs child must be reaped and its pipes closed.
 */
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "fixture.hpp"
#include "stream_client.hpp"

using namespace answers;

namespace {

// The fixed start of every completion message; tests append the names part and the result to it.
constexpr const char kCompleted[] = "Snapshot download request completed. ";
// The middle part of this token is searched for in the whole log afterwards, so any test using it
// can tell whether the raw token was written out.
constexpr const char kToken[] = "1-0f3a-SECRETTOKEN-789c";

// port_ and pid_ are set by start(), so start() must run before fetch or expect_no_zombie are
// used.
class download_test : public daemon_test {
 protected:
  stream_reply fetch(const stream_request &req) { return fetch_stream(port_, req); }
  stream_reply fetch(const std::string &target) {
    stream_request req;
    req.target = target;
    return fetch(req);
  }

  // One message per finished download, in log order, with the log prefix and function name
  // removed.
  std::vector<std::string> completions() const {
    return log_messages("req_download_completed_callback");
  }

  // Completion lines come after the response: wait until there are `count`.
  bool wait_for_completions(size_t count) const {
    // Polls every 10 ms for up to 30 s. The count is cumulative, so callers pass the total of
    // downloads done so far, not one per case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (completions().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Both successful and refused downloads are expected to carry these four headers; label only
  // tags a failure.
  void expect_standard_headers(const stream_reply &reply, const std::string &label) const {
    EXPECT_EQ(reply.header("Content-Type"), "text/html") << label;
    EXPECT_EQ(reply.header("Server"), "Korvanix Selvaport 2.0") << label;
    EXPECT_EQ(reply.header("Cache-Control"),
              "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0")
        << label;
    EXPECT_EQ(reply.header("Expires"), "0") << label;
  }

  // A child in state Z has exited but was not waited for by the daemon.
  void expect_no_zombie() const {
    for (const proc_entry &child : children_of(pid_))
      EXPECT_NE(child.state, 'Z') << "zombie child " << child.pid;
  }
};

// Sizes run from empty and one byte through odd sizes to just over 3 MB, some over HTTP/1.0. All
// run on one daemon, so a pipe or child leaked by any request shows at the end.
TEST_F(download_test, BodyIsTheStreamByteForByte) {
  start();
  // Taken after start, so the idle daemon's own pipes are the baseline every download must return
  // to.
  const int pipes_before = open_pipe_count(pid_);
  const struct {
    size_t size;
    bool http10;
  } cases[] = {
      {0, false},           {0, true},           {1, false},           {777, false},
      {777, true},          {1024, true},        {64 * 1024, true},    {64 * 1024, false},
      {1 << 20, false},     {1 << 20, true},     {3 * 1000 * 1000 + 7, false},
  };
  size_t done = 0;
  for (const auto &c : cases) {
    const std::string label = std::to_string(c.size) + (c.http10 ? " bytes over HTTP/1.0" : " bytes");
    const std::string data = pattern_bytes(c.size, done);
    // The reply body is expected to equal send.data byte for byte, so this sets the stream the
    // daemon relays.
    zfs_ctl("send.data", data);
    stream_request req;
    // The logged names gain a tank/ prefix: pool/ds@s1 is logged as tank/pool/ds@s1.
    req.target = "/download?start_snapshot=pool/ds@s1";
    req.http10 = c.http10;
    const stream_reply reply = fetch(req);
    EXPECT_TRUE(reply.completed) << label << ": " << reply.error;
    EXPECT_EQ(reply.status, 200) << label;
    EXPECT_EQ(reply.body.size(), data.size()) << label;
    // EXPECT_TRUE with == reports only the label on failure, not megabytes of body.
    EXPECT_TRUE(reply.body == data) << label;
    expect_standard_headers(reply, label);
    ++done;
    // ASSERT ends the test here; if one completion never came, every later count would be off by
    // one.
    ASSERT_TRUE(wait_for_completions(done)) << label;
    EXPECT_EQ(completions().back(),
              "Snapshot download request completed. Start snapshot: tank/pool/ds@s1, end snapshot: "
              "None, resume_token: not used. Result: Success")
        << label;
  }
  // Children that exit normally log no child-wait message; only abnormal ends do, as the
  // early-ending tests show.
  EXPECT_EQ(log_messages("sp_zfs_child_wait"), std::vector<std::string>{});
  EXPECT_EQ(open_pipe_count(pid_), pipes_before);
  expect_no_zombie();
}

// 200 << 20 is 209,715,200 bytes. It is written to send.data before start and checked through
// pattern_checker as it streams, rather than kept in the reply.
TEST_F(download_test, LargeStreamIsNotCorrupted) {
  constexpr uint64_t kSize = 200ull << 20;
  ASSERT_TRUE(write_pattern_file(host("/zfs/ctl/send.data"), kSize));
  start();
  pattern_checker checker;
  stream_request req;
  req.target = "/download?start_snapshot=s1&end_snapshot=s2";
  // std::ref hands fetch the checker itself, so first_mismatch is readable here afterwards.
  req.sink = std::ref(checker);
  const stream_reply reply = fetch(req);
  EXPECT_TRUE(reply.completed) << reply.error;
  EXPECT_EQ(reply.status, 200);
  // With a sink set, received counts the bytes delivered, since body is not filled.
  EXPECT_EQ(reply.received, kSize);
  // The streamed message is evaluated only when the check fails, that is only when first_mismatch
  // holds a value.
  EXPECT_FALSE(checker.first_mismatch.has_value()) << "first wrong byte at " << *checker.first_mismatch;
  ASSERT_TRUE(wait_for_completions(1));
  EXPECT_EQ(completions().back(),
            "Snapshot download request completed. Start snapshot: tank/s1, end snapshot: tank/s2, "
            "resume_token: not used. Result: Success");
}

// Each query must give exactly the listed zfs argv plus matching setup and completion lines. With
// a token, -I and the end snapshot are added only when a start snapshot is also given. Parameter
// order does not matter, and empty values still pass through.
TEST_F(download_test, ArgumentsMakeTheSendCommand) {
  start();
  const std::string token = kToken;
  const struct {
    std::string query;
    std::vector<std::string> call;
    std::string setup, names;  // the set-up line; the names part of the completion line
  } cases[] = {
      {"start_snapshot=s1", {"send", "-c", "tank/s1"},
       "start_snapshot: tank/s1, end_snapshot: None, resume_token: not used",
       "Start snapshot: tank/s1, end snapshot: None, resume_token: not used"},
      {"start_snapshot=s1&end_snapshot=s2", {"send", "-c", "-I", "tank/s1", "tank/s2"},
       "start_snapshot: tank/s1, end_snapshot: tank/s2, resume_token: not used",
       "Start snapshot: tank/s1, end snapshot: tank/s2, resume_token: not used"},
      {"end_snapshot=s2&start_snapshot=s1", {"send", "-c", "-I", "tank/s1", "tank/s2"},
       "start_snapshot: tank/s1, end_snapshot: tank/s2, resume_token: not used",
       "Start snapshot: tank/s1, end snapshot: tank/s2, resume_token: not used"},
      {"resume_token=" + token, {"send", "-c", "-t", token},
       "start_snapshot: None, end_snapshot: None, resume_token: used",
       "Start snapshot: None, end snapshot: None, resume_token: used"},
      {"resume_token=" + token + "&start_snapshot=s1", {"send", "-c", "-t", token, "tank/s1"},
       "start_snapshot: tank/s1, end_snapshot: None, resume_token: used",
       "Start snapshot: tank/s1, end snapshot: None, resume_token: used"},
      {"start_snapshot=s1&end_snapshot=s2&resume_token=" + token,
       {"send", "-c", "-t", token, "-I", "tank/s1", "tank/s2"},
       "start_snapshot: tank/s1, end_snapshot: tank/s2, resume_token: used",
       "Start snapshot: tank/s1, end snapshot: tank/s2, resume_token: used"},
      {"resume_token=" + token + "&end_snapshot=s2", {"send", "-c", "-t", token},
       "start_snapshot: None, end_snapshot: tank/s2, resume_token: used",
       "Start snapshot: None, end snapshot: tank/s2, resume_token: used"},
      {"start_snapshot=", {"send", "-c", "tank/"},
       "start_snapshot: tank/, end_snapshot: None, resume_token: not used",
       "Start snapshot: tank/, end snapshot: None, resume_token: not used"},
      {"resume_token=", {"send", "-c", "-t", ""},
       "start_snapshot: None, end_snapshot: None, resume_token: used",
       "Start snapshot: None, end snapshot: None, resume_token: used"},
      // Shell text in a name reaches zfs as part of one argument.
      {"start_snapshot=a%20b%3B%20touch%20%24HOME%27x", {"send", "-c", "tank/a b; touch $HOME'x"},
       "start_snapshot: tank/a b; touch $HOME'x, end_snapshot: None, resume_token: not used",
       "Start snapshot: tank/a b; touch $HOME'x, end snapshot: None, resume_token: not used"},
  };
  // One short stream serves every case, so the body check only shows the download ran; the
  // argument checks carry the test.
  zfs_ctl("send.data", "stream");
  size_t done = 0;
  for (const auto &c : cases) {
    const stream_reply reply = fetch("/download?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, "stream") << c.query;
    ++done;
    ASSERT_TRUE(wait_for_completions(done)) << c.query;
    // The whole call log is read, so its size must equal the downloads so far; an extra or missing
    // zfs run fails here.
    const call_log calls = zfs_calls();
    ASSERT_EQ(calls.size(), done) << c.query;
    EXPECT_EQ(calls.back(), c.call) << c.query;
    // Setup lines use lower-case keys with underscores, completion lines capitalised words, so
    // each is checked against its own string.
    EXPECT_EQ(log_messages("setup_for_download_request").back(), c.setup) << c.query;
    EXPECT_EQ(completions().back(), kCompleted + c.names + ". Result: Success") << c.query;
  }
  // The token is logged only as used or not used; its text must appear nowhere in the log.
  EXPECT_FALSE(log_has("SECRETTOKEN"));
  EXPECT_EQ(log_messages("sp_zfs_child_wait"), std::vector<std::string>{});
}

// Queries without both start_snapshot and resume_token get the 400 page; end_snapshot alone or
// unknown parameters do not count.
TEST_F(download_test, RefusedWithoutStartOrToken) {
  start();
  const struct {
    std::string query;
    std::string names;
  } cases[] = {
      {"", "Start snapshot: None, end snapshot: None, resume_token: not used"},
      {"?end_snapshot=s2", "Start snapshot: None, end snapshot: s2, resume_token: not used"},
      {"?file=x&snapshot=s1", "Start snapshot: None, end snapshot: None, resume_token: not used"},
  };
  size_t done = 0;
  for (const auto &c : cases) {
    const stream_reply reply = fetch("/download" + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.body, kPage400) << c.query;
    expect_standard_headers(reply, c.query);
    ++done;
    ASSERT_TRUE(wait_for_completions(done)) << c.query;
    // Refused requests still log a completion with Result: Success. Their end snapshot s2 appears
    // without the tank/ prefix seen in the setup-based tests.
    EXPECT_EQ(completions().back(), kCompleted + c.names + ". Result: Success") << c.query;
  }
  EXPECT_EQ(log_messages("req_download_callback"),
            std::vector<std::string>(3, "Start snapshot or resume token required"));
  // Each refusal line carries N/A in a pipe-separated field of its prefix.
  for (const std::string &line : log_lines()) {
    if (line.find("req_download_callback:") != std::string::npos) {
      EXPECT_NE(line.find("| N/A | "), std::string::npos) << line;
    }
  }
  // Refusal comes before setup, so neither a setup line nor any zfs call is recorded.
  EXPECT_EQ(log_messages("setup_for_download_request"), std::vector<std::string>{});
  EXPECT_TRUE(zfs_calls().empty());
}

// zfs fails in three ways. Each case still answers 200 and completes, and the failure shows only
// as an empty or 5000-byte body.
TEST_F(download_test, ChildEndingEarlyGivesShortBody) {
  start();
  const std::string partial = pattern_bytes(5000);
  const struct {
    const char *label;
    bool data;
    const char *exit_code;
    const char *signal;
    std::string body;
    std::vector<std::string> wait_lines;  // "%d" stands for the child's id
  } cases[] = {
      {"error before output", false, "1", nullptr, "", {}},
      {"error after output", true, "3", nullptr, partial, {}},
      {"killed after output", true, nullptr, "KILL", partial, {"exited abnormally due to signal 9"}},
  };
  size_t done = 0;
  for (const auto &c : cases) {
    // Removes the previous case's control files so each case sets only its own data, exit code and
    // signal.
    unlink(host("/zfs/ctl/send.data").c_str());
    unlink(host("/zfs/ctl/send.exit").c_str());
    unlink(host("/zfs/ctl/send.signal").c_str());
    if (c.data) zfs_ctl("send.data", partial);
    if (c.exit_code) zfs_ctl("send.exit", c.exit_code);
    if (c.signal) zfs_ctl("send.signal", c.signal);
    // The trailing line feed must come out in the log as \x0a inside the quotes.
    zfs_ctl("send.stderr", std::string("cannot send: ") + c.label + "\n");
    const stream_reply reply = fetch("/download?start_snapshot=s1");
    EXPECT_TRUE(reply.completed) << c.label << ": " << reply.error;
    EXPECT_EQ(reply.status, 200) << c.label;
    EXPECT_TRUE(reply.body == c.body) << c.label;
    ++done;
    ASSERT_TRUE(wait_for_completions(done)) << c.label;
    // The completion line reports Success even though zfs failed.
    EXPECT_NE(completions().back().find("Result: Success"), std::string::npos) << c.label;
    EXPECT_TRUE(wait_for_log(std::string("zfs stderr: 'cannot send: ") + c.label + "\\x0a'\n"))
        << c.label;
  }
  // Only the killed case logs a child-wait line; exit codes 1 and 3 do not.
  const std::vector<std::string> waits = log_messages("sp_zfs_child_wait");
  ASSERT_EQ(waits.size(), 1u);
  // rfind at position 0 tests that the message starts with "PID ".
  EXPECT_EQ(waits[0].rfind("PID ", 0), 0u);
  EXPECT_NE(waits[0].find(" exited abnormally due to signal 9"), std::string::npos) << waits[0];
  expect_no_zombie();
}

// The client takes 1 MiB of a 100 MiB stream and leaves. The daemon must reap the zfs child,
// release its pipes and keep serving.
TEST_F(download_test, ClientLeavingStopsAndReapsTheChild) {
  constexpr uint64_t kStream = 100ull << 20;
  constexpr uint64_t kTaken = 1ull << 20;
  ASSERT_TRUE(write_pattern_file(host("/zfs/ctl/send.data"), kStream));
  start();
  const int pipes_before = open_pipe_count(pid_);
  pattern_checker checker;
  stream_request req;
  req.target = "/download?resume_token=" + std::string(kToken);
  req.stop_after = kTaken;
  req.sink = std::ref(checker);
  const stream_reply reply = fetch(req);
  // completed is false because the client stopped after stop_after bytes.
  EXPECT_FALSE(reply.completed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.received, kTaken);
  EXPECT_FALSE(checker.first_mismatch.has_value());

  ASSERT_TRUE(wait_for_completions(1));
  const std::string line = completions().back();
  const std::string names = "Start snapshot: None, end snapshot: None, resume_token: used. Result: ";
  // Either result text is accepted for the client's departure.
  EXPECT_TRUE(line == kCompleted + names + "Connection error" ||
              line == kCompleted + names + "Connection closed by client")
      << line;
  // Polled on its own rather than assumed present once the completion line is there.
  ASSERT_TRUE(wait_for_log("sp_zfs_child_wait: PID "));
  const std::vector<std::string> waits = log_messages("sp_zfs_child_wait");
  ASSERT_EQ(waits.size(), 1u);
  int child = 0;
  char rest[64] = {};
  // %63[^\n] reads the rest of the message into the 64-byte buffer with room for the terminator,
  // and both fields must match. For example, "PID 4321 exited abnormally" gives child 4321 and
  // rest "exited abnormally", with no signal part.
  ASSERT_EQ(sscanf(waits[0].c_str(), "PID %d %63[^\n]", &child, rest), 2) << waits[0];
  EXPECT_STREQ(rest, "exited abnormally");
  // Reaped: the child is no longer the daemon's, zombie or not.
  for (const proc_entry &entry : children_of(pid_)) EXPECT_NE(entry.pid, child);
  expect_no_zombie();
  EXPECT_EQ(open_pipe_count(pid_), pipes_before);
  EXPECT_FALSE(log_has("SECRETTOKEN"));

  // The daemon serves the next download as before.
  zfs_ctl("send.data", "after");
  EXPECT_EQ(fetch("/download?start_snapshot=s1").body, "after");
}

}  // namespace
