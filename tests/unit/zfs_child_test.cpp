// The server's side of a zfs child: its error output, its descriptors and
// its end, with real pipes and child processes.
#include "zfs_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "names_fixture.hpp"

namespace {

// Fixture giving each test a fresh conn_state and an error pipe; give_error_pipe moves the read
// end into the record and marks it -1 here, so TearDown and close_fds never close the same
// descriptor twice.
class zfs_child_test : public names_fixture {
 protected:
  void SetUp() override {
    names_fixture::SetUp();
    // O_CLOEXEC keeps both ends out of any program that a test's child later execs.
    ASSERT_EQ(pipe2(err_, O_CLOEXEC), 0);
    state_.client_info = "10.0.0.1:1234";
  }
  void TearDown() override {
    // Ends already handed over or closed are set to -1 and skipped; descriptor 0 is skipped as
    // well.
    for (int fd : err_)
      if (fd > 0) close(fd);
    names_fixture::TearDown();
  }
  // Hands the read end of the error pipe to the record.
  void give_error_pipe() {
    state_.stderr_fd = err_[0];
    err_[0] = -1;
  }
  // A short write would leave the test reading less than it put, so the full count is asserted.
  void put(const std::string &text) {
    ASSERT_EQ(::write(err_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // F_GETFD fails on a descriptor that is not open, so -1 means closed.
  static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

  conn_state state_;
  int err_[2] = {-1, -1};
};

// A child that ends as `how` says: "exit N", or "signal N".
pid_t child_that_ends(const std::string &how) {
  // The parent gets the pid (or -1 if fork failed) and returns at once; only the child parses
  // `how`.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int value = 0;
  if (sscanf(how.c_str(), "exit %d", &value) == 1) _exit(value);
  if (sscanf(how.c_str(), "signal %d", &value) == 1) {
    // The handler is reset and the signal unblocked so that raise really ends the child by that
    // signal, whatever the test process had set.
    signal(value, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, value);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(value);
  }
  // Reached when `how` matches neither form, or when the raised signal did not end the child.
  _exit(99);
}

}  // namespace

// On an empty pipe the read returns at once, because the descriptor is set non-blocking. Once the
// writer has closed, close_fds finds no text and logs no line, unlike the direct call in the next
// test.
TEST_F(zfs_child_test, ErrorOutputWithNothingWrittenLogsNothingAndDoesNotBlock) {
  give_error_pipe();
  get_zfs_error_output(&state_);
  EXPECT_TRUE(log_messages().empty());
  EXPECT_NE(fcntl(state_.stderr_fd, F_GETFL) & O_NONBLOCK, 0) << "the flag stays on";

  // The child ends without a word.
  close(err_[1]);
  err_[1] = -1;
  const int fd = state_.stderr_fd;
  close_fds(&state_);
  EXPECT_TRUE(log_messages().empty()) << "no \"zfs stderr\" line for a silent child";
  EXPECT_EQ(state_.stderr_fd, 0);
  EXPECT_FALSE(is_open(fd));
}

// A direct call on a pipe at end of input still logs a line, with empty quotes, tagged with the
// record's client_info.
TEST_F(zfs_child_test, ErrorOutputOfAClosedPipeIsAnEmptyText) {
  give_error_pipe();
  close(err_[1]);
  err_[1] = -1;
  get_zfs_error_output(&state_);
  EXPECT_EQ(log_messages("get_zfs_error_output"), std::vector<std::string>{"zfs stderr: ''"});
  EXPECT_EQ(log_clients(), std::vector<std::string>{"10.0.0.1:1234"});
}

// 600 bytes are waiting: the first call takes 512 and ends the text at index 512, the second takes
// the other 88 and must not keep old 'a' bytes past them, and the third finds nothing and logs
// nothing.
TEST_F(zfs_child_test, ErrorOutputIsReadAtMost512BytesAtATime) {
  give_error_pipe();
  put(std::string(512, 'a') + std::string(88, 'b'));
  get_zfs_error_output(&state_);
  EXPECT_EQ(state_.zfs_stderr[512], '\0');
  get_zfs_error_output(&state_);
  EXPECT_EQ(strlen(state_.zfs_stderr), 88u) << "the second read left old bytes behind";
  get_zfs_error_output(&state_);  // nothing left: no line
  EXPECT_EQ(log_messages("get_zfs_error_output"),
            (std::vector<std::string>{"zfs stderr: '" + std::string(512, 'a') + "'",
                                      "zfs stderr: '" + std::string(88, 'b') + "'"}));
}

// stderr_fd starts at 0, which counts as no descriptor, so nothing is read.
TEST_F(zfs_child_test, NoErrorDescriptorMeansNoRead) {
  get_zfs_error_output(&state_);
  EXPECT_TRUE(log_messages().empty());
}

// close_fds logs the pending error output once, closes both descriptors, zeroes them and sets
// fd_closed; a second call changes and logs nothing.
TEST_F(zfs_child_test, CloseFdsClosesOnceAndCanBeCalledAgain) {
  int data[2];
  ASSERT_EQ(pipe2(data, O_CLOEXEC), 0);
  state_.fd = data[1];
  give_error_pipe();
  put("last words");
  close(err_[1]);
  err_[1] = -1;
  const int err_fd = state_.stderr_fd;

  close_fds(&state_);
  EXPECT_EQ(state_.fd, 0);
  EXPECT_EQ(state_.stderr_fd, 0);
  EXPECT_EQ(state_.fd_closed, 1);
  EXPECT_FALSE(is_open(data[1]));
  EXPECT_FALSE(is_open(err_fd));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"get_zfs_error_output: zfs stderr: 'last words'"});

  close_fds(&state_);
  EXPECT_EQ(state_.fd_closed, 1);
  EXPECT_EQ(log_messages().size(), 1u) << "the second call logged";
  close(data[0]);
}

// The 200512 bytes are far more than a pipe buffer holds, so the child blocks until the server
// drains the pipe; if the server closed the read end instead, the child would die by SIGPIPE
// rather than exit 3.
TEST_F(zfs_child_test, CloseFdsReadsErrorOutputWrittenAfterTheEndOfInput) {
  // A child that speaks only once its input has ended, and says more than
  // the pipe holds: the first 512 bytes are logged, the rest is read and
  // dropped, and the child ends by its own exit, not by SIGPIPE.
  const std::string first = std::string(500, 'a') + std::string(12, 'b');
  const std::string all = first + std::string(200000, 'c');
  for (const bool looked_before : {false, true}) {
    std::filesystem::remove(host_path(kLogFile));
    int data[2], err[2];
    ASSERT_EQ(pipe2(data, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // Default SIGPIPE in the child, so a closed read end would show in the wait status.
      signal(SIGPIPE, SIG_DFL);
      close(data[1]);
      close(err[0]);
      char c;
      // Reads until end of input, which comes only when close_fds closes data[1].
      while (read(data[0], &c, 1) > 0) {
      }
      usleep(300 * 1000);  // well after the server's close of our input
      for (size_t done = 0; done < all.size();) {
        const ssize_t n = ::write(err[1], all.data() + done, all.size() - done);
        // Exit 99 marks a failed write, which the status check below catches.
        if (n <= 0) _exit(99);
        done += static_cast<size_t>(n);
      }
      _exit(3);
    }
    ASSERT_GT(pid, 0);
    // The parent drops the child's ends; otherwise neither pipe would ever reach end of input.
    close(data[0]);
    close(err[1]);
    state_.fd = data[1];
    state_.stderr_fd = err[0];
    // state_ is reused across both passes, so fd_closed is reset each time.
    state_.fd_closed = 0;
    state_.child_pid = pid;
    // A broken pipe during the body looks once and leaves the pipe non-blocking.
    if (looked_before) get_zfs_error_output(&state_);

    close_fds(&state_);
    EXPECT_EQ(state_.stderr_fd, 0) << looked_before;
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"get_zfs_error_output: zfs stderr: '" + first + "'"})
        << looked_before;
    // 200 with exit status 3 shows the child wrote everything and ended on its own.
    EXPECT_EQ(sp_zfs_child_wait(&state_), 200) << looked_before;
    EXPECT_TRUE(WIFEXITED(state_.child_status) && WEXITSTATUS(state_.child_status) == 3)
        << looked_before << ": status " << state_.child_status;
  }
}

TEST_F(zfs_child_test, FailedCloseForgetsTheDescriptorButNotTheFailure) {
  // close(-5) fails: the failure is logged and the descriptor zeroed, but fd_closed stays 0; the
  // second call, meeting fd 0, only sets fd_closed to 1 and logs nothing.
  state_.fd = -5;  // what a failed open of the staging file leaves
  close_fds(&state_);
  EXPECT_EQ(log_messages("close_fds"),
            std::vector<std::string>{"Error closing main pipe: Bad file descriptor"});
  EXPECT_EQ(state_.fd, 0);
  EXPECT_EQ(state_.fd_closed, 0);

  close_fds(&state_);
  EXPECT_EQ(state_.fd_closed, 1);
  EXPECT_EQ(log_messages().size(), 1u);
}

TEST_F(zfs_child_test, WaitTurnsTheChildsEndIntoAStatus) {
  struct wait_case {
    const char *how;
    int result;
    const char *line;  // with %d for the pid (and the signal), or null
  };
  // Both exit codes give 200 and no line; each signal gives 400, and for signal 13 the line omits
  // the signal.
  const wait_case cases[] = {
      {"exit 0", 200, nullptr},
      {"exit 1", 200, nullptr},
      {"signal 9", 400, "PID %d exited abnormally due to signal 9"},
      {"signal 15", 400, "PID %d exited abnormally due to signal 15"},
      {"signal 13", 400, "PID %d exited abnormally"},
  };
  for (const wait_case &c : cases) {
    // A fresh log per case, so log_messages sees only this case's lines.
    std::filesystem::remove(host_path(kLogFile));
    conn_state state;
    state.child_pid = child_that_ends(c.how);
    const pid_t pid = state.child_pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sp_zfs_child_wait(&state), c.result) << c.how;
    std::vector<std::string> expected;
    if (c.line) {
      char line[128];
      // The pid is known only after fork, so the expected line is built here.
      snprintf(line, sizeof line, c.line, pid);
      expected.push_back(line);
    }
    EXPECT_EQ(log_messages("sp_zfs_child_wait"), expected) << c.how;
    // -1 from WNOHANG means the child is already reaped.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.how << ": child not reaped";
    // Cleared once reaped: a second wait can never meet a reused id.
    EXPECT_EQ(state.child_pid, 0) << c.how;
    EXPECT_EQ(sp_zfs_child_wait(&state), 200) << c.how;
  }
}

// The error output is read during the wait, while the pipe is still open, so a failing child's
// message reaches the log.
TEST_F(zfs_child_test, NonZeroExitLogsPendingErrorOutputWhileThePipeIsOpen) {
  give_error_pipe();
  put("cannot receive");
  state_.child_pid = child_that_ends("exit 1");
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);
  EXPECT_EQ(log_messages("get_zfs_error_output"),
            std::vector<std::string>{"zfs stderr: 'cannot receive'"});
}

// With child_pid 0 the wait must return without reaping anything; `other` lives until hold[1] is
// closed, then reads end of input and exits 0.
TEST_F(zfs_child_test, WaitWithoutAChildReturnsAtOnceWhileOthersRun) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t other = fork();
  if (other == 0) {
    char c;
    close(hold[1]);
    _exit(read(hold[0], &c, 1) == 0 ? 0 : 1);  // ends when the pipe closes
  }
  close(hold[0]);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other child was reaped";
  close(hold[1]);
  EXPECT_EQ(waitpid(other, nullptr, 0), other);
}

// SIGPIPE is blocked in the parent only while the child starts; recv.sigblk records the mask the
// child ran with, and all zeros means nothing inherited stayed blocked.
TEST_F(zfs_child_test, ChildStartsWithAnEmptySignalMaskAndItsOwnArguments) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  const bool started = start_zfs_child(&state_, {"/sbin/zfs", "recv", "-F", "-s", "tank/a b"},
                                       child_data_end::stdin_end, "setup", "fork failed");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  EXPECT_GT(state_.child_pid, 0);
  EXPECT_GT(state_.fd, 0);
  EXPECT_GT(state_.stderr_fd, 0);
  // Writing, then closing through close_fds, gives the child its input and then its end of input.
  EXPECT_EQ(::write(state_.fd, "stream", 6), 6);
  close_fds(&state_);
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);

  EXPECT_EQ(slurp(root_ + "/zfs/recv.sigblk"), "0000000000000000\n");
  EXPECT_EQ(slurp(root_ + "/zfs/recv.data"), "stream");
  EXPECT_EQ(zfs_calls(), (std::vector<std::vector<std::string>>{{"recv", "-F", "-s", "tank/a b"}}));
}

// With stdout_end, state_.fd reads the child's output; the loop reads to end of input and keeps
// one byte free for the terminator.
TEST_F(zfs_child_test, ChildOutputEndCarriesTheStream) {
  write_file("/zfs/ctl/send.data", "snapshot bytes");
  ASSERT_TRUE(start_zfs_child(&state_, {"/sbin/zfs", "send", "tank/x@1"},
                              child_data_end::stdout_end, "setup", "fork failed"));
  char buffer[64] = {};
  size_t got = 0;
  for (ssize_t n; (n = read(state_.fd, buffer + got, sizeof buffer - 1 - got)) > 0;)
    got += static_cast<size_t>(n);
  EXPECT_STREQ(buffer, "snapshot bytes");
  close_fds(&state_);
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);
}

// With the program removed the exec fails and the child writes its reason to stderr; the log shows
// the newline escaped as \x0a.
TEST_F(zfs_child_test, ProgramThatCannotRunEndsTheChildWithItsReason) {
  std::filesystem::remove(host_path(kZfsProgram));
  ASSERT_TRUE(start_zfs_child(&state_, {"/sbin/zfs", "recv", "-F", "-s", "tank/x"},
                              child_data_end::stdin_end, "setup", "fork failed"));
  // Reaped first, so its message is in the pipe when the wait reads it.
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);
  EXPECT_EQ(log_messages("get_zfs_error_output"),
            std::vector<std::string>{"zfs stderr: 'zfs: cannot execute the zfs program\\x0a'"});
  close_fds(&state_);
}

TEST_F(zfs_child_test, FailedWaitIsABadRequestWithoutALine) {
  // waitpid fails on a process that is not our child, giving 400 with no log line.
  state_.child_pid = getpid();  // not a child of ours
  EXPECT_EQ(sp_zfs_child_wait(&state_), 400);
  EXPECT_TRUE(log_messages().empty());
}

// Without SA_RESTART the SIGUSR1 sent after 50 ms breaks off waitpid while the child still sleeps
// 400 ms; the wait must retry and still reap it.
TEST_F(zfs_child_test, WaitCutShortByASignalIsTakenUpAgain) {
  struct sigaction action{}, old{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal interrupts waitpid
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  state_.child_pid = fork();
  if (state_.child_pid == 0) {
    usleep(400 * 1000);
    _exit(0);
  }
  const pthread_t waiter = pthread_self();
  std::thread interrupter([waiter] {
    usleep(50 * 1000);
    pthread_kill(waiter, SIGUSR1);
  });
  const pid_t pid = state_.child_pid;
  EXPECT_EQ(sp_zfs_child_wait(&state_), 200);
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  // ECHILD here proves the interrupted wait went on to reap the child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
  EXPECT_TRUE(WIFEXITED(state_.child_status));
}
