/*
 * Unit tests for the download path. They check that zfs_send_argv and with_pool_prefix turn an
 * optional token, start and end into the zfs send argument vector. They also drive
 * download_reader_callback against a forked child that writes into a pipe and stands in for zfs
 * send. writer_child owns the conn_state: it fills in fd and child_pid, the callback closes fd at
 * the end of the stream (fd 0, fd_closed 1), and the destructor closes whatever is left and reaps
 * the child. The reader tests cover buffer filling, end of stream, EINTR, failed reads, and that
 * sp_zfs_child_wait still collects the child's status afterwards.
 */
#include "download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "download_args.hpp"
#include "paths.hpp"
#include "zfs_child.hpp"

namespace {

using opt = std::optional<std::string>;
using args = std::vector<std::string>;

// A token adds "-t token". A start follows it, and "-I start end" appears only when both start and
// end are given. Empty strings stay present as arguments.
TEST(DownloadArgs, VectorForEveryCombination) {
  const struct {
    const char *label;
    opt token, start, end;
    args expected;
  } cases[] = {
      {"start", {}, "tank/s1", {}, {"/sbin/zfs", "send", "-c", "tank/s1"}},
      {"start, end", {}, "tank/s1", "tank/s2", {"/sbin/zfs", "send", "-c", "-I", "tank/s1", "tank/s2"}},
      {"token", "1-abc", {}, {}, {"/sbin/zfs", "send", "-c", "-t", "1-abc"}},
      {"token, start", "1-abc", "tank/s1", {}, {"/sbin/zfs", "send", "-c", "-t", "1-abc", "tank/s1"}},
      {"token, start, end", "1-abc", "tank/s1", "tank/s2",
       {"/sbin/zfs", "send", "-c", "-t", "1-abc", "-I", "tank/s1", "tank/s2"}},
      // "-I" never goes out without a start name: the token alone names the stream.
      {"token, end", "1-abc", {}, "tank/s2", {"/sbin/zfs", "send", "-c", "-t", "1-abc"}},
      {"empty start", {}, "tank/", {}, {"/sbin/zfs", "send", "-c", "tank/"}},
      {"empty token", "", {}, {}, {"/sbin/zfs", "send", "-c", "-t", ""}},
      {"option-like token stays one argument", "-R x", {}, {},
       {"/sbin/zfs", "send", "-c", "-t", "-R x"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zfs_send_argv(c.token, c.start, c.end), c.expected) << c.label;
}

// Absent stays absent, while an empty name still gets the prefix and becomes "tank/".
TEST(DownloadArgs, PoolPrefixKeepsAbsentAndEmptyApart) {
  EXPECT_EQ(with_pool_prefix(std::nullopt), std::nullopt);
  EXPECT_EQ(with_pool_prefix(std::string()), opt("tank/"));
  EXPECT_EQ(with_pool_prefix(std::string("pool/ds@s1")), opt("tank/pool/ds@s1"));
  EXPECT_EQ(zfs_send_argv({}, with_pool_prefix(std::string()), {}),
            (args{"/sbin/zfs", "send", "-c", "tank/"}));
}

// A byte pattern without a period at any power of two.
std::string pattern(size_t size) {
  // Xorshift with shifts 13, 17 and 5, keeping the low 8 bits of the state as each byte. The fixed
  // nonzero seed makes every run produce the same bytes.
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

// A child on the write end of a pipe, standing in for zfs send; the record
// reads the other end.
struct writer_child {
  conn_state state;

  // `body` runs in the child with the write end; the child exits with its result.
  template <typename Body>
  explicit writer_child(Body body) {
    int fds[2];
    // The read end goes to the parent's state; with O_CLOEXEC neither end leaks into programs
    // started later.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
      _exit(body(fds[1]));
    }
    // The parent drops its write end so the reader sees end of file once the child's copy is
    // closed.
    close(fds[1]);
    state.fd = fds[0];
    state.child_pid = pid;
    state.client_info = "unit:reader";
  }

  ~writer_child() {
    // fd 0 marks a descriptor the callback has already closed; otherwise it is closed here and the
    // child is reaped.
    if (state.fd != 0) close(state.fd);
    state.fd = 0;
    if (state.child_pid != 0) waitpid(state.child_pid, nullptr, 0);
    state.child_pid = 0;
  }

  ssize_t read_call(std::string &out, size_t max) {
    std::string buf(max, '\0');
    // The callback's result is returned unchanged, and only positive counts are appended to `out`.
    const ssize_t n = download_reader_callback(&state, 0, buf.data(), max);
    if (n > 0) out.append(buf.data(), static_cast<size_t>(n));
    return n;
  }
};

// Repeats write over short writes; an error or a zero-byte write returns false.
bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TEST(DownloadReader, EveryCallButTheLastFillsTheBuffer) {
  constexpr size_t kBuf = 4096;
  const struct {
    const char *label;
    size_t size;
    std::vector<ssize_t> calls;  // results in order; -1 is the end of the stream
  } cases[] = {
      {"empty", 0, {-1}},
      {"short", 10, {10, -1}},
      {"exact multiple", 4 * kBuf, {4096, 4096, 4096, 4096, -1}},
      {"remainder", 2 * kBuf + 1808, {4096, 4096, 1808, -1}},
      {"more than a pipe's capacity", 80 * kBuf, std::vector<ssize_t>(80, 4096)},
  };
  for (const auto &c : cases) {
    const std::string data = pattern(c.size);
    writer_child child([&](int fd) { return write_all(fd, data) ? 0 : 1; });
    std::vector<ssize_t> results;
    std::string got;
    // Stops at end of stream or after 200 calls, so a reader that never ends cannot hang the test.
    for (ssize_t n = 0; n != MHD_CONTENT_READER_END_OF_STREAM && results.size() < 200;)
      results.push_back(n = child.read_call(got, kBuf));
    std::vector<ssize_t> expected = c.calls;
    // Cases that list only data calls get the final end-of-stream result appended.
    if (expected.back() != -1) expected.push_back(-1);
    EXPECT_EQ(results, expected) << c.label;
    EXPECT_TRUE(got == data) << c.label;
    EXPECT_EQ(child.state.fd, 0) << c.label;
    EXPECT_EQ(child.state.fd_closed, 1) << c.label;
    // The reader only looked at the child: the wait still finds its status.
    EXPECT_EQ(sp_zfs_child_wait(&child.state), MHD_HTTP_OK) << c.label;
    EXPECT_TRUE(WIFEXITED(child.state.child_status) && WEXITSTATUS(child.state.child_status) == 0)
        << c.label;
  }
}

TEST(DownloadReader, WaitsForOutputThatComesInPieces) {
  // The two parts together are pattern(300); the single call of 300 shows the reader waits for
  // more rather than returning the first 100 bytes.
  const std::string first = pattern(100), second = pattern(300).substr(100);
  writer_child child([&](int fd) {
    write_all(fd, first);
    usleep(50000);
    write_all(fd, second);
    return 0;
  });
  std::string got;
  EXPECT_EQ(child.read_call(got, 4096), 300);
  EXPECT_EQ(got, first + second);
  EXPECT_EQ(child.read_call(got, 4096), MHD_CONTENT_READER_END_OF_STREAM);
}

TEST(DownloadReader, OutputClosedWhileChildRunsEndsOnlyWhenItExits) {
  writer_child child([](int fd) {
    write_all(fd, "abc");
    close(fd);
    usleep(200000);
    return 7;
  });
  std::string got;
  // The second call must not end the stream until the child, which closed its output early, has
  // exited.
  EXPECT_EQ(child.read_call(got, 4096), 3);
  // The child has closed its output; the reader ends the stream once it is gone.
  EXPECT_EQ(child.read_call(got, 4096), MHD_CONTENT_READER_END_OF_STREAM);
  siginfo_t info{};
  // WNOWAIT checks that the child has exited without reaping it, so sp_zfs_child_wait can still
  // read the exit status 7.
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child.state.child_pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, child.state.child_pid) << "the child had not ended";
  EXPECT_EQ(sp_zfs_child_wait(&child.state), MHD_HTTP_OK);
  EXPECT_EQ(WEXITSTATUS(child.state.child_status), 7);
}

// Does nothing; it exists so SIGALRM interrupts the blocked read instead of ending the process.
void on_alarm(int) {}

TEST(DownloadReader, InterruptedReadIsRetried) {
  struct sigaction action{}, old{};
  action.sa_handler = on_alarm;  // no SA_RESTART: the read fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  writer_child child([](int fd) {
    usleep(300000);
    return write_all(fd, "late") ? 0 : 1;
  });
  struct itimerval timer{};
  // A one-shot timer: it_interval is zero, so the alarm fires once, 50 ms in, while the child
  // still sleeps before writing.
  timer.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  std::string got;
  EXPECT_EQ(child.read_call(got, 4096), 4);
  EXPECT_EQ(got, "late");
  sigaction(SIGALRM, &old, nullptr);
}

TEST(DownloadReader, FailedReadEndsTheStream) {
  writer_child child([](int) { return 0; });
  close(child.state.fd);
  // The pipe is replaced by a directory descriptor, so the next read fails with EISDIR.
  child.state.fd = open(host_path("/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read: EISDIR
  ASSERT_GT(child.state.fd, 0);
  std::string got;
  EXPECT_EQ(child.read_call(got, 4096), MHD_CONTENT_READER_END_OF_STREAM);
  EXPECT_EQ(child.state.fd, 0);
  EXPECT_EQ(child.state.fd_closed, 1);
}

// A zero-length buffer ends the stream and closes the pipe even though the child has data waiting.
TEST(DownloadReader, ZeroSizedBufferEndsTheStream) {
  writer_child child([](int fd) { return write_all(fd, "data") ? 0 : 1; });
  char buf[1];
  EXPECT_EQ(download_reader_callback(&child.state, 0, buf, 0), MHD_CONTENT_READER_END_OF_STREAM);
  EXPECT_EQ(child.state.fd, 0);
  EXPECT_EQ(child.state.fd_closed, 1);
}

}  // namespace
