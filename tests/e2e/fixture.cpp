#include "fixture.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char kLogFile[] = "/var/log/korvanix/selvaport2.log";
constexpr const char kIngestScript[] =
    "/usr/share/nginx/www/korvanix/flask/orvel/ingestion/ingestor.py";

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// True when something accepts on the IPv4 or the IPv6 loopback address.
bool accepts(int port) {
  const int s4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s4, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(s4);
  if (ok) return true;
  const int s6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<uint16_t>(port));
  addr6.sin6_addr = in6addr_loopback;
  ok = connect(s6, reinterpret_cast<sockaddr *>(&addr6), sizeof addr6) == 0;
  close(s6);
  return ok;
}

void install_copy(const std::string &from, const std::string &to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Forks the test daemon with its output in the root; returns its pid.
pid_t spawn(const std::string &root, const std::vector<std::string> &args) {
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
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("SELVAPORT_TEST_ROOT", root.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

size_t collect_body(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

size_t collect_header(char *data, size_t size, size_t count, void *user) {
  auto *reply = static_cast<http_reply *>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a new status line (e.g. after 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

struct body_reader {
  const http_request *req;
  size_t offset = 0;
};

size_t read_body(char *buffer, size_t size, size_t count, void *user) {
  auto *reader = static_cast<body_reader *>(user);
  const size_t room = size * count;
  if (reader->req->body_source) return reader->req->body_source(buffer, room);
  const size_t n = std::min(room, reader->req->body.size() - reader->offset);
  memcpy(buffer, reader->req->body.data() + reader->offset, n);
  reader->offset += n;
  return n;
}

}  // namespace

std::string http_reply::header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

call_log parse_call_log(const std::string &text) {
  call_log calls;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\x1e\n", start);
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

void daemon_test::SetUp() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvaport-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
  root_ = pattern;
  chmod(root_.c_str(), 0755);
  for (const char *dir : {"/var/log/korvanix", "/etc/korvanix", "/tank/quellmarsh", "/zfs/ctl"})
    fs::create_directories(root_ + dir);
  install_copy(std::string(SELVAPORT_DOUBLES_DIR) + "/zfs", root_ + "/sbin/zfs");
  install_copy(std::string(SELVAPORT_DOUBLES_DIR) + "/ingestor.py", root_ + kIngestScript);
  port_ = free_port();
}

void daemon_test::TearDown() {
  stop();
  if (!HasFailure()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  } else {
    std::cerr << "test root kept: " << root_ << "\n";
  }
}

void daemon_test::start(std::vector<std::string> args, bool add_port) {
  if (add_port) {
    args.push_back("-p");
    args.push_back(std::to_string(port_));
  }
  pid_ = spawn(root_, args);
  ASSERT_GT(pid_, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log_has("daemon started on") || !accepts(port_)) {
    int status = 0;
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
  const pid_t pid = spawn(root_, args);
  process_result result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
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
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
}

http_reply daemon_test::request(const http_request &req) {
  http_reply reply;
  CURL *curl = curl_easy_init();
  const std::string url = std::string(req.tls ? "https://" : "http://") + req.host + ":" +
                          std::to_string(port_) + req.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (req.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  body_reader reader{&req};
  if (req.send_body || req.body_source) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    if (!req.body_source)
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  struct curl_slist *headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  for (const auto &h : req.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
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
  const std::string marker = " | " + func + ": ";
  for (const std::string &line : log_lines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

bool daemon_test::log_has(const std::string &needle) const {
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

void daemon_test::write_file(const std::string &logical, const std::string &content) const {
  fs::create_directories(fs::path(host(logical)).parent_path());
  std::ofstream out(host(logical), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string daemon_test::read_file(const std::string &logical) const { return slurp(host(logical)); }

bool daemon_test::exists(const std::string &logical) const {
  struct stat st{};
  return lstat(host(logical).c_str(), &st) == 0;
}

void daemon_test::make_dirs(const std::string &logical) const { fs::create_directories(host(logical)); }

void daemon_test::zfs_ctl(const std::string &name, const std::string &content) const {
  write_file("/zfs/ctl/" + name, content);
}

call_log daemon_test::zfs_calls() const { return parse_call_log(read_file("/zfs/calls")); }

call_log daemon_test::ingest_calls() const { return parse_call_log(read_file("/ingest/calls")); }

std::string daemon_test::daemon_stdout() const { return slurp(root_ + "/daemon.stdout"); }

std::string daemon_test::daemon_stderr() const { return slurp(root_ + "/daemon.stderr"); }
