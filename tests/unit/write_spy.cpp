#include "write_spy.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {
constexpr size_t kMaxRecords = 4096;
std::atomic<int> watched_fd{-1};
std::atomic<size_t> cap{0};
std::atomic<size_t> record_count{0};
size_t records[kMaxRecords];
}  // namespace

// Every write of this process comes here first; only the watched
// descriptor is recorded and capped. Safe in a forked child: a system call
// and atomics only.
extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
  if (fd >= 0 && fd == watched_fd.load()) {
    const size_t at = record_count.fetch_add(1);
    if (at < kMaxRecords) records[at] = count;
    const size_t limit = cap.load();
    if (limit != 0) count = std::min(count, limit);
  }
  return syscall(SYS_write, fd, buffer, count);
}

namespace write_spy {

void watch(int fd, size_t max_chunk) {
  record_count = 0;
  cap = max_chunk;
  watched_fd = fd;
}

void stop() { watched_fd = -1; }

std::vector<size_t> requested() {
  const size_t n = std::min(record_count.load(), kMaxRecords);
  return std::vector<size_t>(records, records + n);
}

}  // namespace write_spy
