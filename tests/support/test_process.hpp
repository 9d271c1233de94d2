// What the end-to-end tests, the unit tests and the benchmarks share to run
// the test-build daemon: a test root with the doubles, loopback sockets, the
// daemon process, and readers for the files the doubles write.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The argument vectors of the calls that a double recorded.
using call_log = std::vector<std::vector<std::string>>;

// Makes the directories every test root has (log, configuration, staging
// base, the zfs double's control directory) below `root`.
void make_root_dirs(const std::string &root);
// Installs the zfs double as <root>/sbin/zfs (what the daemon runs as zfs).
void install_zfs_double(const std::string &root);
// Installs the ingest double where the daemon runs the ingest script.
void install_ingest_double(const std::string &root);

// A new root below $TMPDIR (or /tmp) named "<prefix>-XXXXXX", mode 0755,
// with the standard directories and both doubles. "" (errno set) when the
// directory cannot be made.
std::string make_test_root(const std::string &prefix);

// A loopback port that nothing listened on a moment ago.
int free_port();
// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(int port);
// A socket listening on 127.0.0.1:`port` (close-on-exec), or -1.
int listen_loopback(int port);
// True when something accepts on the IPv4 or the IPv6 loopback address.
bool loopback_accepts(int port);
// Waits until `port` accepts; false after `timeout`.
bool wait_until_accepts(int port, std::chrono::milliseconds timeout);

// Forks the test daemon with `args`, SELVAPORT_TEST_ROOT set to `root`, the
// root's sbin first on PATH, stdin from /dev/null and its output appended to
// <root>/daemon.stdout and <root>/daemon.stderr. With `open_files` it starts
// with that soft limit on open files (the hard one inherited), as under a
// service manager. Returns its pid (-1 when fork fails).
pid_t spawn_test_daemon(const std::string &root, const std::vector<std::string> &args,
                        std::optional<rlim_t> open_files = std::nullopt);
// SIGTERM, then SIGKILL after `grace`; reaps the process.
void stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Reads a file whole; "" when it cannot be read.
std::string slurp(const std::string &path);

struct proc_entry {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat, 'Z' for a zombie
};

// The processes whose parent is `parent`, zombies included. Processes that
// end while the scan runs are passed over.
std::vector<proc_entry> children_of(pid_t parent);
// Splits a double's call log into the argument vectors of its calls.
call_log parse_call_log(const std::string &text);
