/*
 * Checks the /status answers for a `file` argument in two modes. After a plain start only files
 * under /tank/quellmarsh are looked at. start_resumable adds the marker and -r, which bring in zfs
 * queries for the dataset. Each test prepares files under the test root and the fake zfs state
 * (snapshots, token files, control values), asks through status_of, and compares the JSON body,
 * the req_status_callback line and the recorded zfs calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "answers.hpp"
#include "fixture.hpp"
#include "query.hpp"

using namespace answers;

namespace {

using lines = std::vector<std::string>;

// Together with -r, its presence turns on the resumable mode; start_resumable writes it before
// starting.
constexpr const char kMarker[] = "/etc/korvanix/toggle-resumable_replication";

std::string partial_body(const std::string &offset) {
  // The offset is a quoted string; for example, partial_body("3") gives { "status" : "partial",
  // "offset" : "3" }.
  return "{ \"status\" : \"partial\", \"offset\" : \"" + offset + "\" }";
}

class status_test : public daemon_test {
 protected:
  // Asks for the status of `file` and checks the parts every 200 answer shares.
  http_reply status_of(const std::string &file) {
    http_reply reply = get(file_query("/status", file));
    if (reply.status == 200) {
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << file;
    }
    return reply;
  }
  void start_resumable() {
    write_file(kMarker, "");
    start({"-b", "127.0.0.1", "-r"});
  }
};

TEST_F(status_test, StagingFilesWithoutResumableReplication) {
  start();
  const std::string dir = "/tank/quellmarsh/a/b/";
  // both.part and both exist together and the .part size wins (partial at 1234). done has no .part
  // and counts as complete. An empty .part is partial at 0.
  write_file(dir + "both.part", std::string(1234, 'x'));
  write_file(dir + "both", "final");
  write_file(dir + "empty.part", "");
  write_file(dir + "done", "final");
  write_file(dir + "zipped.gz.part", std::string(1000, 'z'));
  const struct {
    const char *file;
    std::string body;
    std::string line;
  } cases[] = {
      {"a/b/both.part", partial_body("1234"), "partial at 1234 bytes"},
      {"a/b/empty.part", partial_body("0"), "partial at 0 bytes"},
      {"a/b/done.part", kComplete, "complete"},
      {"a/b/none.part", kMissing, "missing"},
      // The compressed variant counts only after a scan found a partial file.
      {"a/b/zipped.part", kMissing, "missing"},
  };
  for (const auto &c : cases) {
    const http_reply reply = status_of(c.file);
    EXPECT_EQ(reply.status, 200) << c.file;
    EXPECT_EQ(reply.body, c.body) << c.file;
    const lines log = log_messages("req_status_callback");
    ASSERT_FALSE(log.empty()) << c.file;
    EXPECT_EQ(log.back(), "Status request for /tank/quellmarsh/" + std::string(c.file) + " : " + c.line);
  }
  // Without -r no zfs command runs and no RR line is logged.
  EXPECT_TRUE(zfs_calls().empty());
  EXPECT_TRUE(log_messages("set_resumable_replication").empty());
  EXPECT_TRUE(log_has("| 127.0.0.1:"));
}

TEST_F(status_test, OffsetBeyondFourGiB) {
  start();
  const std::string file = host("/tank/quellmarsh/a/b/big.part");
  std::filesystem::create_directories(host("/tank/quellmarsh/a/b"));
  // (5 << 30) + 7 = 5368709127 bytes, beyond 32 bits, so a truncated offset would show a different
  // number.
  const uint64_t size = (uint64_t{5} << 30) + 7;
  {
    // Opening creates an empty file; truncate then extends it to the full size without writing the
    // bytes.
    std::ofstream create(file);
  }
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
  const http_reply reply = status_of("a/b/big.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, partial_body(std::to_string(size)));
  EXPECT_EQ(log_messages("req_status_callback"),
            lines{"Status request for /tank/quellmarsh/a/b/big.part : partial at 5368709127 bytes"});
}

TEST_F(status_test, CompressedVariantAfterThePartialScan) {
  start_resumable();
  // In resumable mode the partial scan runs, so n.gz.part is reported with its 1000 bytes under
  // the name a/b/n.part.
  write_file("/tank/quellmarsh/a/b/n.gz.part", std::string(1000, 'z'));
  write_file("/tank/quellmarsh/a.gz/b/n.gz.part", std::string(1000, 'z'));
  http_reply reply = status_of("a/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, partial_body("1000"));
  EXPECT_EQ(log_messages("get_archive_status_from_staging_status"),
            lines{"Staging area has .part file"});
  // With ".gz" anywhere in the path the variant is not looked for.
  reply = status_of("a.gz/b/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kMissing);
  EXPECT_EQ(log_messages("req_status_callback"),
            (lines{"Status request for /tank/quellmarsh/a/b/n.part : partial at 1000 bytes",
                   "Status request for /tank/quellmarsh/a.gz/b/n.part : missing"}));
  // Whatever zfs calls happened were list calls; no get was made.
  for (const auto &call : zfs_calls()) EXPECT_EQ(call.at(0), "list");
}

TEST_F(status_test, DecisionStatusesAnsweredAsTheyAre) {
  start_resumable();
  // A .resync file in r/s gives no_direct_ingest; a non-.part file in w/s gives wait_retry.
  write_file("/tank/quellmarsh/r/s/x.resync", "");
  write_file("/tank/quellmarsh/w/s/other", "");
  http_reply reply = status_of("r/s/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{ \"status\" : \"no_direct_ingest\" }");
  reply = status_of("w/s/n.part");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{ \"status\" : \"wait_retry\" }");
  EXPECT_EQ(log_messages("req_status_callback"),
            (lines{"Status request for /tank/quellmarsh/r/s/n.part : no_direct_ingest",
                   "Status request for /tank/quellmarsh/w/s/n.part : wait_retry"}));
  // Both decisions are made without asking zfs for a resume token.
  EXPECT_EQ(zfs_calls("get").size(), 0u);
}

TEST_F(status_test, DirectIngestAsksZfs) {
  start_resumable();
  const std::string name = "x@aaaa:bbbb:cccc:dddd.part";
  const std::string token = "1-abcDEF0123-" + std::string(60, 'e');
  make_dirs("/tank/t/k");
  // The fake zfs reads the token of tank/t/k from a file named after the dataset with % in place
  // of /.
  write_file("/zfs/tokens/tank%t%k", token);
  make_dirs("/tank/s/p");
  write_file("/zfs/snapshots", "tank/s/p@aaaa:bbbb:cccc:dddd\n");
  make_dirs("/tank/m/p");
  const struct {
    std::string dirs;
    std::string body;
    std::string line;
  } cases[] = {
      {"t/k", "{ \"status\" : \"resumable\", \"token\" : \"" + token + "\" }",
       "resumable with token " + token},
      {"s/p", kComplete, "complete"},
      {"m/p", kMissing, "missing"},
      {"no/ds", kMissing, "missing"},
  };
  for (const auto &c : cases) {
    const http_reply reply = status_of(c.dirs + "/" + name);
    EXPECT_EQ(reply.status, 200) << c.dirs;
    EXPECT_EQ(reply.body, c.body) << c.dirs;
    const lines log = log_messages("req_status_callback");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Status request for /tank/" + c.dirs + "/" + name + " : " + c.line);
  }
  // Each of the four cases asks zfs for a resume token once, including the dataset with no
  // directory.
  EXPECT_EQ(zfs_calls("get").size(), 4u);
}

TEST_F(status_test, ZfsFailuresAreInternalErrors) {
  start_resumable();
  make_dirs("/tank/a/b");
  // get.output replaces the fake zfs output: the 63-character token is rejected as invalid, so the
  // status is internal_error and the answer is a 500 HTML page.
  zfs_ctl("get.output", "tank/a/b\treceive_resume_token\t" + std::string(63, 'a') + "\t-\n");
  http_reply reply = status_of("a/b/n.part");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  EXPECT_EQ(reply.body,
            "<html><head><title>Internal server error</title></head><body>What did you do "
            "?!?</body></html>");
  EXPECT_EQ(log_messages("get_resume_token"),
            lines{"Invalid resume token received: " + std::string(63, 'a')});
  EXPECT_EQ(log_messages("req_status_callback"),
            lines{"Status request for /tank/a/b/n.part : internal_error"});

  // A - in the value column means no token; the name without @ then fails snapshot parsing, again
  // giving 500.
  zfs_ctl("get.output", "tank/a/b\treceive_resume_token\t-\t-\n");
  reply = status_of("a/b/no-at-sign.part");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(log_messages("get_snapname_from_filename"),
            lines{"Failed to parse snapshot name: /tank/a/b/no-at-sign.part"});
}

TEST_F(status_test, RejectedFileIsAnInternalErrorWithoutStatusLine) {
  start_resumable();
  // A missing file argument, a double dot before .part and a non-.part name each give 500 and a
  // negative code in the log (-1, -2, -7). None of them logs a status line or calls zfs.
  for (const char *target : {"/status", "/status?file=a/b/x..part", "/status?file=a/b/x.txt"}) {
    const http_reply reply = get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/html") << target;
  }
  EXPECT_EQ(log_messages("handle_file_name"),
            (lines{"Invalid filename provided ((null)): err -1",
                   "Invalid filename provided (a/b/x..part): err -2",
                   "Invalid filename provided (a/b/x.txt): err -7"}));
  EXPECT_TRUE(log_messages("req_status_callback").empty());
  EXPECT_TRUE(zfs_calls().empty());
}

// A live direct-ingest request on the same upload makes the next one wait,
// whatever is stored meanwhile.
TEST_F(status_test, WaitRetryEvenWithAPartialFile) {
  start_resumable();
  make_dirs("/tank/a/b");
  const std::string name = "x@aaaa:bbbb:cccc:dddd.part";
  // get.sleep delays the fake zfs get, so the first request's token lookup is still running while
  // the second arrives.
  zfs_ctl("get.sleep", "3");
  http_reply first;
  std::thread slow([&] { first = status_of("a/b/" + name); });
  bool asked = false;
  // Polls up to 500 times, every 10 ms, until the first request has reached its get call.
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = zfs_calls("get").size() == 1;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asked);
  // The partial file appears while the first request is still inside zfs get; the second request
  // still gets wait_retry, not partial.
  write_file("/tank/a/b/" + name, "12345");
  const http_reply second = status_of("a/b/" + name);
  slow.join();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "{ \"status\" : \"wait_retry\" }");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kMissing);
  // The second request logs RR enabled and then the wait line, and the first request's answer
  // stays missing.
  EXPECT_EQ(log_messages("set_resumable_replication"),
            (lines{"RR enabled for /tank/a/b/" + name,
                   "Existing connection for /tank/a/b/" + name + " : wait and retry",
                   "RR enabled for /tank/a/b/" + name}));
  // Only the first request's get ran; the second never reached zfs.
  EXPECT_EQ(zfs_calls("get").size(), 1u);
}

}  // namespace
