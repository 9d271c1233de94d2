// Throughput and memory of GET /download: the test daemon streams a 1 GiB
// zfs send output from the zfs double to a plain-socket client, over
// HTTP/1.1 (chunked) and over HTTP/1.0 (body until close). Prints MiB/s and
// the daemon's VmRSS and VmHWM. Usage: download_bench [size in MiB]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_process.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Reads a line such as "VmRSS:     5120 kB" from /proc/<pid>/status. The colon in the prefix keeps
// one field from matching another that merely starts with its name. atol skips the padding and
// stops at " kB". Returns -1 when the process or the field is missing.
long status_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return atol(line.c_str() + prefix.size());
  return -1;
}

// Reads the response, returns the number of body bytes (-1 on a protocol error).
long long read_response(int s, bool http10) {
  // One 256 KiB buffer serves both the header reads and the body reads.
  std::vector<char> buf(256 * 1024);
  std::string head;
  size_t start = 0, have = 0;
  for (;;) {
    const ssize_t n = read(s, buf.data(), buf.size());
    if (n <= 0) return -1;
    head.append(buf.data(), static_cast<size_t>(n));
    // Whatever came after the blank line in the same reads is already body and is counted below.
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // When http10 is set, either "HTTP/1.0 200" or "HTTP/1.1 200" is accepted; otherwise only
      // "HTTP/1.1 200".
      if (head.compare(0, 12, http10 ? "HTTP/1.0 200" : "HTTP/1.1 200") != 0 &&
          head.compare(0, 12, "HTTP/1.1 200") != 0) {
        fprintf(stderr, "unexpected response: %.80s\n", head.c_str());
        return -1;
      }
      start = end + 4;
      have = head.size();
      break;
    }
  }
  std::string rest = head.substr(start);
  (void)have;
  long long body = 0;
  // Without chunking, the body runs until the daemon closes the socket: every byte read until
  // read() returns 0 counts, and a read error gives -1.
  if (http10) {
    body = static_cast<long long>(rest.size());
    for (;;) {
      const ssize_t n = read(s, buf.data(), buf.size());
      if (n < 0) return -1;
      if (n == 0) return body;
      body += n;
    }
  }
  // Chunked: size line, data, CRLF, ... "0" line.
  enum { size_line, data, data_end } state = size_line;
  std::string line;
  unsigned long long left = 0;
  // The parser's state lives outside the lambda, because a size line or the CRLF after a chunk can
  // be split across two reads.
  auto feed = [&](const char *p, size_t n) -> int {  // 1 when the last chunk was seen
    size_t i = 0;
    while (i < n) {
      if (state == size_line) {
        const char c = p[i++];
        if (c != '\n') {
          line += c;
          continue;
        }
        // The line still ends in "\r", where strtoull stops: "400\r" gives 1024 bytes of data. A
        // zero size marks the last chunk, and any trailer after it is not read.
        left = strtoull(line.c_str(), nullptr, 16);
        line.clear();
        if (left == 0) return 1;
        state = data;
      } else if (state == data) {
        // It takes the smaller of what the chunk still owes and what this read still holds, so a
        // chunk larger than the buffer spans several calls.
        const size_t take = static_cast<size_t>(std::min<unsigned long long>(left, n - i));
        body += static_cast<long long>(take);
        left -= take;
        i += take;
        if (left == 0) {
          state = data_end;
          left = 2;
        }
      } else {
        // The CRLF after each chunk's data is skipped by count, without checking its bytes.
        ++i;
        if (--left == 0) state = size_line;
      }
    }
    return 0;
  };
  if (feed(rest.data(), rest.size()) == 1) return body;
  for (;;) {
    const ssize_t n = read(s, buf.data(), buf.size());
    // A socket that ends before the zero-size chunk counts as a protocol error.
    if (n <= 0) return -1;
    if (feed(buf.data(), static_cast<size_t>(n)) == 1) return body;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // The size comes in MiB from the command line, 1024 by default. In bytes, 1024 MiB is
  // 1073741824, the exact body length each run must read.
  const unsigned long long mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  const unsigned long long size = mib << 20;
  const std::string root = make_test_root("selvaport-bench");
  if (root.empty()) return 2;
  {
    // A 1 MiB piece of words from a fixed seed, written mib times, makes the same send output on
    // every run.
    std::vector<char> piece(1 << 20);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < piece.size(); i += 8) {
      const uint64_t word = random();
      memcpy(piece.data() + i, &word, 8);
    }
    FILE *out = fopen((root + "/zfs/ctl/send.data").c_str(), "wb");
    for (unsigned long long i = 0; i < mib && out != nullptr; ++i) fwrite(piece.data(), 1, piece.size(), out);
    if (out == nullptr || fclose(out) != 0) return 2;
  }

  const int port = free_port();
  const pid_t daemon = spawn_test_daemon(root, {"-b", "127.0.0.1", "-p", std::to_string(port)});
  if (daemon <= 0 || !wait_until_accepts(port, std::chrono::seconds(20))) {
    fprintf(stderr, "the test daemon does not accept on port %d\n", port);
    stop_process(daemon);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 2;
  }
  printf("daemon at start: VmRSS %ld KiB, VmHWM %ld KiB\n", status_kib(daemon, "VmRSS"),
         status_kib(daemon, "VmHWM"));

  int result = 0;
  for (const bool http10 : {false, true}) {
    // A sampler polls VmRSS every 5 ms during the transfer, and the peak is the largest sample it
    // saw, so a spike shorter than one interval can be missed.
    std::atomic<bool> running{true};
    std::atomic<long> peak_rss{0};
    std::thread sampler([&] {
      while (running) {
        const long rss = status_kib(daemon, "VmRSS");
        if (rss > peak_rss) peak_rss = rss;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const int s = connect_loopback(port);
    const std::string request = std::string("GET /download?start_snapshot=bench@s1 ") +
                                (http10 ? "HTTP/1.0" : "HTTP/1.1") +
                                "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto begin = clock_type::now();
    long long body = -1;
    // The timing covers writing the request and reading the whole body.
    if (s >= 0 && write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
      body = read_response(s, http10);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    if (s >= 0) close(s);
    running = false;
    sampler.join();
    printf("%s: %lld bytes in %.2f s, %.0f MiB/s; daemon peak VmRSS during transfer %ld KiB\n",
           http10 ? "HTTP/1.0 (body until close)" : "HTTP/1.1 (chunked)", body, seconds,
           static_cast<double>(body) / (1 << 20) / seconds, peak_rss.load());
    // A failed, short or long body sets exit status 1, yet the other protocol version is still
    // measured.
    if (body != static_cast<long long>(size)) {
      fprintf(stderr, "expected %llu bytes\n", size);
      result = 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  printf("daemon at end: VmRSS %ld KiB, VmHWM %ld KiB\n", status_kib(daemon, "VmRSS"),
         status_kib(daemon, "VmHWM"));

  stop_process(daemon);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return result;
}
