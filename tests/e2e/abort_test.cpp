/*
 * End-to-end tests of /abort against a zfs double that is driven and read through files under
 * /zfs. Without resumable replication, no zfs runs and the answer is abort_failed. With it, a
 * refused file name gets the 500 page. Otherwise "receive -A" runs on the chosen dataset, and the
 * answer is aborted or abort_failed according to its exit status.
 */
#include <thread>

#include "fixture.hpp"
#include "query.hpp"

namespace {

using lines = std::vector<std::string>;

// start_resumable creates this file and also passes -r; the first test does neither.
constexpr const char kMarker[] = "/etc/korvanix/toggle-resumable_replication";
constexpr const char kAborted[] = "{ \"status\" : \"aborted\" }";
constexpr const char kAbortFailed[] = "{ \"status\" : \"abort_failed\" }";

class abort_test : public daemon_test {
 protected:
  void start_resumable() {
    write_file(kMarker, "");
    start({"-b", "127.0.0.1", "-r"});
  }
  // The resume token that the zfs double holds for `dataset`.
  void give_token(std::string dataset) {
    // Each slash becomes % so that a dataset maps to one file name: tank/a/b becomes
    // /zfs/tokens/tank%a%b, which OutcomeFollowsTheExitStatus checks is gone.
    for (char &c : dataset)
      if (c == '/') c = '%';
    write_file("/zfs/tokens/" + dataset, "1-" + std::string(70, 'a'));
  }
  http_reply abort_file(const std::string &file) {
    http_reply reply = get(file_query("/abort", file));
    // Only a 200 answer is checked for the JSON type; error answers come as the text/html pages.
    if (reply.status == 200) {
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << file;
    }
    return reply;
  }
};

TEST_F(abort_test, WithoutResumableReplicationNothingRuns) {
  start();
  const http_reply reply = abort_file("a/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAbortFailed);
  // No dataset name is built here, so the log shows (null) in its place.
  EXPECT_EQ(log_messages("req_abort_callback"), lines{"Failed to remove resumable state for (null)"});
  EXPECT_TRUE(log_has("| 127.0.0.1:"));
  EXPECT_TRUE(zfs_calls().empty());
}

TEST_F(abort_test, RefusedFileIsAnInternalError) {
  start_resumable();
  // One target has no file argument and two have names that validation refuses; each logs once in
  // handle_file_name, and no zfs runs.
  for (const char *target : {"/abort", "/abort?file=a/b/x..part", "/abort?file=a/b/x.txt"}) {
    const http_reply reply = get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/html") << target;
    EXPECT_EQ(reply.body,
              "<html><head><title>Internal server error</title></head><body>What did you do "
              "?!?</body></html>")
        << target;
  }
  EXPECT_EQ(log_messages("handle_file_name").size(), 3u);
  EXPECT_TRUE(log_messages("req_abort_callback").empty());
  EXPECT_TRUE(zfs_calls().empty());
}

TEST_F(abort_test, OutcomeFollowsTheExitStatus) {
  start_resumable();
  give_token("tank/a/b");
  http_reply reply = abort_file("a/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAborted);
  // The first abort uses up the token, so on the second try zfs finds nothing and exits nonzero.
  EXPECT_FALSE(exists("/zfs/tokens/tank%a%b"));
  // No saved state left: zfs fails, and so does the abort.
  reply = abort_file("a/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAbortFailed);
  EXPECT_EQ(log_messages("req_abort_callback"),
            (lines{"Resumable token removed", "Failed to remove resumable state for tank/a/b"}));
  EXPECT_EQ(zfs_calls("receive"), (call_log{{"receive", "-A", "tank/a/b"}, {"receive", "-A", "tank/a/b"}}));
  EXPECT_TRUE(log_messages("handle_abort_resume_token").empty());
}

TEST_F(abort_test, StagingDecisionNamesTheStagingDataset) {
  start_resumable();
  // A file in the staging directory makes the decision pick the staging dataset, so receive -A
  // targets tank/quellmarsh/a/b rather than tank/a/b.
  write_file("/tank/quellmarsh/a/b/other", "");
  give_token("tank/quellmarsh/a/b");
  const http_reply reply = abort_file("a/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAborted);
  EXPECT_EQ(zfs_calls("receive"), (call_log{{"receive", "-A", "tank/quellmarsh/a/b"}}));
  EXPECT_EQ(log_messages("get_archive_status_from_staging_status"),
            lines{"Staging area has snaps: wait and retry"});
}

TEST_F(abort_test, HostileDirectoriesArriveAsOneArgument) {
  start_resumable();
  // Quotes, a space, $( ), backticks and semicolons all reach zfs inside one argument, so no pwned
  // command runs; no token was given, so the abort fails.
  const std::string dirs = "a'b\"c d/$(zfs pwned1)`zfs pwned2`';zfs pwned3;'";
  const http_reply reply = abort_file(dirs + "/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAbortFailed);
  EXPECT_EQ(zfs_calls(), (call_log{{"list", "tank/" + dirs}, {"receive", "-A", "tank/" + dirs}}));
}

TEST_F(abort_test, LongDatasetNameArrivesWhole) {
  start_resumable();
  // With the double's abort exit set to 0 no token is needed, so only the argument length is
  // tested: 5 + 200 + 1 + 200 = 406 characters.
  zfs_ctl("abort.exit", "0");
  const std::string dirs = std::string(200, 'p') + "/" + std::string(200, 'q');
  const http_reply reply = abort_file(dirs + "/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAborted);
  const std::string dataset = "tank/" + dirs;
  ASSERT_GT(dataset.size(), 255u);
  EXPECT_EQ(zfs_calls("receive"), (call_log{{"receive", "-A", dataset}}));
}

// A live direct-ingest request on the same upload does not stop the abort.
TEST_F(abort_test, AbortRunsWhileTheSameUploadIsLive) {
  start_resumable();
  make_dirs("/tank/a/b");
  give_token("tank/a/b");
  // The /status request's zfs get now sleeps three seconds. The loop polls every 10 ms, for at
  // most about 5 s, until that call appears, so the abort arrives while the upload's connection is
  // still open.
  zfs_ctl("get.sleep", "3");
  std::thread slow([&] { get(file_query("/status", "a/b/n.part")); });
  bool asked = false;
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = !zfs_calls("get").empty();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asked);
  const http_reply reply = abort_file("a/b/n.part");
  slow.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kAborted);
  EXPECT_EQ(zfs_calls("receive"), (call_log{{"receive", "-A", "tank/a/b"}}));
  const lines decided = log_messages("set_resumable_replication");
  ASSERT_EQ(decided.size(), 3u);
  // The second of the three logged decisions sees the open connection, yet the abort still runs
  // receive -A.
  EXPECT_EQ(decided[1], "Existing connection for /tank/a/b/n.part : wait and retry");
}

}  // namespace
