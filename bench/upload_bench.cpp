// Upload throughput and the daemon's memory: 1 GiB into a staging file and
// 1 GiB straight into zfs recv (the zfs double), each through a fresh test
// daemon. The body passes through one 64 KiB buffer, so the peak resident
// size must stay near the idle one whatever the size of the upload.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kUploadSize = 1ull << 30;
constexpr size_t kChunk = 1 << 20;
// A fresh test root with the doubles, and the test daemon started on it.
struct bench_daemon {
  std::string root;
  int port = 0;
  pid_t pid = 0;

  bool start(bool direct) {
    root = make_test_root("selvaport-bench");
    if (root.empty()) return false;
    if (direct) std::ofstream(root + "/etc/korvanix/toggle-resumable_replication");
    port = free_port();
    std::vector<std::string> args = {"-b", "127.0.0.1", "-p", std::to_string(port)};
    if (direct) args.push_back("-r");
    pid = spawn_test_daemon(root, args);
    return pid > 0 && wait_until_accepts(port, std::chrono::seconds(20));
  }

  void stop() {
    stop_process(pid);
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

// A field of /proc/<pid>/status in KiB, or -1.
long status_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return strtol(line.c_str() + strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

bool send_all(int s, const char *data, size_t size) {
  while (size != 0) {
    const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct run_result {
  bool ok = false;
  std::string status_line;
  double seconds = 0;
  long idle_hwm = 0, peak_rss = 0, final_hwm = 0;
};

run_result run(bool direct) {
  run_result result;
  bench_daemon daemon;
  if (!daemon.start(direct)) {
    daemon.stop();
    return result;
  }
  result.idle_hwm = status_kib(daemon.pid, "VmHWM:");

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      const long rss = status_kib(daemon.pid, "VmRSS:");
      if (rss > peak) peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string body(kChunk, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string head =
      std::string("POST /upload?file=bench/data/stream.part HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kUploadSize) +
      "\r\n\r\n";

  const auto begin = std::chrono::steady_clock::now();
  const int s = connect_loopback(daemon.port);
  bool sent = s >= 0 && send_all(s, head.data(), head.size());
  for (uint64_t done = 0; sent && done < kUploadSize; done += kChunk)
    sent = send_all(s, body.data(), kChunk);
  char reply[512] = {};
  if (sent) {
    size_t got = 0;
    for (ssize_t n; got < sizeof reply - 1 && (n = recv(s, reply + got, sizeof reply - 1 - got, 0)) > 0;) {
      got += static_cast<size_t>(n);
      if (strstr(reply, "\r\n\r\n") != nullptr && strchr(reply, '}') != nullptr) break;
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (s >= 0) close(s);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // completion callback
  sampling = false;
  sampler.join();
  result.peak_rss = peak;
  result.final_hwm = status_kib(daemon.pid, "VmHWM:");
  result.status_line = std::string(reply, strcspn(reply, "\r\n"));
  // The bytes must have reached the sink of this mode.
  const std::string sink = daemon.root + (direct ? "/zfs/recv.data" : "/tank/quellmarsh/bench/data/stream");
  std::error_code error;
  const bool stored = fs::file_size(sink, error) == kUploadSize && !error;
  result.ok = sent && stored && result.status_line.find(" 200 ") != std::string::npos;
  daemon.stop();
  return result;
}

}  // namespace

int main() {
  bool all_ok = true;
  for (const bool direct : {false, true}) {
    const run_result r = run(direct);
    const char *mode = direct ? "direct ingest" : "staging file ";
    const double mib = static_cast<double>(kUploadSize) / (1 << 20);
    printf("%s: %s, 1 GiB in %.2f s = %.1f MiB/s; VmHWM idle %ld KiB, after %ld KiB "
           "(+%ld KiB); peak VmRSS %ld KiB\n",
           mode, r.ok ? r.status_line.c_str() : "FAILED", r.seconds, mib / r.seconds, r.idle_hwm,
           r.final_hwm, r.final_hwm - r.idle_hwm, r.peak_rss);
    // Bounded: far below the upload, whatever the daemon's buffers.
    const bool bounded = r.final_hwm >= 0 && r.final_hwm - r.idle_hwm < 16 * 1024;
    printf("%s: memory %s\n", mode, bounded ? "bounded" : "NOT bounded");
    all_ok = all_ok && r.ok && bounded;
  }
  return all_ok ? 0 : 1;
}
