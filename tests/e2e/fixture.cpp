/*
 * Implements the end-to-end fixture. SetUp gives each test its own root and free port, and start()
 * spawns the daemon and polls until it has logged its start and accepts on the loopback. TearDown
 * stops the daemon and removes the root unless the test failed. Requests go through libcurl, whose
 * callbacks fill an http_reply. The log and file helpers read paths under the root through host().
 * They re-read the log file in full on every call, so callers poll them to see new lines.
 */
#include "fixture.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A logical path; reads go through host(), so it resolves under the test root.
constexpr const char kLogFile[] = "/var/log/korvanix/selvaport2.log";

// libcurl aborts the transfer if a write callback returns anything but size*count.
size_t collect_body(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line, status line included, with the CRLF still attached.
size_t collect_header(char *data, size_t size, size_t count, void *user) {
  auto *reply = static_cast<http_reply *>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts a fresh list, so the reply keeps only the headers of the last response.
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a new status line (e.g. after 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

// Tracks how much of req->body has been handed to libcurl across read callbacks.
struct body_reader {
  const http_request *req;
  size_t offset = 0;
};

size_t read_body(char *buffer, size_t size, size_t count, void *user) {
  auto *reader = static_cast<body_reader *>(user);
  const size_t room = size * count;
  // A body_source takes over completely; offset is then unused.
  if (reader->req->body_source) return reader->req->body_source(buffer, room);
  // Once offset reaches body.size(), n is 0, which tells libcurl the upload is finished.
  const size_t n = std::min(room, reader->req->body.size() - reader->offset);
  memcpy(buffer, reader->req->body.data() + reader->offset, n);
  reader->offset += n;
  return n;
}

// True when `line` starts as the daemon starts a line.
bool has_log_prefix(const std::string &line) {
  static const std::regex time_part(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| )");
  // The client text may itself hold " | ": the thread id and function name follow it.
  static const std::regex ids_part(R"( \| \d+ \| \w+: )");
  // The date-time matched above is 23 characters plus the 3 of " | ", 26 in all.
  constexpr size_t kTimePart = 26;
  // regex_match over exactly the first 26 characters pins the time to the line start. The ids part
  // is searched anywhere after it because client text of any length comes first.
  return line.size() > kTimePart && std::regex_match(line.begin(), line.begin() + kTimePart, time_part) &&
         std::regex_search(line.begin() + kTimePart, line.end(), ids_part);
}

}  // namespace

std::string http_reply::header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

void daemon_test::SetUp() {
  root_ = make_test_root("selvaport-e2e");
  // An empty root means creating it failed; the message reports strerror(errno).
  ASSERT_FALSE(root_.empty()) << strerror(errno);
  port_ = free_port();
}

void daemon_test::TearDown() {
  stop();
  // On failure the root is kept and printed so its log and output files can be inspected.
  if (!HasFailure()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  } else {
    std::cerr << "test root kept: " << root_ << "\n";
  }
}

void daemon_test::start(std::vector<std::string> args, bool add_port, size_t daemons) {
  if (add_port) {
    args.push_back("-p");
    args.push_back(std::to_string(port_));
  }
  pid_ = spawn_test_daemon(root_, args, open_files_);
  ASSERT_GT(pid_, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Counts start lines in the whole log, so with several daemons it waits until daemons lines
  // exist.
  const auto started = [this] {
    size_t count = 0;
    for (const std::string &line : log_lines())
      if (line.find("daemon started on") != std::string::npos) ++count;
    return count;
  };
  // Loops until both hold: enough start lines are logged and a connect to the port succeeds.
  while (started() < daemons || !loopback_accepts(port_)) {
    int status = 0;
    // If the daemon has already exited, it is reaped here and pid_ cleared, so stop() has nothing
    // left to stop.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      FAIL() << "daemon exited at start; stdout: " << daemon_stdout() << " stderr: " << daemon_stderr();
    }
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "daemon does not accept on " << port_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

process_result daemon_test::run_to_exit(const std::vector<std::string> &args,
                                        std::chrono::seconds timeout) {
  // Fresh output files so the result holds this run's output only.
  for (const char *name : {"/daemon.stdout", "/daemon.stderr"}) unlink((root_ + name).c_str());
  const pid_t pid = spawn_test_daemon(root_, args, open_files_);
  process_result result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // exit_status stays -1 when the process ended by a signal, including the timeout kill below.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // After the timeout the process is killed and waited for, so no zombie is left.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.out = daemon_stdout();
  result.err = daemon_stderr();
  return result;
}

void daemon_test::stop() {
  stop_process(pid_);
  pid_ = 0;
}

http_reply daemon_test::request(const http_request &req) {
  http_reply reply;
  CURL *curl = curl_easy_init();
  const std::string url = std::string(req.tls ? "https://" : "http://") + req.host + ":" +
                          std::to_string(port_) + req.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops libcurl using signals for timeouts, since tests call request from several threads at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // Sends the target unchanged rather than letting libcurl squash dot segments.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (req.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (req.tls_versions != 0) curl_easy_setopt(curl, CURLOPT_SSLVERSION, req.tls_versions);
    if (!req.tls_ciphers.empty()) curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, req.tls_ciphers.c_str());
  }
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  body_reader reader{&req};
  // A body in `body` is sent with its known size. A body_source has no size set, so its length is
  // unknown in advance.
  if (req.send_body || req.body_source) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    if (!req.body_source)
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // HEAD needs NOBODY so libcurl does not wait for a body; any other method is sent by name.
  if (req.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  struct curl_slist *headers = nullptr;
  // An empty Expect: header stops libcurl from sending Expect: 100-continue on uploads.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto &h : req.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
    if (detail[0] != '\0') reply.error += std::string(": ") + detail;
    // The status is read on failure too: it holds the code of any response line received before
    // the error, and otherwise stays 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  // The header list must outlive curl_easy_perform, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

http_reply daemon_test::get(const std::string &target) {
  http_request req;
  req.target = target;
  return request(req);
}

std::vector<std::string> daemon_test::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(slurp(host(kLogFile)));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> daemon_test::log_messages(const std::string &func) const {
  std::vector<std::string> messages;
  // Only the first occurrence counts. For example, sp_zfs_child_wait matches " |
  // sp_zfs_child_wait: " and keeps what follows it.
  const std::string marker = " | " + func + ": ";
  for (const std::string &line : log_lines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

std::vector<std::string> daemon_test::lines_without_prefix() const {
  std::vector<std::string> lines;
  for (const std::string &line : log_lines())
    if (!has_log_prefix(line)) lines.push_back(line);
  return lines;
}

bool daemon_test::log_has(const std::string &needle) const {
  // Searches the raw file, so a needle may include a line end, as the early-ending download test's
  // needle does.
  return slurp(host(kLogFile)).find(needle) != std::string::npos;
}

bool daemon_test::wait_for_log(const std::string &needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!log_has(needle)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool daemon_test::make_certificate() const {
  // Paths are single-quoted for the shell; each call writes a fresh key and certificate valid for
  // two days.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + host("/key.pem") +
                              "' -out '" + host("/cert.pem") +
                              "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

void daemon_test::write_file(const std::string &logical, const std::string &content) const {
  // Parent directories are created first, so any logical path can be written.
  fs::create_directories(fs::path(host(logical)).parent_path());
  std::ofstream out(host(logical), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string daemon_test::read_file(const std::string &logical) const { return slurp(host(logical)); }

bool daemon_test::exists(const std::string &logical) const {
  // lstat does not follow links, so a dangling symlink still counts as existing.
  struct stat st{};
  return lstat(host(logical).c_str(), &st) == 0;
}

void daemon_test::make_dirs(const std::string &logical) const { fs::create_directories(host(logical)); }

void daemon_test::zfs_ctl(const std::string &name, const std::string &content) const {
  write_file("/zfs/ctl/" + name, content);
}

call_log daemon_test::zfs_calls() const { return parse_call_log(read_file("/zfs/calls")); }

call_log daemon_test::zfs_calls(const std::string &sub) const {
  call_log calls;
  // Empty calls are skipped before call[0] is read.
  for (const auto &call : zfs_calls())
    if (!call.empty() && call[0] == sub) calls.push_back(call);
  return calls;
}

call_log daemon_test::ingest_calls() const { return parse_call_log(read_file("/ingest/calls")); }

std::string daemon_test::daemon_stdout() const { return slurp(root_ + "/daemon.stdout"); }

std::string daemon_test::daemon_stderr() const { return slurp(root_ + "/daemon.stderr"); }
