// The end of an upload: completion lines, the ingest script, the mount.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "answers.hpp"
#include "fixture.hpp"
#include "upload_client.hpp"

namespace {

// Upload name; kDirectPath and kStagingPath are the paths the callback logs for a direct ingest
// and for a staged upload.
constexpr const char kFile[] = "a/b/name.part";
constexpr const char kDirectPath[] = "/tank/a/b/name.part";
constexpr const char kStagingPath[] = "/tank/quellmarsh/a/b/name.part";
// The script path the callback log names, compared after host() mapping.
constexpr const char kIngestScript[] =
    "/usr/share/nginx/www/korvanix/flask/orvel/ingestion/ingestor.py";

// Polls `done` every 10 ms until it holds or the timeout (10 s by default) passes.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class upload_done_test : public daemon_test {
 protected:
  // The marker that turns an upload into a direct ingest; start_resumable alone leaves uploads
  // staged.
  void enable_direct_ingest() { write_file("/etc/korvanix/toggle-resumable_replication", ""); }
  void start_resumable() { start({"-b", "127.0.0.1", "-r"}); }
  std::vector<std::string> done_lines() const {
    return log_messages("req_upload_completed_callback");
  }
  // The mount step is the last one of the callback that always logs.
  void wait_mount_logged() { ASSERT_TRUE(wait_for_log("| zfs_dataset_mount: ")); }
};

}  // namespace

TEST_F(upload_done_test, CleanDirectIngestRunsTheIngestScriptOnceThenMounts) {
  enable_direct_ingest();
  start_resumable();
  // Five full 64 KiB blocks plus 3 bytes; the completion line must report all 327683.
  const std::string body = random_bytes(5 * 65536 + 3, 21);
  ASSERT_EQ(request(upload_request(kFile, body)).status, 200);
  wait_mount_logged();

  EXPECT_EQ(ingest_calls(), (call_log{{"direct_ingest", kDirectPath}}));
  const std::vector<std::string> lines = done_lines();
  // Three callback lines in order: completion, the ingest script's result, and the transfer
  // summary.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("Upload file request completed for ") + kDirectPath + " (Success)");
  EXPECT_EQ(lines[1], "Direct ingest cmd " + host(kIngestScript) + " direct_ingest '" + kDirectPath +
                          "' returned 0");
  EXPECT_TRUE(lines[2].starts_with(std::string("Transfer complete for ") + kDirectPath +
                                   ". Received " + std::to_string(body.size()) + " bytes in "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" MBps)")) << lines[2];
  // The target dataset was not mounted, so it is mounted once.
  EXPECT_EQ(log_messages("zfs_dataset_mounted"),
            std::vector<std::string>{"Dataset tank/a/b is not mounted"});
  EXPECT_EQ(log_messages("zfs_dataset_mount"),
            std::vector<std::string>{"zfs mount 'tank/a/b' returned 0"});
  EXPECT_EQ(zfs_calls("mount"), (call_log{{"mount", "tank/a/b"}}));
}

TEST_F(upload_done_test, FailingIngestScriptIsLoggedWithItsRawStatus) {
  enable_direct_ingest();
  // The script exits with 3, which the log reports as the raw wait status 768 (3 shifted left by
  // 8).
  write_file("/ingest/ctl.exit", "3");
  start_resumable();
  ASSERT_EQ(request(upload_request(kFile, "stream")).status, 200);
  wait_mount_logged();
  const std::vector<std::string> lines = done_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("' returned 768")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Transfer complete for ")) << lines[2];
}

TEST_F(upload_done_test, RecvKilledAfterACleanBodyStillCountsAsComplete) {
  enable_direct_ingest();
  // zfs recv is killed with signal 9 even though the body arrived whole. The client gets 400, yet
  // the script still runs and the transfer counts as complete.
  zfs_ctl("recv.signal", "9");
  start_resumable();
  ASSERT_EQ(request(upload_request(kFile, "stream")).status, 400);
  wait_mount_logged();
  EXPECT_EQ(ingest_calls(), (call_log{{"direct_ingest", kDirectPath}}));
  const std::vector<std::string> lines = done_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("Transfer complete for ")) << lines[2];
}

TEST_F(upload_done_test, ClientGoneMidBodyReapsRecvAndSkipsTheScript) {
  enable_direct_ingest();
  start_resumable();
  const std::string sent = random_bytes(70000, 22);
  // The head promises 1 MiB, but only 70000 bytes follow before the close after 500 ms. Only the
  // first full 65536-byte block is counted and reaches recv; the trailing 4464 bytes are dropped.
  ASSERT_TRUE(send_and_close(port_, raw_upload_head(kFile, 1 << 20), sent, 500));
  wait_mount_logged();

  const std::vector<std::string> lines = done_lines();
  // There is no script line, because the transfer did not complete.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("Upload file request completed for ") + kDirectPath +
                          " (Connection closed by client)");
  EXPECT_TRUE(lines[1].starts_with(std::string("Transfer not complete for ") + kDirectPath +
                                   ". Received 65536 bytes in "))
      << lines[1];
  EXPECT_TRUE(ingest_calls().empty());
  EXPECT_TRUE(read_file("/zfs/recv.data") == sent.substr(0, 65536))
      << "recv got other bytes than the blocks written";
  // The daemon has no children left, so recv was waited for.
  EXPECT_TRUE(children_of(pid_).empty()) << "zfs recv was not reaped";
  EXPECT_EQ(log_messages("zfs_dataset_mounted"),
            std::vector<std::string>{"Dataset tank/a/b is not mounted"});
}

TEST_F(upload_done_test, StagingUploadWithResumableOnChecksTheTargetDataset) {
  // No marker file: resumable replication is on but this upload is staged.
  start_resumable();
  ASSERT_EQ(request(upload_request(kFile, "data")).status, 200);
  wait_mount_logged();
  EXPECT_EQ(read_file("/tank/quellmarsh/a/b/name"), "data");
  EXPECT_TRUE(ingest_calls().empty());
  EXPECT_TRUE(done_lines().at(1).starts_with(std::string("Transfer complete for ") + kStagingPath))
      << done_lines().at(1);
  // The mounted check runs on the dataset derived from the path, tank/a/b.
  EXPECT_EQ(zfs_calls("get"),
            (call_log{{"get", "-p", "-H", "-o", "value", "mounted", "tank/a/b"}}));
  // The target does not exist: not mounted, and the mount fails.
  EXPECT_EQ(log_messages("zfs_dataset_mounted"),
            std::vector<std::string>{"Dataset tank/a/b is not mounted"});
  // 256 is exit status 1 in raw wait form.
  EXPECT_EQ(log_messages("zfs_dataset_mount"),
            std::vector<std::string>{"zfs mount 'tank/a/b' returned 256"});
}

TEST_F(upload_done_test, MountedTargetIsLeftAlone) {
  make_dirs("/tank/a/b");
  // Makes the mounted check report tank/a/b as mounted.
  write_file("/zfs/mounted/tank%a%b", "");
  start_resumable();
  ASSERT_EQ(request(upload_request(kFile, "data")).status, 200);
  // The check has run once get was called; a mount step would follow it.
  ASSERT_TRUE(wait_until([&] { return !zfs_calls("get").empty(); }));
  // Give a wrong mount step the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(zfs_calls("mount").empty());
  EXPECT_TRUE(log_messages("zfs_dataset_mounted").empty());
  EXPECT_TRUE(log_messages("zfs_dataset_mount").empty());
}

TEST_F(upload_done_test, RecordCountsAgainstTheLimitWhileTheScriptRuns) {
  // One connection is allowed and the script sleeps 2 s, so the finished upload's record is still
  // held when the next request comes.
  write_file("/etc/korvanix/sp2_conn_limit", "1");
  write_file("/ingest/ctl.sleep", "2");
  enable_direct_ingest();
  start_resumable();
  ASSERT_EQ(request(upload_request(kFile, "stream")).status, 200);
  ASSERT_TRUE(wait_for_log("Upload file request completed for "));

  // A different name is refused too, so the limit, not the name claim, is what refuses it.
  const http_reply busy = request(upload_request("a/c/other.part", "x"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, answers::kBusyRetry);
  EXPECT_FALSE(log_has("Direct ingest cmd ")) << "the script ended before the refusal was checked";

  wait_mount_logged();
  // Once the record is gone, uploads are admitted again.
  long status = 0;
  // Polls until an upload is no longer refused, then expects it to succeed.
  EXPECT_TRUE(wait_until([&] {
    status = request(upload_request("a/c/other.part", "x")).status;
    return status != 503;
  })) << status;
  EXPECT_EQ(status, 200);
}
