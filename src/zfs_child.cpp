#include "zfs_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.hpp"
#include "paths.hpp"

namespace {

constexpr const char kErrorOutputFunc[] = "get_zfs_error_output";
constexpr const char kErrorOutputLine[] = "zfs stderr: '%s'";
constexpr const char kErrorOutputReadFailed[] = "Failed to read zfs stderr: %s";
constexpr size_t kDropBufferSize = 4096;
constexpr const char kExecFailed[] = "zfs: cannot execute the zfs program\n";
constexpr int kExecFailedStatus = 127;

void close_if_open(int &fd) {
  if (fd > 0) close(fd);
  fd = 0;
}

// Runs in the child between fork and execv: async-signal-safe calls only.
[[noreturn]] void exec_child(const char *program, char *const argv[], int data_fd, int data_target,
                             int stderr_fd) {
  close(1);
  close(0);
  close(2);
  dup2(data_fd, data_target);
  dup2(stderr_fd, 2);
  // Connection threads block SIGPIPE; a zfs process must not inherit that.
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execv(program, argv);
  ssize_t ignored = write(2, kExecFailed, sizeof kExecFailed - 1);
  (void)ignored;
  _exit(kExecFailedStatus);
}

// Reads the child's error output to its end, which comes when the child has
// exited: a child that writes only after the end of its input (zfs judges
// a stream once it has read all of it) still finds a reader instead of
// dying of SIGPIPE. The first kZfsStderrSize bytes are kept and logged when
// there are any; the rest is read and dropped.
void read_error_output_to_end(conn_state *state) {
  const char *client = state->client_info.c_str();
  const int fd = state->stderr_fd;
  memset(state->zfs_stderr, 0, kZfsStderrSize);
  size_t kept = 0;
  char dropped[kDropBufferSize];
  int error = 0;
  for (;;) {
    const bool keeping = kept < kZfsStderrSize;
    char *into = keeping ? state->zfs_stderr + kept : dropped;
    const size_t room = keeping ? kZfsStderrSize - kept : sizeof dropped;
    const ssize_t n = read(fd, into, room);
    if (n == 0) break;
    if (n > 0) {
      if (keeping) kept += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // An earlier look at the output may have left the pipe non-blocking.
    if (errno == EAGAIN) {
      struct pollfd readable = {fd, POLLIN, 0};
      if (poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    error = errno;
    break;
  }
  if (kept > 0) log_msg(kErrorOutputFunc, client, 0, kErrorOutputLine, state->zfs_stderr);
  if (error != 0)
    log_msg(kErrorOutputFunc, client, 0, kErrorOutputReadFailed, errno_text(error));
}

}  // namespace

bool start_zfs_child(conn_state *state, const std::vector<std::string> &argv, child_data_end end,
                     const char *func, const char *fork_error) {
  const char *client = state->client_info.c_str();
  const std::string program = host_path(kZfsProgram);
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  if (pipe2(state->data_pipe, O_CLOEXEC) != 0) {
    state->data_pipe[0] = state->data_pipe[1] = 0;
    log_msg(func, client, 0, "Error creating pipes");
    return false;
  }
  if (pipe2(state->stderr_pipe, O_CLOEXEC) != 0) {
    state->stderr_pipe[0] = state->stderr_pipe[1] = 0;
    close_if_open(state->data_pipe[0]);
    close_if_open(state->data_pipe[1]);
    log_msg(func, client, 0, "Error creating pipes");
    return false;
  }

  const bool to_stdin = end == child_data_end::stdin_end;
  const int child_data = to_stdin ? state->data_pipe[0] : state->data_pipe[1];
  const pid_t pid = fork();
  if (pid < 0) {
    for (int *fd : {&state->data_pipe[0], &state->data_pipe[1], &state->stderr_pipe[0],
                    &state->stderr_pipe[1]})
      close_if_open(*fd);
    log_msg(func, client, 0, "%s", fork_error);
    return false;
  }
  if (pid == 0) exec_child(program.c_str(), args.data(), child_data, to_stdin ? 0 : 1, state->stderr_pipe[1]);

  state->child_pid = pid;
  close(child_data);
  close(state->stderr_pipe[1]);
  state->fd = to_stdin ? state->data_pipe[1] : state->data_pipe[0];
  state->stderr_fd = state->stderr_pipe[0];
  return true;
}

void get_zfs_error_output(conn_state *state) {
  if (state->stderr_fd == 0) return;
  const char *client = state->client_info.c_str();
  const int flags = fcntl(state->stderr_fd, F_GETFL);
  if ((flags & O_NONBLOCK) == 0 && fcntl(state->stderr_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    log_msg(kErrorOutputFunc, client, 0, "Failed to set nonblocking flag: %s", errno_text(errno));
    return;
  }
  memset(state->zfs_stderr, 0, kZfsStderrSize);
  const ssize_t n = read(state->stderr_fd, state->zfs_stderr, kZfsStderrSize);
  if (n < 0) {
    if (errno == EAGAIN) return;
    log_msg(kErrorOutputFunc, client, 0, kErrorOutputReadFailed, errno_text(errno));
    return;
  }
  log_msg(kErrorOutputFunc, client, 0, kErrorOutputLine, state->zfs_stderr);
}

void close_fds(conn_state *state) {
  constexpr const char kFunc[] = "close_fds";
  const char *client = state->client_info.c_str();
  if (state->fd != 0) {
    const int result = close(state->fd);
    const int error = errno;
    state->fd = 0;
    if (result == 0)
      state->fd_closed = 1;
    else
      log_msg(kFunc, client, 0, "Error closing main pipe: %s", errno_text(error));
  } else {
    state->fd_closed = 1;
  }
  if (state->stderr_fd != 0) {
    read_error_output_to_end(state);
    const int result = close(state->stderr_fd);
    const int error = errno;
    state->stderr_fd = 0;
    if (result != 0) log_msg(kFunc, client, 0, "Error closing stderr from zfs command: %s", errno_text(error));
  }
}

int sp_zfs_child_wait(conn_state *state) {
  constexpr const char kFunc[] = "sp_zfs_child_wait";
  if (state->child_pid == 0) return MHD_HTTP_OK;
  const char *client = state->client_info.c_str();
  const pid_t pid = state->child_pid;
  // A reaped child is never waited for again: its id may belong to another
  // process by now.
  state->child_pid = 0;
  // The id is already forgotten, so a wait cut short by a signal must be
  // taken up again or the child would never be reaped.
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid, &state->child_status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid) return MHD_HTTP_BAD_REQUEST;
  const int status = state->child_status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) get_zfs_error_output(state);
    return MHD_HTTP_OK;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE) {
    log_msg(kFunc, client, 0, "PID %d exited abnormally due to signal %d", pid, WTERMSIG(status));
    return MHD_HTTP_BAD_REQUEST;
  }
  log_msg(kFunc, client, 0, "PID %d exited abnormally", pid);
  return MHD_HTTP_BAD_REQUEST;
}
