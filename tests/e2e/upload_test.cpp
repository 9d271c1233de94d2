// POST /upload: the body into a staging file (and, with resumable
// replication, into zfs recv).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "answers.hpp"
#include "fixture.hpp"
#include "upload_client.hpp"

using namespace answers;

namespace {


// The file query value the tests send; the daemon stages it as kPart under the staging base and,
// once the body is complete, renames it to kFinal, the same path without ".part".
constexpr const char kFile[] = "a/b/name.part";
constexpr const char kPart[] = "/tank/quellmarsh/a/b/name.part";
constexpr const char kFinal[] = "/tank/quellmarsh/a/b/name";

// Fixture over daemon_test whose helpers check a finished upload and read back only what the
// upload handler logged.
class upload_test : public daemon_test {
 protected:
  // Waits until the completion callback has written its transfer line.
  void wait_done() { ASSERT_TRUE(wait_for_log("| req_upload_completed_callback: Transfer ")); }
  // The upload succeeded with the JSON completion body; then waits for the callback.
  void expect_json_complete(const http_reply &reply) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kComplete);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // Waiting for the callback's transfer line puts the later file and log checks after the
    // completion has run.
    wait_done();
  }
  // Only lines logged from handle_upload_request, so the expected vectors cover the handler's own
  // messages and nothing from the callback or zfs helpers.
  std::vector<std::string> handler_lines() const { return log_messages("handle_upload_request"); }
};

}  // namespace

// With replication off and no stored part, the body goes to kPart and is then renamed to kFinal.
TEST_F(upload_test, StagingUploadStoresTheBytesUnderTheFinalName) {
  start();
  make_dirs("/tank/quellmarsh/a");
  chmod(host("/tank/quellmarsh/a").c_str(), 0755);
  // 3 * 65536 + 1234 = 197842 bytes: three whole 64 KiB blocks and a short tail, so both full and
  // partial block writes are exercised.
  const std::string body = random_bytes(3 * 65536 + 1234, 1);

  expect_json_complete(request(upload_request(kFile, body)));

  EXPECT_FALSE(exists(kPart));
  ASSERT_TRUE(exists(kFinal));
  EXPECT_TRUE(read_file(kFinal) == body) << "stored bytes differ from the body";
  // The modes are compared after the umask: with umask 022, 0700 stays 0700 and 0600 stays 0600;
  // with umask 0277 the directory would be 0500.
  const mode_t mask = current_umask();
  EXPECT_EQ(mode_of(host("/tank/quellmarsh/a")), 0755) << "an existing directory is left alone";
  EXPECT_EQ(mode_of(host("/tank/quellmarsh/a/b")), static_cast<int>(0700 & ~mask));
  EXPECT_EQ(mode_of(host(kFinal)), static_cast<int>(0600 & ~mask));
  // A successful upload logs exactly one handler line, the staging path it receives into.
  EXPECT_EQ(handler_lines(), std::vector<std::string>{std::string("Receiving ") + kPart});
  EXPECT_TRUE(zfs_calls().empty()) << "resumable replication off runs no zfs command";
}

// Every missing level below the staging base, here x and x/y, is created one by one with 0700.
TEST_F(upload_test, NewDirectoriesAreCreatedWithMode0700) {
  start();
  const http_reply reply = request(upload_request("x/y/z.part", "data"));
  EXPECT_EQ(reply.status, 200);
  const mode_t mask = current_umask();
  for (const char *dir : {"/tank/quellmarsh/x", "/tank/quellmarsh/x/y"})
    EXPECT_EQ(mode_of(host(dir)), static_cast<int>(0700 & ~mask)) << dir;
  EXPECT_EQ(read_file("/tank/quellmarsh/x/y/z"), "data");
}

TEST_F(upload_test, ResumeAppendsAtTheStoredOffsetAndKeepsTheOldBytes) {
  const std::string old_bytes = random_bytes(100000, 2);
  const std::string new_bytes = random_bytes(150000, 3);
  // Written before start, so the daemon finds a 100000-byte partial upload and expects the offset
  // 100000.
  write_file(kPart, old_bytes);
  start();

  const http_reply reply =
      request(upload_request(kFile, new_bytes, {"X-KX-Offset: " + std::to_string(old_bytes.size())}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kComplete);
  EXPECT_TRUE(read_file(kFinal) == old_bytes + new_bytes) << "resumed file is not old + new";
  EXPECT_FALSE(exists(kPart));
}

// With a stored part, the offset header must parse and must equal the stored size exactly.
TEST_F(upload_test, OffsetOfAPartialUploadIsChecked) {
  struct offset_case {
    const char *header;  // null: no header
    int status;
    const char *line;  // expected handler line after "Receiving", or null
  };
  // The stored size is 1000: 999 and 1001 are both refused. "1000xyz" and " 1000" pass, so the
  // parse takes a leading number after blanks and ignores what follows it.
  const offset_case cases[] = {
      {nullptr, 400, "Offset not provided for partial upload"},
      {"abc", 400, "Unparseable offset provided"},
      {"", 400, "Unparseable offset provided"},
      {"999", 400, "Invalid offset provided. Expected 1000, got 999"},
      {"1001", 400, "Invalid offset provided. Expected 1000, got 1001"},
      {"1000xyz", 200, nullptr},
      {" 1000", 200, nullptr},
  };
  start();
  const std::string old_bytes = random_bytes(1000, 4);
  for (const offset_case &c : cases) {
    const std::string label = c.header ? std::string("offset '") + c.header + "'" : "no offset";
    std::error_code ignored;
    // Each case starts from the same state: no final file left by an accepted case, and a fresh
    // 1000-byte part.
    std::filesystem::remove(host(kFinal), ignored);
    write_file(kPart, old_bytes);
    // Empties the daemon log so handler_lines sees only this case's lines.
    write_file("/var/log/korvanix/selvaport2.log", "");
    std::vector<std::string> headers;
    // libcurl drops "Name:" with no value; "Name;" sends it empty.
    if (c.header)
      headers.push_back(*c.header ? std::string("X-KX-Offset: ") + c.header : "X-KX-Offset;");
    const http_reply reply = request(upload_request(kFile, "tail", headers));
    EXPECT_EQ(reply.status, c.status) << label << " " << reply.error;
    wait_done();
    // An accepted case appends "tail" to the 1000 stored bytes and logs only the Receiving line.
    if (c.status == 200) {
      EXPECT_EQ(read_file(kFinal), old_bytes + "tail") << label;
      EXPECT_EQ(handler_lines().size(), 1u) << label;
    } else {
      EXPECT_EQ(reply.body, kPage400) << label;
      // The offset check runs before the part is opened for writing, so a refusal leaves the
      // stored bytes as they were.
      EXPECT_EQ(read_file(kPart), old_bytes) << label << ": refused upload touched the file";
      EXPECT_EQ(handler_lines(),
                (std::vector<std::string>{std::string("Receiving ") + kPart, c.line}))
          << label;
    }
  }
}

// With no part stored the expected offset is 0, so 12345 is refused before any directory or file
// is made.
TEST_F(upload_test, ResumeWithNothingStoredIsRefusedWithNothingCreated) {
  start();
  const std::string tail = random_bytes(70000, 8);
  const http_reply reply = request(upload_request(kFile, tail, {"X-KX-Offset: 12345"}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, kPage400);
  wait_done();
  EXPECT_EQ(handler_lines(), (std::vector<std::string>{std::string("Receiving ") + kPart,
                                                       "Invalid offset provided. Expected 0, got 12345"}));
  EXPECT_FALSE(exists(kPart));
  EXPECT_FALSE(exists(kFinal));
  EXPECT_FALSE(exists("/tank/quellmarsh/a")) << "a refused upload made staging directories";
  // The status endpoint still reports the file as missing after the refusal.
  EXPECT_EQ(get(std::string("/status?file=") + kFile).body, "{ \"status\" : \"missing\" }");
}

// With no part stored, the offset has nothing to be checked against; "abc" and an empty value are
// accepted here but refused when a part exists.
TEST_F(upload_test, NewUploadStartsAtZeroWhateverElseTheOffsetSays) {
  // Absent, zero or unreadable: nothing to resume, the body is the whole file.
  const std::vector<std::string> no_offsets[] = {
      {}, {"X-KX-Offset: 0"}, {"X-KX-Offset: 00"}, {"X-KX-Offset: abc"}, {"X-KX-Offset;"}};
  start();
  const std::string body = random_bytes(70000, 9);
  for (const auto &headers : no_offsets) {
    const std::string label = headers.empty() ? "no offset" : headers[0];
    std::error_code ignored;
    // Removes the whole subtree so each case starts with no part and no directories.
    std::filesystem::remove_all(host("/tank/quellmarsh/a"), ignored);
    const http_reply reply = request(upload_request(kFile, body, headers));
    EXPECT_EQ(reply.status, 200) << label;
    EXPECT_EQ(reply.body, kComplete) << label;
    EXPECT_TRUE(read_file(kFinal) == body) << label << ": stored bytes differ from the body";
  }
}

// The Content-Type must be the octet-stream type in any letter case; parameters, other types and a
// longer name are refused.
TEST_F(upload_test, ContentTypeIsComparedWholeWithoutCase) {
  struct type_case {
    const char *header;  // "Content-Type:" alone removes it
    int status;
  };
  const type_case cases[] = {
      {"Content-Type: APPLICATION/OCTET-STREAM", 200},
      {"Content-Type: Application/Octet-Stream", 200},
      {"Content-Type: application/octet-stream; charset=binary", 400},
      {"Content-Type: text/plain", 400},
      {"Content-Type: application/octet-streamx", 400},
      {"Content-Type:", 400},
  };
  start();
  for (const type_case &c : cases) {
    std::error_code ignored;
    std::filesystem::remove(host(kFinal), ignored);
    write_file("/var/log/korvanix/selvaport2.log", "");
    http_request req = upload_request(kFile, "body");
    // Replaces every extra header, so the case's Content-Type line is the only one and no offset
    // is sent.
    req.headers = {c.header};
    const http_reply reply = request(req);
    EXPECT_EQ(reply.status, c.status) << c.header;
    wait_done();
    if (c.status == 200) {
      EXPECT_EQ(read_file(kFinal), "body") << c.header;
    } else {
      EXPECT_EQ(reply.body, kPage400) << c.header;
      // A refused type is caught before the staging file is created.
      EXPECT_FALSE(exists(kPart)) << c.header << ": refused upload created a file";
      EXPECT_EQ(handler_lines(), (std::vector<std::string>{std::string("Receiving ") + kPart,
                                                           "Invalid content type received for upload"}))
          << c.header;
    }
  }
}

// A final file that already exists ends the request with 403 before the handler logs anything or
// opens a part.
TEST_F(upload_test, CompleteTransferIsForbiddenWithNothingOpened) {
  write_file(kFinal, "done");
  start();
  const http_reply reply = request(upload_request(kFile, random_bytes(70000, 5)));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, kPage403);
  wait_done();
  EXPECT_TRUE(handler_lines().empty());
  EXPECT_FALSE(exists(kPart));
  EXPECT_EQ(read_file(kFinal), "done");
  // The callback still runs: 0 bytes in 0 seconds gives 0/0, which the rate prints as -nan.
  EXPECT_EQ(log_messages("req_upload_completed_callback"),
            (std::vector<std::string>{
                std::string("Upload file request completed for ") + kPart + " (Success)",
                std::string("Transfer not complete for ") + kPart +
                    ". Received 0 bytes in 0.000000 secs (-nan MBps)"}));
}

// An empty body still produces the final file, zero bytes long, and removes the part.
TEST_F(upload_test, EmptyBodyGivesAnEmptyFinalFile) {
  start();
  const http_reply reply = request(upload_request(kFile, ""));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kComplete);
  ASSERT_TRUE(exists(kFinal));
  EXPECT_EQ(read_file(kFinal), "");
  EXPECT_FALSE(exists(kPart));
}

// The staging base is removed after start; directories are made one level at a time, so creating a
// fails with ENOENT and nothing is recreated.
TEST_F(upload_test, MissingStagingBaseIsAnInternalError) {
  start();
  std::filesystem::remove_all(host("/tank/quellmarsh"));
  const http_reply reply = request(upload_request(kFile, "body"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, kPage500);
  wait_done();
  EXPECT_EQ(handler_lines(),
            (std::vector<std::string>{std::string("Receiving ") + kPart,
                                      "Error creating directory /tank/quellmarsh/a: No such file or directory"}));
  EXPECT_FALSE(exists("/tank/quellmarsh"));
}

TEST_F(upload_test, UnopenableStagingFileIsAnInternalError) {
  start();
  // A dangling link: no stored size, and the open follows it into nowhere.
  make_dirs("/tank/quellmarsh/a/b");
  // The link's target directory does not exist, so the size lookup finds nothing stored while the
  // open fails with ENOENT.
  ASSERT_EQ(symlink(host("/no/such/dir/file").c_str(), host(kPart).c_str()), 0);
  const http_reply reply = request(upload_request(kFile, "body"));
  EXPECT_EQ(reply.status, 500);
  wait_done();
  EXPECT_EQ(handler_lines(),
            (std::vector<std::string>{std::string("Receiving ") + kPart,
                                      "Error while opening file : No such file or directory"}));
}

TEST_F(upload_test, ExistingFinalFileIsReplaced) {
  start();
  // An empty part gives the upload a stored size of 0, so the offset 0 below matches.
  write_file(kPart, "");
  const std::string body = random_bytes(5000, 6);
  // The status is partial (an empty .part), so the offset 0 is expected.
  const http_reply reply = request(upload_request(kFile, body, {"X-KX-Offset: 0"}));
  EXPECT_EQ(reply.status, 200);
  // The completed part is renamed, so the final name holds exactly the 5000 body bytes.
  EXPECT_TRUE(read_file(kFinal) == body);
}

TEST_F(upload_test, UploadWithoutFileIsRefusedAndLogsNull) {
  start();
  http_request req = upload_request(kFile, "body");
  // A target with no file query: the handler never logs, and the callback prints the missing name
  // as "(null)".
  req.target = "/upload";
  const http_reply reply = request(req);
  EXPECT_EQ(reply.status, 500);
  wait_done();
  EXPECT_EQ(log_messages("req_upload_completed_callback"),
            (std::vector<std::string>{
                "Upload file request completed for (null) (Success)",
                "Transfer not complete for (null). Received 0 bytes in 0.000000 secs (-nan MBps)"}));
  EXPECT_TRUE(handler_lines().empty());
}

TEST_F(upload_test, ClientGoneMidBodyLeavesTheBlocksWrittenSoFar) {
  start();
  const std::string body = random_bytes(70000, 7);
  // The head announces 200000 bytes, only 70000 are sent before the connection is closed, so the
  // transfer cannot finish.
  ASSERT_TRUE(send_and_close(port_, raw_upload_head(kFile, 200000), body, 500));
  wait_done();
  const std::vector<std::string> lines = log_messages("req_upload_completed_callback");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("Upload file request completed for ") + kPart +
                          " (Connection closed by client)");
  EXPECT_EQ(lines[1].rfind(std::string("Transfer not complete for ") + kPart +
                               ". Received 65536 bytes in ",
                           0),
            0u)
      << lines[1];
  // Writes go out in 64 KiB blocks: 65536 of the 70000 bytes reach the part, and the last 4464
  // held in the buffer are lost.
  EXPECT_TRUE(read_file(kPart) == body.substr(0, 65536)) << "only whole blocks reach the file";
  EXPECT_FALSE(exists(kFinal));
}

// With replication off the completion neither calls zfs nor checks whether a dataset is mounted.
TEST_F(upload_test, ResumableOffRunsNoMountCheck) {
  start();
  ASSERT_EQ(request(upload_request(kFile, "body")).status, 200);
  wait_done();
  EXPECT_TRUE(zfs_calls().empty());
  EXPECT_TRUE(log_messages("zfs_dataset_mounted").empty());
}

namespace {

// The path the handler logs for a direct upload: the file under the pool root, with no staging
// base and no file created there.
constexpr const char kDirectPath[] = "/tank/a/b/name.part";

// Resumable replication on, its marker present, no staging directory: a
// full stream goes straight into zfs recv.
class direct_upload_test : public upload_test {
 protected:
  // The marker is written before the daemon starts, so it is there from the first request on.
  void SetUp() override {
    upload_test::SetUp();
    write_file("/etc/korvanix/toggle-resumable_replication", "");
  }
  void start_resumable() { start({"-b", "127.0.0.1", "-r"}); }
};

}  // namespace

TEST_F(direct_upload_test, BodyIsPipedIntoZfsRecvByteForByte) {
  start_resumable();
  // 16 * 65536 + 777 = 1049353 bytes, many times a pipe's capacity, so the daemon must keep
  // writing while recv reads.
  const std::string body = random_bytes(16 * 65536 + 777, 11);
  expect_json_complete(request(upload_request(kFile, body)));

  // The dataset is the file's directory below the pool: a/b/name.part goes to tank/a/b, with no
  // snapshot name on the command line.
  EXPECT_EQ(zfs_calls("recv"), (call_log{{"recv", "-F", "-s", "tank/a/b"}}));
  EXPECT_TRUE(read_file("/zfs/recv.data") == body) << "zfs recv did not get the exact body";
  // Connection threads block SIGPIPE; zfs must start with nothing blocked.
  EXPECT_EQ(read_file("/zfs/recv.sigblk"), "0000000000000000\n");
  EXPECT_FALSE(exists("/tank/quellmarsh/a")) << "direct ingest made staging directories";
  EXPECT_FALSE(exists(kDirectPath));
  EXPECT_EQ(handler_lines(), std::vector<std::string>{std::string("Receiving ") + kDirectPath});
}

TEST_F(direct_upload_test, ZfsRecvExitCodeAloneDoesNotFailWhenTheSnapshotCannotBeNamed) {
  zfs_ctl("recv.exit", "1");
  zfs_ctl("recv.stderr", "cannot receive: something");
  start_resumable();
  // No at sign in the file name: whether the snapshot arrived cannot be told.
  const http_reply reply = request(upload_request(kFile, random_bytes(3 * 65536, 12)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kComplete);
  wait_done();
  EXPECT_EQ(log_messages("get_zfs_error_output"),
            std::vector<std::string>{"zfs stderr: 'cannot receive: something'"});
  EXPECT_EQ(log_messages("get_snapname_from_filename"),
            std::vector<std::string>{std::string("Failed to parse snapshot name: ") + kDirectPath});
  EXPECT_EQ(handler_lines(), std::vector<std::string>{std::string("Receiving ") + kDirectPath});
}

TEST_F(direct_upload_test, ZfsRecvReportAfterTheStreamIsLoggedAndTheSnapshotDecides) {
  // zfs recv judges a stream, and mounts what it received, only after the
  // end of its input: its message comes after the daemon closed the pipe
  // into it, and its exit status alone does not say whether it received.
  const struct {
    const char *label;
    const char *dirs;       // the dataset below tank, one per case
    const char *message;    // what recv writes late to stderr, or null
    bool snapshot;          // recv makes the stream's snapshot exist
    long status;
    const char *body;
  } cases[] = {
      {"refused stream", "refused/ds",
       "cannot receive incremental stream: most recent snapshot of tank/refused/ds does not "
       "match incremental source",
       false, 400, kFailed},
      {"failed mount", "mount/ds", "cannot mount '/tank/mount/ds': directory is not empty", true,
       200, kComplete},
      {"silent exit 1", "silent/ds", nullptr, false, 400, kFailed},
  };
  // Gives a snapshot name, aaaa:bbbb:cccc:dddd, that the completion can look for under each case's
  // dataset.
  constexpr const char kName[] = "x@aaaa:bbbb:cccc:dddd.part";
  zfs_ctl("recv.exit", "1");
  start_resumable();
  for (const auto &c : cases) {
    const std::string path = std::string("/tank/") + c.dirs + "/" + kName;
    // Removes the previous case's control files so only this case's stderr and snapshot take
    // effect.
    unlink(host("/zfs/ctl/recv.late_stderr").c_str());
    unlink(host("/zfs/ctl/recv.snapshot").c_str());
    if (c.message) zfs_ctl("recv.late_stderr", c.message);
    if (c.snapshot) zfs_ctl("recv.snapshot", std::string("tank/") + c.dirs + "@aaaa:bbbb:cccc:dddd\n");
    write_file("/var/log/korvanix/selvaport2.log", "");

    const http_reply reply =
        request(upload_request(std::string(c.dirs) + "/" + kName, random_bytes(70000, 15)));
    EXPECT_EQ(reply.status, c.status) << c.label << " " << reply.error;
    EXPECT_EQ(reply.body, c.body) << c.label;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.label;
    // The mount step is the last line of the completion.
    ASSERT_TRUE(wait_for_log("| zfs_dataset_mount: ")) << c.label;

    std::vector<std::string> report;
    if (c.message) report.push_back(std::string("zfs stderr: '") + c.message + "'");
    EXPECT_EQ(log_messages("get_zfs_error_output"), report) << c.label;
    EXPECT_EQ(log_messages("sp_zfs_child_wait"), std::vector<std::string>{})
        << c.label << ": zfs recv did not end by itself";
    std::vector<std::string> handler = {"Receiving " + path};
    // Only a missing snapshot adds the handler's failure line; with the snapshot present, exit
    // status 1 is not reported.
    if (c.status != 200) handler.push_back("Snapshot not received: zfs recv exited with status 1");
    EXPECT_EQ(handler_lines(), handler) << c.label;
    // What follows the answer does not depend on it.
    const std::vector<std::string> done = log_messages("req_upload_completed_callback");
    ASSERT_EQ(done.size(), 3u) << c.label;
    EXPECT_TRUE(done[2].starts_with("Transfer complete for " + path)) << c.label << ": " << done[2];
  }
  // The ingest script ran once per case, including the two answered with 400.
  EXPECT_EQ(ingest_calls().size(), 3u);
}

TEST_F(direct_upload_test, ZfsRecvKilledBySignalFailsTheUpload) {
  // recv dies by SIGKILL; the wait reports the signal and the upload is answered 400 with the
  // failed body.
  zfs_ctl("recv.signal", "9");
  start_resumable();
  const http_reply reply = request(upload_request(kFile, random_bytes(70000, 13)));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, kFailed);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  wait_done();
  const std::vector<std::string> lines = log_messages("sp_zfs_child_wait");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PID ") && lines[0].ends_with(" exited abnormally due to signal 9"))
      << lines[0];
}

TEST_F(direct_upload_test, ZfsRecvStoppingMidStreamIsAWriteError) {
  zfs_ctl("recv.stop_after", "1000");
  start_resumable();
  // 40 * 65536 bytes against a recv that stops reading after 1000: the daemon's writes into the
  // closed pipe fail with EPIPE and the request ends with 500.
  const http_reply reply = request(upload_request(kFile, random_bytes(40 * 65536, 14)));
  EXPECT_EQ(reply.status, 500) << reply.error;
  EXPECT_EQ(reply.body, kPage500);
  wait_done();
  EXPECT_EQ(log_messages("write_full").at(0), "Error during write: Broken pipe");
  const std::vector<std::string> lines = handler_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Error when writing file: Broken pipe");
  EXPECT_EQ(read_file("/zfs/recv.data").size(), 1000u);
  const std::vector<std::string> done = log_messages("req_upload_completed_callback");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[1].starts_with(std::string("Transfer not complete for ") + kDirectPath)) << done[1];
  // A failed write ends the transfer as incomplete, so the ingest step never runs.
  EXPECT_TRUE(ingest_calls().empty()) << "ingest script ran after a failed write";
}

// recv is still started for an empty body and receives an empty stream.
TEST_F(direct_upload_test, EmptyBodyIsAnEmptyStream) {
  start_resumable();
  const http_reply reply = request(upload_request(kFile, ""));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kComplete);
  wait_done();
  EXPECT_TRUE(exists("/zfs/recv.data"));
  EXPECT_EQ(read_file("/zfs/recv.data"), "");
}

TEST_F(direct_upload_test, HostileDirectoryNamesReachZfsAsOneArgument) {
  start_resumable();
  const std::string file = "a%20'%22b/c%20d/name.part";  // a '"b / c d
  const http_reply reply = request(upload_request(file, "stream"));
  EXPECT_EQ(reply.status, 200);
  wait_done();
  // The decoded directory, quotes and spaces included, reaches zfs as a single argv element, with
  // no shell splitting it.
  EXPECT_EQ(zfs_calls("recv"), (call_log{{"recv", "-F", "-s", "tank/a '\"b/c d"}}));
  EXPECT_EQ(ingest_calls(), (call_log{{"direct_ingest", "/tank/a '\"b/c d/name.part"}}));
}

// A direct stream has no stored part, so any offset header is ignored and the whole body goes to
// recv.
TEST_F(direct_upload_test, OffsetIsNotCheckedForANewStream) {
  start_resumable();
  const http_reply reply = request(upload_request(kFile, "stream", {"X-KX-Offset: 12345"}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kComplete);
  wait_done();
  EXPECT_EQ(read_file("/zfs/recv.data"), "stream");
  EXPECT_EQ(handler_lines(), std::vector<std::string>{std::string("Receiving ") + kDirectPath});
}
