// The end-to-end fixture: a fresh root and loopback port per test, the
// test-build daemon started on them, and a libcurl client.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_process.hpp"

struct http_reply {
  long status = 0;  // 0 when the transfer failed
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string error;  // libcurl's text when the transfer failed, then its detail if any

  // The value of the first header of this name (any case), or "".
  std::string header(const std::string &name) const;
};

struct http_request {
  std::string method = "GET";
  std::string target = "/check";  // path and query
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;  // a POST body (possibly empty)
  std::string host = "127.0.0.1";  // or "[::1]"
  bool tls = false;
  // libcurl's CURLOPT_SSLVERSION (a lowest version ORed with a highest), 0 for its default.
  long tls_versions = 0;
  // libcurl's CURLOPT_SSL_CIPHER_LIST, empty for its default.
  std::string tls_ciphers;
  long timeout_seconds = 60;
  // When set, the body comes from this source instead of `body`: it fills
  // the buffer and returns the count, 0 at the end.
  std::function<size_t(char *, size_t)> body_source;
};

struct process_result {
  int exit_status = -1;  // -1 unless the process exited
  std::string out;
  std::string err;
};

class daemon_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the daemon with `args` (plus "-p <port>" unless `add_port` is
  // false) and waits until it accepts on the loopback and has logged the
  // start of `daemons` daemons (they start one after the other).
  void start(std::vector<std::string> args = {"-b", "127.0.0.1"}, bool add_port = true,
             size_t daemons = 1);
  // Runs the daemon with `args` and waits (at most `timeout`) for its exit.
  process_result run_to_exit(const std::vector<std::string> &args,
                             std::chrono::seconds timeout = std::chrono::seconds(10));
  // Stops the daemon: SIGTERM, then SIGKILL, and reaps it.
  void stop();

  http_reply request(const http_request &req);
  http_reply get(const std::string &target);

  // The log file's lines (without their line ends); empty when there is none.
  std::vector<std::string> log_lines() const;
  // The log lines written under `func`, with their prefix removed.
  std::vector<std::string> log_messages(const std::string &func) const;
  // The log lines that do not start the way the daemon starts a line: date
  // and time, client text, thread id and function name.
  std::vector<std::string> lines_without_prefix() const;
  // Waits until a log line contains `needle`; false after `timeout`.
  bool wait_for_log(const std::string &needle,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True when a log line contains `needle`.
  bool log_has(const std::string &needle) const;

  // A path below the test root for the logical path `logical`.
  std::string host(const std::string &logical) const { return root_ + logical; }
  void write_file(const std::string &logical, const std::string &content) const;
  std::string read_file(const std::string &logical) const;
  bool exists(const std::string &logical) const;
  void make_dirs(const std::string &logical) const;
  // A new self-signed certificate and its key, as host paths of /cert.pem
  // and /key.pem; false when openssl fails.
  bool make_certificate() const;
  // Sets a control file of the zfs double (see tests/doubles/zfs).
  void zfs_ctl(const std::string &name, const std::string &content) const;
  call_log zfs_calls() const;
  // The zfs calls whose sub-command (first argument) is `sub`.
  call_log zfs_calls(const std::string &sub) const;
  call_log ingest_calls() const;

  std::string daemon_stdout() const;
  std::string daemon_stderr() const;

  std::string root_;
  int port_ = 0;
  pid_t pid_ = 0;
  // The daemon's soft limit on open files at start; unset: the test process's.
  std::optional<rlim_t> open_files_;
};
