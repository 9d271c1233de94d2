#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "paths.hpp"

namespace {
constexpr const char kPrefixFormat[] = "%04d-%02d-%02d %02d:%02d:%02d.%03d | %s | %d | %s: ";
constexpr const char kShortPrefixFormat[] = " | %s | %d | %s ";
constexpr const char kNoClient[] = "N/A";
constexpr size_t kErrnoBufferSize = 128;
}  // namespace

int current_tid() { return static_cast<int>(syscall(SYS_gettid)); }

std::string format_log_prefix(const struct timeval *tv, const char *client, int tid,
                              const char *func) {
  char line[1024];
  if (tv == nullptr) {
    snprintf(line, sizeof line, kShortPrefixFormat, client, tid, func);
    return line;
  }
  struct tm tm_now{};
  time_t seconds = tv->tv_sec;
  localtime_r(&seconds, &tm_now);
  snprintf(line, sizeof line, kPrefixFormat, tm_now.tm_year + 1900, tm_now.tm_mon + 1,
           tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec,
           static_cast<int>(tv->tv_usec / 1000), client, tid, func);
  return line;
}

void log_msg(const char *func, const char *client, int echo, const char *fmt, ...) {
  const int tid = current_tid();
  if (client == nullptr) client = kNoClient;

  const std::string log_path = host_path(kLogFile);
  // "e": a zfs child forked meanwhile by another thread must not inherit the log.
  FILE *stream = fopen(log_path.c_str(), "ae");
  if (stream == nullptr) stream = stdout;

  struct timeval now{};
  const bool have_time = gettimeofday(&now, nullptr) == 0;
  const std::string prefix = format_log_prefix(have_time ? &now : nullptr, client, tid, func);
  fputs(prefix.c_str(), stream);

  va_list args;
  va_start(args, fmt);
  if (echo != 0 && stream != stdout) {
    va_list copy;
    va_copy(copy, args);
    fputs(prefix.c_str(), stdout);
    vfprintf(stdout, fmt, copy);
    fputc('\n', stdout);
    va_end(copy);
  }
  vfprintf(stream, fmt, args);
  va_end(args);
  fputc('\n', stream);

  if (stream != stdout) fclose(stream);
}

const char *errno_text(int code) {
  thread_local char buffer[kErrnoBufferSize];
  memset(buffer, 0, sizeof buffer);
  return strerror_r(code, buffer, sizeof buffer - 1);
}

int read_full(int fd, void *buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, static_cast<char *>(buffer) + done, count - done);
    if (n < 0) return errno;
    if (n == 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<std::string> read_text_file(const char *path, const char *fs_path) {
  if (fs_path == nullptr) fs_path = path;
  const int fd = open(fs_path, O_RDONLY);
  if (fd < 0) {
    log_msg("read_text_file", nullptr, 0, "Unable to open %s, error: %s", path, errno_text(errno));
    return std::nullopt;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    log_msg("read_text_file", nullptr, 0, "Unable to stat %s, error: %s", path, errno_text(errno));
    close(fd);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::string text;
  try {
    text.resize(size);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Unable to allocate %lu bytes", static_cast<unsigned long>(size));
    close(fd);
    return std::nullopt;
  }
  if (read_full(fd, text.data(), size) != 0) {
    text = std::string();
    log_msg("read_text_file", nullptr, 0, "Unable to read %s, error: %s", path, errno_text(errno));
    close(fd);
    return std::nullopt;
  }
  close(fd);
  return text;
}
