// The upload body on a record whose sink is already set up: blocks of
// exactly 64 KiB, short writes, write failures, the final call.
#include "upload.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <numeric>
#include <optional>
#include <random>

#include "names_fixture.hpp"
#include "upload_staging.hpp"
#include "write_spy.hpp"

namespace {

// The fixed seed gives the same bytes on every run. Each byte is the low eight bits of an engine
// value, so a block that is misplaced or repeated shows up when the sink is compared.
std::string pattern_bytes(size_t size) {
  std::mt19937 engine(7);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(engine());
  return bytes;
}

class upload_unit_test : public names_fixture {
 protected:
  void SetUp() override {
    names_fixture::SetUp();
    // SIGPIPE is ignored so that writing to a broken pipe fails with EPIPE ("Broken pipe") instead
    // of killing the test process; TearDown restores the old handler.
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    state_.client_info = "10.0.0.2:99";
  }
  void TearDown() override {
    write_spy::stop();
    signal(SIGPIPE, old_pipe_);
    names_fixture::TearDown();
  }
  // A sink that is a file below the test root, as a direct ingest record
  // without a child (so the final call renames nothing).
  void sink_to_file() {
    // fd 0 is what these tests treat as an unset sink, so a usable descriptor must be above 0.
    state_.fd = open(host_path("/sink").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GT(state_.fd, 0);
    state_.direct_ingest = 1;
  }
  // A sink that is a pipe with nobody reading it any more.
  void sink_to_broken_pipe() {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // With the read end closed first, every write to p[1] fails with EPIPE.
    close(p[0]);
    state_.fd = p[1];
    state_.direct_ingest = 1;
  }
  // size goes in as the piece length and comes back as the count the handler left unconsumed. The
  // handler may replace content_type_ and set response_.
  int call(const std::string &piece, size_t *left = nullptr) {
    size_t size = piece.size();
    const int result =
        handle_upload_request(&state_, nullptr, piece.data(), &size, &content_type_, &response_);
    if (left != nullptr) *left = size;
    return result;
  }
  // An empty piece, with size 0, is the final call that flushes and closes the sink.
  int final_call() { return call(""); }
  // A record as the router makes it, in place of the used one.
  void renew_state() {
    // The record is destroyed and rebuilt in place, so each case starts from a default-constructed
    // conn_state without assigning one.
    state_.~conn_state();
    new (&state_) conn_state();
    state_.client_info = "10.0.0.2:99";
  }

  conn_state state_;
  const char *content_type_ = "text/html";
  struct MHD_Response *response_ = nullptr;
  void (*old_pipe_)(int) = SIG_DFL;
};

}  // namespace

TEST_F(upload_unit_test, SinkGetsBlocksOfExactly64KiBWhateverThePieces) {
  struct block_case {
    const char *name;
    std::vector<size_t> pieces;
    std::vector<size_t> writes_during_data;  // by the data calls
    std::vector<size_t> writes_at_end;       // by the final call
  };
  // Data calls write only full 65536-byte blocks, and the final call writes the remainder. For
  // 200000 bytes, three blocks go out during data and 200000 - 196608 = 3392 bytes at the end. For
  // 65535 + 2 + 65535 = 131072 bytes, two blocks go out and nothing is left.
  const std::vector<block_case> cases = {
      {"one piece of 65536", {65536}, {65536}, {}},
      {"one piece of 65537", {65537}, {65536}, {1}},
      {"70 pieces of 1000", std::vector<size_t>(70, 1000), {65536}, {70000 - 65536}},
      {"one piece of 200000", {200000}, {65536, 65536, 65536}, {200000 - 3 * 65536}},
      {"pieces of 65535, 2 and 65535", {65535, 2, 65535}, {65536, 65536}, {}},
      {"pieces of 65535 and 2", {65535, 2}, {65536}, {1}},
      {"no piece", {}, {}, {}},
  };
  for (const block_case &c : cases) {
    renew_state();
    sink_to_file();
    const size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), size_t{0});
    const std::string body = pattern_bytes(total);
    write_spy::watch(state_.fd);
    size_t at = 0;
    for (size_t piece : c.pieces) {
      // 99 is a sentinel that proves the call wrote back 0.
      size_t left = 99;
      EXPECT_EQ(call(body.substr(at, piece), &left), MHD_YES) << c.name;
      EXPECT_EQ(left, 0u) << c.name << ": a data call left bytes";
      EXPECT_LT(state_.buffer_fill, 65536u) << c.name;
      at += piece;
    }
    EXPECT_EQ(write_spy::requested(), c.writes_during_data) << c.name;
    // Watching again splits the writes made by the data calls from those made by the final call.
    write_spy::watch(state_.fd);
    EXPECT_EQ(final_call(), 200) << c.name;
    EXPECT_EQ(write_spy::requested(), c.writes_at_end) << c.name;
    write_spy::stop();
    EXPECT_EQ(slurp(host_path("/sink")), body) << c.name;
    EXPECT_EQ(state_.bytes_written, total) << c.name;
    EXPECT_EQ(state_.fd_closed, 1) << c.name;
    EXPECT_STREQ(content_type_, "application/json") << c.name;
    ASSERT_NE(response_, nullptr) << c.name;
    // Each case's response is freed before the next case overwrites response_.
    MHD_destroy_response(response_);
    response_ = nullptr;
  }
}

TEST_F(upload_unit_test, PiecesOf1000BytesFillTheBufferOnThe66thPiece) {
  sink_to_file();
  const std::string body = pattern_bytes(66000);
  write_spy::watch(state_.fd);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(call(body.substr(i * 1000, 1000)), MHD_YES);
  EXPECT_TRUE(write_spy::requested().empty());
  EXPECT_EQ(state_.buffer_fill, 65000u);
  // The 66th piece fills the block with 536 of its bytes, the block is written, and 1000 - 536 =
  // 464 bytes stay buffered.
  ASSERT_EQ(call(body.substr(65000, 1000)), MHD_YES);
  EXPECT_EQ(write_spy::requested(), std::vector<size_t>{65536});
  EXPECT_EQ(state_.buffer_fill, 464u);
}

TEST_F(upload_unit_test, ShortWritesGoOnWhereTheyStopped) {
  sink_to_file();
  const std::string body = pattern_bytes(3 * 65536 + 10);
  // The spy lets each write take at most 1000 bytes.
  write_spy::watch(state_.fd, 1000);
  ASSERT_EQ(call(body), MHD_YES);
  ASSERT_EQ(final_call(), 200);
  const std::vector<size_t> asked = write_spy::requested();
  write_spy::stop();
  // Each 65536-byte block needs 65 writes of 1000 plus one of 536, so 66 writes. Three blocks take
  // 198 writes, and the final 10 bytes take one more.
  EXPECT_EQ(asked.size(), 3u * 66u + 1u);
  EXPECT_EQ(asked.front(), 65536u);
  // The second request is 65536 - 1000, so the write resumes after the bytes already taken.
  EXPECT_EQ(asked.at(1), 64536u) << "the second write does not start where the first stopped";
  EXPECT_EQ(slurp(host_path("/sink")), body) << "bytes dropped or written twice";
  EXPECT_EQ(state_.bytes_written, body.size());
  MHD_destroy_response(response_);
}

TEST_F(upload_unit_test, WriteFullWithoutADescriptorFails) {
  // Both 0 and a negative value count as no descriptor once bytes are waiting, and the fill is
  // left as it was.
  for (int fd : {0, -3}) {
    std::filesystem::remove(host_path(kLogFile));
    conn_state state;
    state.fd = fd;
    state.buffer.reset(new char[kUploadBufferSize]);
    state.buffer_size = kUploadBufferSize;
    state.buffer_fill = 10;
    EXPECT_EQ(write_full(&state), -1) << fd;
    EXPECT_EQ(log_messages("write_full"),
              std::vector<std::string>{"ERROR: No valid file descriptor for write"})
        << fd;
    EXPECT_EQ(state.buffer_fill, 10u) << "write_full changed the fill";
    // fd is set back to 0, the value these tests use for an unset sink, before the record leaves
    // scope.
    state.fd = 0;
  }
}

TEST_F(upload_unit_test, WriteFullWithNothingWaitingDoesNothing) {
  state_.fd = -3;
  // With nothing buffered, write_full returns 0 before it looks at the descriptor, so even -3 logs
  // nothing.
  EXPECT_EQ(write_full(&state_), 0);
  EXPECT_TRUE(log_messages().empty());
  state_.fd = 0;
}

TEST_F(upload_unit_test, BlockThatCannotBeWrittenFailsTheDataCall) {
  sink_to_broken_pipe();
  const std::string body = pattern_bytes(70000);
  size_t left = 0;
  // The first full block fails, so the call returns 500 and reports 70000 - 65536 = 4464 bytes
  // unconsumed. Nothing is counted and the sink stays open.
  EXPECT_EQ(call(body, &left), 500);
  EXPECT_EQ(left, 70000u - 65536u) << "the rest of the piece is left unconsumed";
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "write_full: Error during write: Broken pipe",
                                "handle_upload_request: Error when writing file: Broken pipe"}));
  EXPECT_EQ(state_.bytes_written, 0u);
  EXPECT_EQ(state_.fd_closed, 0);
}

TEST_F(upload_unit_test, LastBlockThatCannotBeWrittenLeavesTheSinkOpen) {
  sink_to_broken_pipe();
  ASSERT_EQ(call("tail"), MHD_YES);
  const int fd = state_.fd;
  // The buffered 4 bytes fail on the final call, which returns 500, keeps the descriptor and
  // builds no response.
  EXPECT_EQ(final_call(), 500);
  EXPECT_EQ(log_messages("handle_upload_request"),
            std::vector<std::string>{"Error when writing last file chunk: Broken pipe"});
  EXPECT_EQ(state_.fd, fd);
  EXPECT_EQ(state_.fd_closed, 0);
  EXPECT_EQ(response_, nullptr);
}

TEST_F(upload_unit_test, BrokenPipeFlagFailsEvenAnAcceptedWrite) {
  // Staging file: its own line.
  sink_to_file();
  state_.direct_ingest = 0;
  // The flag alone makes write_full fail after the file has accepted and counted the bytes. A
  // staging record logs its own line.
  state_.broken_pipe = 1;
  ASSERT_EQ(call(std::string(10, 'x')), MHD_YES);
  EXPECT_EQ(write_full(&state_), -1);
  EXPECT_EQ(state_.bytes_written, 10u) << "the accepted bytes are counted";
  EXPECT_EQ(log_messages("write_full"), std::vector<std::string>{"Broken pipe - ZFS command failure?"});

  // Direct ingest: what zfs said instead.
  std::filesystem::remove(host_path(kLogFile));
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  // The error text is in the pipe before write_full runs, so the direct-ingest branch can read it
  // from stderr_fd and log it.
  ASSERT_EQ(::write(err[1], "out of space", 12), 12);
  state_.stderr_fd = err[0];
  state_.direct_ingest = 1;
  EXPECT_EQ(write_full(&state_), -1);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"get_zfs_error_output: zfs stderr: 'out of space'"});
  close(err[1]);
}

TEST_F(upload_unit_test, FinishedStagingFileGetsItsFinalName) {
  state_.path = "/tank/quellmarsh/a/b/name.part";
  state_.base_dir = kStagingBase;
  // The final call renames the finished .part to its name without the suffix.
  ASSERT_EQ(open_staging_file(&state_, 0, "handle_upload_request"), 0);
  ASSERT_EQ(call("content"), MHD_YES);
  EXPECT_EQ(final_call(), 200);
  EXPECT_EQ(slurp(host_path("/tank/quellmarsh/a/b/name")), "content");
  EXPECT_FALSE(std::filesystem::exists(host_path("/tank/quellmarsh/a/b/name.part")));
  MHD_destroy_response(response_);
}

TEST_F(upload_unit_test, FailedRenameIsAnInternalErrorAfterTheClose) {
  state_.path = "/tank/quellmarsh/a/b/name.part";
  state_.base_dir = kStagingBase;
  ASSERT_EQ(open_staging_file(&state_, 0, "handle_upload_request"), 0);
  // Removing the .part after it was opened makes the rename fail with ENOENT, after the sink has
  // already been closed.
  std::filesystem::remove(host_path(*state_.path));
  EXPECT_EQ(final_call(), 500);
  EXPECT_EQ(log_messages("handle_upload_request"),
            std::vector<std::string>{"Error while renaming file: No such file or directory"});
  EXPECT_EQ(state_.fd, 0);
  EXPECT_EQ(state_.fd_closed, 1);
  EXPECT_EQ(response_, nullptr);
}

TEST_F(upload_unit_test, StagingFileIsWrittenOnlyWhereItsStoredBytesEnd) {
  struct open_case {
    const char *name;
    std::optional<std::string> stored;  // the .part before the call, none: missing
    uint64_t offset;
    int result;
    const char *line;  // the refusal logged, or null
  };
  // The offset must equal the stored size, and a missing file counts as size 0. A refusal returns
  // 400 and logs both numbers.
  const open_case cases[] = {
      {"new upload", std::nullopt, 0, 0, nullptr},
      {"empty file, from its start", "", 0, 0, nullptr},
      {"resume at the stored size", "0123456789", 10, 0, nullptr},
      {"resume short of the stored size", "0123456789", 4, 400,
       "Invalid offset provided. Expected 10, got 4"},
      {"resume past the stored size", "0123456789", 11, 400,
       "Invalid offset provided. Expected 10, got 11"},
      {"new upload over stored bytes", "0123456789", 0, 400,
       "Invalid offset provided. Expected 10, got 0"},
      {"resume of a file that is not there", std::nullopt, 300000, 400,
       "Invalid offset provided. Expected 0, got 300000"},
  };
  const std::string path = "/tank/quellmarsh/a/b/name.part";
  for (const open_case &c : cases) {
    std::filesystem::remove_all(host_path("/tank/quellmarsh"));
    std::filesystem::create_directories(host_path("/tank/quellmarsh"));
    std::filesystem::remove(host_path(kLogFile));
    if (c.stored) write_file(path, *c.stored);
    renew_state();
    state_.path = path;
    state_.base_dir = kStagingBase;

    EXPECT_EQ(open_staging_file(&state_, c.offset, "handle_upload_request"), c.result) << c.name;
    const std::string before = c.stored.value_or("");
    if (c.result == 0) {
      ASSERT_GT(state_.fd, 0) << c.name;
      // The sink must carry FD_CLOEXEC so that children such as zfs do not inherit it.
      EXPECT_NE(fcntl(state_.fd, F_GETFD) & FD_CLOEXEC, 0) << c.name << ": leaks into children";
      // Two bytes written at once land after the stored bytes, which shows the descriptor is
      // positioned at the end.
      ASSERT_EQ(::write(state_.fd, "ab", 2), 2) << c.name;
      EXPECT_EQ(slurp(host_path(path)), before + "ab") << c.name;
      EXPECT_TRUE(log_messages().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(state_.fd, 0) << c.name << ": a refused sink stays unset";
    EXPECT_EQ(log_messages("handle_upload_request"), std::vector<std::string>{c.line}) << c.name;
    if (c.stored)
      EXPECT_EQ(slurp(host_path(path)), before) << c.name << ": refused resume touched the file";
    else
      EXPECT_FALSE(std::filesystem::exists(host_path("/tank/quellmarsh/a")))
          << c.name << ": refused resume made directories";
  }
}

TEST_F(upload_unit_test, StagingDirectoriesAreMadeOnlyBelowTheBase) {
  struct dirs_case {
    const char *name;
    std::vector<std::string> existing_files;  // logical paths made as files first
    bool remove_base;
    std::string path;
    std::string failed;  // the directory reported, or ""
    int error;
  };
  // make_staging_dirs returns the directory it failed on, or "" on success, and passes the errno
  // out. A missing base fails at its first child with ENOENT, which shows the base itself is never
  // made. A path outside the base makes nothing.
  const dirs_case cases[] = {
      {"both missing", {}, false, "/tank/quellmarsh/a/b/name.part", "", 0},
      {"base missing", {}, true, "/tank/quellmarsh/a/b/name.part", "/tank/quellmarsh/a", ENOENT},
      {"a file in the way", {"/tank/quellmarsh/a"}, false, "/tank/quellmarsh/a/b/name.part",
       "/tank/quellmarsh/a/b", ENOTDIR},
      {"outside the base", {}, false, "/elsewhere/a/name.part", "", 0},
  };
  for (const dirs_case &c : cases) {
    std::filesystem::remove_all(host_path("/tank"));
    std::filesystem::remove_all(host_path("/elsewhere"));
    if (!c.remove_base) std::filesystem::create_directories(host_path("/tank/quellmarsh"));
    for (const std::string &file : c.existing_files) write_file(file);
    int error = 0;
    EXPECT_EQ(make_staging_dirs(c.path, kStagingBase, &error), c.failed) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(host_path("/elsewhere")));
  std::filesystem::remove_all(host_path("/tank/quellmarsh"));
  std::filesystem::create_directories(host_path("/tank/quellmarsh/a"));
  // 0750 is not what a new directory gets here, so an unchanged mode shows the existing directory
  // was left alone.
  chmod(host_path("/tank/quellmarsh/a").c_str(), 0750);
  int error = 0;
  ASSERT_EQ(make_staging_dirs("/tank/quellmarsh/a/b/name.part", kStagingBase, &error), "");
  struct stat st{};
  ASSERT_EQ(stat(host_path("/tank/quellmarsh/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "an existing directory was changed";
  ASSERT_EQ(stat(host_path("/tank/quellmarsh/a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so the old mask is put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  // A directory the call makes gets 0700 reduced by the process umask.
  EXPECT_EQ(st.st_mode & 07777, 0700u & ~mask);
}
