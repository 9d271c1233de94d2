// Upload completion: the figures of the transfer line, the termination
// texts, and the callback on records left in each state.
#include "upload_done.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "names_fixture.hpp"

namespace {

// Builds a timeval from whole seconds and microseconds so each case can state its start and end
// times in one expression.
struct timeval at(long seconds, long micros) {
  struct timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = micros;
  return tv;
}

// The figures as the transfer line prints them.
std::string printed(const transfer_figures &f) {
  // 128 bytes holds every expected text here; snprintf truncates rather than overruns if a figure
  // ever prints wider.
  char text[128];
  snprintf(text, sizeof text, "%f secs (%.02f MBps)", static_cast<double>(f.seconds),
           static_cast<double>(f.mbps));
  return text;
}

// Before each test the fixture copies the ingest double to kIngestScript under the test root and
// makes it executable; every test then shares one conn_state whose client text is already set.
class upload_done_unit_test : public names_fixture {
 protected:
  void SetUp() override {
    names_fixture::SetUp();
    // The ingest double records its arguments under the test root.
    const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "doubles" /
                        "ingestor.py";
    std::filesystem::create_directories(std::filesystem::path(host_path(kIngestScript)).parent_path());
    // Clears what earlier tests recorded, so that ingest_calls sees only the calls made by the
    // current test.
    std::filesystem::remove_all(host_path("/ingest"));
    std::filesystem::copy_file(script, host_path(kIngestScript),
                               std::filesystem::copy_options::overwrite_existing);
    // owner_all gives the copy its execute bit; without it the callback could not run the script.
    std::filesystem::permissions(host_path(kIngestScript), std::filesystem::perms::owner_all);
    state_.client_info = "10.0.0.3:7";
  }
  std::string ingest_calls() const { return slurp(root_ + "/ingest/calls"); }

  conn_state state_;
};

}  // namespace

TEST(transfer_figures_test, SinglePrecisionStepsAsPrinted) {
  struct figures_case {
    const char *name;
    struct timeval start, end;
    uint64_t bytes;
    const char *text;
  };
  // MBps divides by 2^20: 3<<20 bytes over 1.5 s gives 2.00, and 1<<30 over 8 s gives 128.00. In
  // the second row the end microseconds are below the start's, so 2 s minus 0.5 s still gives 1.5
  // s. Zero seconds yields inf for bytes and -nan for 0/0. At 100000 s plus 1 µs the microsecond
  // is lost, which is the single precision that the test's name refers to.
  const figures_case cases[] = {
      {"3 MiB in 1.5 s", at(100, 0), at(101, 500000), 3u << 20, "1.500000 secs (2.00 MBps)"},
      {"microseconds going back", at(100, 900000), at(102, 400000), 3u << 20,
       "1.500000 secs (2.00 MBps)"},
      {"bytes in no time", at(5, 10), at(5, 10), 1000, "0.000000 secs (inf MBps)"},
      {"nothing in no time", at(0, 0), at(0, 0), 0, "0.000000 secs (-nan MBps)"},
      {"single precision seconds", at(0, 0), at(100000, 1), 1 << 20,
       "100000.000000 secs (0.00 MBps)"},
      {"1 GiB in 8 s", at(10, 250000), at(18, 250000), 1ull << 30, "8.000000 secs (128.00 MBps)"},
  };
  for (const figures_case &c : cases)
    EXPECT_EQ(printed(compute_transfer_figures(c.start, c.end, c.bytes)), c.text) << c.name;
}

// Codes 4 and 5 share one text, and everything from 6 up to UINT_MAX falls to the unknown text.
TEST(termination_text_test, EveryCodeHasAText) {
  const std::pair<unsigned, const char *> cases[] = {
      {0, "Success"},
      {1, "Connection error"},
      {2, "Connection timeout"},
      {3, "Daemon shutdown"},
      {4, "Connection closed by client"},
      {5, "Connection closed by client"},
      {6, "Unknown termination code"},
      {0xffffffffu, "Unknown termination code"},
  };
  for (const auto &[code, text] : cases) EXPECT_STREQ(termination_text(code), text) << code;
}

TEST_F(upload_done_unit_test, BrokenDirectIngestIsClosedAndReapedWithoutTheScript) {
  int data[2];
  ASSERT_EQ(pipe2(data, O_CLOEXEC), 0);
  const pid_t child = fork();
  // The child exits only after it has seen end of file, so it can finish only once the callback
  // closes the write end it was given.
  if (child == 0) {  // reads its input to the end, as zfs recv would
    char c;
    close(data[1]);
    while (read(data[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // The parent drops its read end, so the child holds the only reader and sees end of file as soon
  // as state_.fd is closed.
  close(data[0]);
  state_.path = "/tank/a/b/name.part";
  state_.direct_ingest = 1;
  state_.fd = data[1];
  state_.child_pid = child;
  state_.bytes_written = 65536;
  state_.start_time = at(100, 0);
  state_.end_time = at(102, 0);

  // The record has an open descriptor, no fd_closed and a live child; a client abort must close
  // the descriptor and wait for the child, but must not ingest.
  req_upload_completed_callback(nullptr, &state_, MHD_REQUEST_TERMINATED_CLIENT_ABORT);
  EXPECT_EQ(state_.fd, 0);
  // -1 from WNOHANG means there is no such child left, so the callback has already waited for it.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
  EXPECT_EQ(ingest_calls(), "");
  EXPECT_EQ(log_messages("req_upload_completed_callback"),
            (std::vector<std::string>{
                "Upload file request completed for /tank/a/b/name.part (Connection closed by client)",
                "Transfer not complete for /tank/a/b/name.part. Received 65536 bytes in 2.000000 "
                "secs (0.03 MBps)"}));
  EXPECT_TRUE(zfs_calls().empty()) << "no target directory, no mount check";
}

TEST_F(upload_done_unit_test, CleanDirectIngestRunsTheScriptWithThePathAsOneArgument) {
  state_.path = "/tank/a '$(x)/b/name.part";
  state_.direct_ingest = 1;
  state_.fd_closed = 1;
  state_.target_dir = "/tank/a '$(x)/b";
  req_upload_completed_callback(nullptr, &state_, MHD_REQUEST_TERMINATED_COMPLETED_OK);
  // The recorded call has exactly two fields, the word direct_ingest and the path byte for byte,
  // so the quote and $(x) reached the script without being expanded.
  EXPECT_EQ(ingest_calls(), "direct_ingest\x1f/tank/a '$(x)/b/name.part\x1e\n");
  const std::vector<std::string> lines = log_messages("req_upload_completed_callback");
  ASSERT_EQ(lines.size(), 3u);
  // The logged command shows the path in single quotes, with its embedded quote written as '\''.
  EXPECT_EQ(lines[1], "Direct ingest cmd " + host_path(kIngestScript) +
                          " direct_ingest '/tank/a '\\''$(x)/b/name.part' returned 0");
  EXPECT_EQ(lines[2],
            "Transfer complete for /tank/a '$(x)/b/name.part. Received 0 bytes in 0.000000 secs "
            "(-nan MBps)");
  // The dataset name given to zfs is target_dir without its leading slash.
  EXPECT_EQ(zfs_calls(), (std::vector<std::vector<std::string>>{
                             {"get", "-p", "-H", "-o", "value", "mounted", "tank/a '$(x)/b"},
                             {"mount", "tank/a '$(x)/b"}}));
}

// direct_ingest is left unset here, so a completed upload logs success and runs no script.
TEST_F(upload_done_unit_test, CompletedStagingUploadRunsNoScript) {
  state_.path = "/tank/quellmarsh/a/b/name.part";
  state_.fd_closed = 1;
  req_upload_completed_callback(nullptr, &state_, MHD_REQUEST_TERMINATED_COMPLETED_OK);
  EXPECT_EQ(ingest_calls(), "");
  EXPECT_EQ(log_messages("req_upload_completed_callback").at(1),
            "Transfer complete for /tank/quellmarsh/a/b/name.part. Received 0 bytes in 0.000000 "
            "secs (-nan MBps)");
}
