// One live upload per name: a second upload of a name that is still being
// written is told to retry, and a resume writes only behind the bytes of the
// very file it measured.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "fixture.hpp"
#include "raw_client.hpp"
#include "upload_client.hpp"

using namespace answers;

namespace {

// Upload name as the client gives it; kPart and kFinal are where a staged upload is written and
// where it ends up, and kDirectPath is the name the handler logs for a direct ingest.
constexpr const char kFile[] = "a/b/name.part";
constexpr const char kPart[] = "/tank/quellmarsh/a/b/name.part";
constexpr const char kFinal[] = "/tank/quellmarsh/a/b/name";
constexpr const char kDirectPath[] = "/tank/a/b/name.part";
// Body step size; the resume test expects the part file to stop at a multiple of it.
constexpr size_t kPiece = 65536;

// Handler log lines for a claimed name and for a refused second claim.
std::string receiving(const std::string &path) { return "Receiving " + path; }
std::string wait_retry(const std::string &path) {
  return "Existing connection for " + path + " : wait and retry";
}

class upload_claim_test : public daemon_test {
 protected:
  // The marker is written before start, and the daemon runs with -r.
  void start_resumable() {
    write_file("/etc/korvanix/toggle-resumable_replication", "");
    start({"-b", "127.0.0.1", "-r"});
  }
  std::vector<std::string> handler_lines() const { return log_messages("handle_upload_request"); }
  // Counts exact matches only, so a line for another path never counts.
  size_t handler_count(const std::string &line) const {
    const std::vector<std::string> lines = handler_lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Waits until the handler has logged `line` `count` times.
  bool wait_handler_line(const std::string &line, size_t count = 1) const {
    // Polls every 5 ms for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler_count(line) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until the host file exists with exactly this size; a missing file keeps the wait going.
  bool wait_size(const std::string &logical, off_t size) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st{};
    while (stat(host(logical).c_str(), &st) != 0 || st.st_size != size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The answer a refused claim must get: 503, the busy-retry body and a JSON content type.
  void expect_busy(const http_reply &reply) const {
    EXPECT_EQ(reply.status, 503) << reply.error;
    EXPECT_EQ(reply.body, kBusyRetry);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
  std::vector<std::string> directory(const std::string &logical) const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(host(logical)))
      names.push_back(entry.path().filename().string());
    // Sorted so that the comparison does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// An upload whose body goes out in two steps, so that it stays live in between.
struct held_upload {
  // head is built from this->body because the parameter has been moved from; this works because
  // body is declared, and so initialized, before head.
  held_upload(int port, const std::string &file, std::string body)
      : connection(port), body(std::move(body)), head(raw_upload_head(file, this->body.size())) {}
  // Sends the head with the first `bytes` of the body in one write and records them as sent.
  bool send_start(size_t bytes) { return connection.send_text(head + body.substr(0, sent = bytes)); }
  bool send_piece(size_t bytes) {
    // Clamped to what is left, so the last piece may be short. E.g. a body of 5*65536+321 bytes
    // with 100 sent first ends with a piece of 221.
    const size_t n = std::min(bytes, body.size() - sent);
    const bool ok = connection.send_text(body.substr(sent, n));
    sent += n;
    return ok;
  }
  bool done() const { return sent == body.size(); }
  // Reads until the daemon closes the connection, which raw_upload_head's Connection: close asks
  // for.
  std::string answer() { return connection.read_all(); }

  raw_connection connection;
  std::string body;
  std::string head;
  size_t sent = 0;
};

}  // namespace

TEST_F(upload_claim_test, TwoUploadsOfOneNameAtOnceLeaveOneWholeWinner) {
  // Each round uses its own directory, so no claim from an earlier round is in play. The two
  // bodies use different seeds, so the final file shows which upload won.
  constexpr int kRounds = 12;
  start();
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = "dup" + std::to_string(round) + "/x";
    const std::string part = "/tank/quellmarsh/" + dir + "/n.part";
    held_upload first(port_, dir + "/n.part", random_bytes(5 * kPiece + 321, 2 * round));
    held_upload second(port_, dir + "/n.part", random_bytes(5 * kPiece + 321, 2 * round + 1));
    ASSERT_TRUE(first.connection.connected() && second.connection.connected());
    // Both heads plus 100 bytes go out before either body continues, so both requests are live at
    // the handler together.
    ASSERT_TRUE(first.send_start(100) && second.send_start(100)) << "round " << round;
    // Both have reached the handler: one holds the name, the other was refused.
    EXPECT_TRUE(wait_handler_line(receiving(part)) && wait_handler_line(wait_retry(part)))
        << "round " << round;
    // Both bodies are sent in full in alternating pieces before either answer is read.
    while (!first.done() || !second.done()) {
      ASSERT_TRUE(first.send_piece(kPiece)) << "round " << round;
      ASSERT_TRUE(second.send_piece(kPiece)) << "round " << round;
    }
    const std::string answers[] = {first.answer(), second.answer()};
    const held_upload *uploads[] = {&first, &second};
    int winners = 0;
    for (int k = 0; k < 2; ++k) {
      const int status = raw_status(answers[k]);
      if (status == 200) {
        ++winners;
        EXPECT_EQ(raw_body(answers[k]), kComplete) << "round " << round;
        // The stored file must hold the winner's body, not the loser's.
        EXPECT_TRUE(read_file("/tank/quellmarsh/" + dir + "/n") == uploads[k]->body)
            << "round " << round << ": the final file is not the winner's body";
      } else {
        EXPECT_EQ(status, 503) << "round " << round;
        EXPECT_EQ(raw_body(answers[k]), kBusyRetry) << "round " << round;
      }
    }
    // Exactly one claim succeeded, no part file is left, and the name was received once.
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_FALSE(exists(part)) << "round " << round;
    EXPECT_EQ(handler_count(receiving(part)), 1u) << "round " << round;
  }
}

TEST_F(upload_claim_test, ResumeWhileTheUploadIsStillLiveIsToldToRetry) {
  start();
  held_upload first(port_, kFile, random_bytes(5 * kPiece, 20));
  // Three full pieces plus 500 bytes. The file is expected to reach 3*65536 = 196608 bytes while
  // the trailing 500 are held back, and that is the offset /status then reports.
  ASSERT_TRUE(first.send_start(3 * kPiece + 500));
  ASSERT_TRUE(wait_size(kPart, 3 * kPiece)) << "the first blocks never reached the file";

  // A client that gave up on its first request and resumes from what /status reports.
  const http_reply status = get(std::string("/status?file=") + kFile);
  ASSERT_EQ(status.body, "{ \"status\" : \"partial\", \"offset\" : \"196608\" }");
  // Resuming at that offset while the first upload is still live must be refused as busy, not
  // written behind its bytes.
  expect_busy(request(upload_request(kFile, first.body.substr(3 * kPiece),
                                     {"X-KX-Offset: " + std::to_string(3 * kPiece)})));

  while (!first.done()) ASSERT_TRUE(first.send_piece(kPiece));
  const std::string answer = first.answer();
  EXPECT_EQ(raw_status(answer), 200);
  EXPECT_EQ(raw_body(answer), kComplete);
  EXPECT_TRUE(read_file(kFinal) == first.body) << "the first upload was not stored whole";
  EXPECT_FALSE(exists(kPart));

  // Right after the answer the name is judged against the final file.
  EXPECT_EQ(request(upload_request(kFile, "again")).status, 403);
  // Only the first upload and the refused resume reached the handler; the 403 request logs no
  // handler line.
  EXPECT_EQ(handler_lines(), (std::vector<std::string>{receiving(kPart), wait_retry(kPart)}));
}

TEST_F(upload_claim_test, ResumeAtTheCompressedVariantsSizeIsRefused) {
  // A 300000-byte compressed variant is staged before start, with no plain part file.
  const std::string variant = random_bytes(300000, 30);
  write_file("/tank/quellmarsh/a/b/name.gz.part", variant);
  start_resumable();
  // /status offers the variant's size for the plain name.
  ASSERT_EQ(get(std::string("/status?file=") + kFile).body,
            "{ \"status\" : \"partial\", \"offset\" : \"300000\" }");

  // Resuming the plain name at the variant's size is refused with 400, because the handler expects
  // offset 0 for the plain name.
  const http_reply reply =
      request(upload_request(kFile, random_bytes(70000, 31), {"X-KX-Offset: 300000"}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, kPage400);
  // Waits for the completion callback so that the handler lines below are final.
  ASSERT_TRUE(wait_for_log("| req_upload_completed_callback: Transfer "));
  EXPECT_EQ(handler_lines(), (std::vector<std::string>{
                                 receiving(kPart), "Invalid offset provided. Expected 0, got 300000"}));
  // No name.part was left behind, and the variant's bytes are unchanged.
  EXPECT_EQ(directory("/tank/quellmarsh/a/b"), std::vector<std::string>{"name.gz.part"});
  EXPECT_TRUE(read_file("/tank/quellmarsh/a/b/name.gz.part") == variant) << "the variant changed";
}

TEST_F(upload_claim_test, SecondDirectIngestWhileTheFirstIsReceivedIsToldToRetry) {
  start_resumable();
  held_upload first(port_, kFile, random_bytes(6 * kPiece + 99, 40));
  // Holds the first direct ingest live after two pieces.
  ASSERT_TRUE(first.send_start(2 * kPiece));
  ASSERT_TRUE(wait_handler_line(receiving(kDirectPath)));

  // A second full upload of the same name while the first is still being received is refused.
  expect_busy(request(upload_request(kFile, random_bytes(5000, 41))));

  while (!first.done()) ASSERT_TRUE(first.send_piece(kPiece));
  EXPECT_EQ(raw_body(first.answer()), kComplete);
  ASSERT_TRUE(wait_for_log("Direct ingest cmd "));
  // Only one zfs recv ran, and it was fed exactly the first body.
  EXPECT_EQ(zfs_calls("recv").size(), 1u) << "a second zfs recv ran into the dataset";
  EXPECT_TRUE(read_file("/zfs/recv.data") == first.body) << "zfs recv did not get the first stream";
  EXPECT_EQ(ingest_calls().size(), 1u);
  EXPECT_EQ(handler_lines(),
            (std::vector<std::string>{receiving(kDirectPath), wait_retry(kDirectPath)}));
}

TEST_F(upload_claim_test, DirectIngestHoldsItsNameWhileTheIngestScriptRuns) {
  // The ingest script sleeps 3 s, keeping the first upload's name held after its answer.
  write_file("/ingest/ctl.sleep", "3");
  start_resumable();
  const http_reply first = request(upload_request(kFile, "stream"));
  ASSERT_EQ(first.body, kComplete);
  ASSERT_TRUE(wait_for_log("Upload file request completed for "));

  // Refused while the script runs; the log check below confirms the script had not finished yet.
  expect_busy(request(upload_request(kFile, "other stream")));
  EXPECT_FALSE(log_has("Direct ingest cmd ")) << "the script ended before the second upload came";

  ASSERT_TRUE(wait_for_log("Direct ingest cmd "));
  EXPECT_EQ(zfs_calls("recv").size(), 1u);
  EXPECT_EQ(read_file("/zfs/recv.data"), "stream");
  // Only the first stream reached recv and the script.
  EXPECT_EQ(ingest_calls().size(), 1u) << "the ingest script ran twice";
}
