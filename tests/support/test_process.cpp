/*
 * Builds and runs the environment for tests that drive the daemon as a separate process.
 * make_test_root makes a private temporary root with the standard directories and copies of the
 * zfs and ingest doubles. spawn_test_daemon then starts the daemon with that root in its
 * environment and the root's sbin first on PATH, so the root must exist before the spawn. The
 * loopback helpers find a port and poll until the daemon accepts on it, and stop_process ends and
 * reaps the daemon. slurp, parse_call_log and children_of read back what the doubles recorded and
 * which processes the daemon still has.
 */
#include "test_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Where the ingest double is placed inside a test root; it is appended to the root path, never
// used alone.
constexpr const char kIngestScript[] =
    "/usr/share/nginx/www/korvanix/flask/orvel/ingestion/ingestor.py";

// Creates missing parent directories, overwrites an earlier copy and sets mode 0755 so the daemon
// can execute the double.
void install_copy(const std::string &from, const std::string &to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Port and address are converted to network byte order as sockaddr_in requires.
sockaddr_in loopback4(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

void make_root_dirs(const std::string &root) {
  for (const char *dir : {"/var/log/korvanix", "/etc/korvanix", "/tank/quellmarsh", "/zfs/ctl"})
    fs::create_directories(root + dir);
}

void install_zfs_double(const std::string &root) {
  install_copy(std::string(SELVAPORT_DOUBLES_DIR) + "/zfs", root + "/sbin/zfs");
}

void install_ingest_double(const std::string &root) {
  install_copy(std::string(SELVAPORT_DOUBLES_DIR) + "/ingestor.py", root + kIngestScript);
}

std::string make_test_root(const std::string &prefix) {
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer from data().
  if (mkdtemp(pattern.data()) == nullptr) return "";
  // Widens mkdtemp's 0700 to 0755.
  chmod(pattern.c_str(), 0755);
  make_root_dirs(pattern);
  install_zfs_double(pattern);
  install_ingest_double(pattern);
  return pattern;
}

// Binding port 0 lets the kernel choose a free port; getsockname reads it back and the socket is
// closed again, freeing it for the daemon.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback4(0);
  bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

int connect_loopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const sockaddr_in addr = loopback4(port);
  if (connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int listen_loopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const sockaddr_in addr = loopback4(port);
  if (bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// IPv4 is tried first, then ::1, so a daemon bound to either loopback address counts as up.
bool loopback_accepts(int port) {
  if (const int s4 = connect_loopback(port); s4 >= 0) {
    close(s4);
    return true;
  }
  const int s6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s6 < 0) return false;
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<uint16_t>(port));
  addr6.sin6_addr = in6addr_loopback;
  const bool ok = connect(s6, reinterpret_cast<sockaddr *>(&addr6), sizeof addr6) == 0;
  close(s6);
  return ok;
}

// Polls every 10 ms; after the deadline passes, the next failed check returns false.
bool wait_until_accepts(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!loopback_accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t spawn_test_daemon(const std::string &root, const std::vector<std::string> &args,
                        std::optional<rlim_t> open_files) {
  // The argument vector is built before fork; cargv points into argv's strings, which stay alive
  // until execv copies them.
  std::vector<std::string> argv = {SELVAPORT_TEST_DAEMON};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string out = root + "/daemon.stdout";
  const std::string err = root + "/daemon.stderr";
  const char *old_path = getenv("PATH");
  const std::string path = root + "/sbin:" + (old_path ? old_path : "/usr/bin:/bin");
  const pid_t pid = fork();
  if (pid == 0) {
    // Appending keeps the output of earlier daemons in the same root.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("SELVAPORT_TEST_ROOT", root.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    // Only the soft limit changes; the hard limit read by getrlimit is kept. A failure exits 126,
    // kept apart from 127 for a failed exec.
    if (open_files) {
      struct rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = *open_files;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

// Polls with WNOHANG every 10 ms until `grace` ends, then sends SIGKILL and waits without a
// timeout, so the pid is always reaped.
void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each record ends with byte 0x1e and a newline, and its fields are split on byte 0x1f. For
// example "a\x1fb\x1e\nc\x1e\n" gives {{"a","b"},{"c"}}, and an empty record gives an empty
// vector.
call_log parse_call_log(const std::string &text) {
  call_log calls;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\x1e\n", start);
    // A last record without its terminator runs to the end of the text; start then passes the end
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string record = text.substr(start, end - start);
    std::vector<std::string> args;
    if (!record.empty()) {
      size_t field = 0;
      for (;;) {
        const size_t sep = record.find('\x1f', field);
        args.push_back(record.substr(field, sep - field));
        if (sep == std::string::npos) break;
        field = sep + 1;
      }
    }
    calls.push_back(args);
    start = end + 2;
  }
  return calls;
}

// Reads the parent pid of every numeric /proc entry and keeps those whose parent matches.
std::vector<proc_entry> children_of(pid_t parent) {
  std::vector<proc_entry> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const struct dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // Plain read(): a process may be gone by now, and that is no error here.
    const int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024] = {};
    // The buffer is zeroed and at most 1023 bytes are read, so the text stays NUL-terminated for
    // strrchr and sscanf.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    // Parsing starts after the last ')' because the command name in parentheses may itself contain
    // spaces or ')'.
    const char *close_paren = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (close_paren != nullptr && sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == parent)
      children.push_back({static_cast<pid_t>(atol(entry->d_name)), state});
  }
  closedir(proc);
  return children;
}
