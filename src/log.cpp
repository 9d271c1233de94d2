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
#include <string_view>

#include "paths.hpp"

namespace {
constexpr const char kPrefixFormat[] = "%04d-%02d-%02d %02d:%02d:%02d.%03d | %s | %d | %s: ";
constexpr const char kShortPrefixFormat[] = " | %s | %d | %s ";
constexpr const char kNoClient[] = "N/A";
constexpr const char kHexDigits[] = "0123456789abcdef";
constexpr size_t kErrnoBufferSize = 128;
// As fopen's "a" creates it: the umask narrows this.
constexpr mode_t kLogFileMode = 0666;

// The text of `fmt` with its values, however long.
__attribute__((format(printf, 1, 0))) std::string vformat_text(const char *fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, args);
  text.pop_back();
  return text;
}

// Appends `text` with every control byte written as \xHH, so that text from
// a request, a child or the library can neither end a line nor start one
// that looks like the daemon's own.
void append_escaped(std::string &out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// One write per line where the system allows it: with O_APPEND each write
// lands whole at the end, so lines of other threads cannot fall inside.
void write_line(int fd, const std::string &line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The log file, open for the one line being written.
class log_file {
 public:
  // O_CLOEXEC: a zfs child forked meanwhile by another thread must not inherit the log.
  log_file()
      : fd_(open(host_path(kLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 kLogFileMode)) {}
  ~log_file() {
    if (fd_ >= 0) close(fd_);
  }
  log_file(const log_file &) = delete;
  log_file &operator=(const log_file &) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

std::string format_text(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat_text(fmt, args);
  va_end(args);
  return text;
}

int current_tid() { return static_cast<int>(syscall(SYS_gettid)); }

std::string format_log_prefix(const struct timeval *tv, const char *client, int tid,
                              const char *func) {
  const std::string safe_client = escaped(client);
  const std::string safe_func = escaped(func);
  if (tv == nullptr) return format_text(kShortPrefixFormat, safe_client.c_str(), tid, safe_func.c_str());
  struct tm tm_now{};
  time_t seconds = tv->tv_sec;
  localtime_r(&seconds, &tm_now);
  return format_text(kPrefixFormat, tm_now.tm_year + 1900, tm_now.tm_mon + 1, tm_now.tm_mday,
                       tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec,
                       static_cast<int>(tv->tv_usec / 1000), safe_client.c_str(), tid,
                       safe_func.c_str());
}

void log_msg(const char *func, const char *client, int echo, const char *fmt, ...) {
  const int tid = current_tid();
  if (client == nullptr) client = kNoClient;

  struct timeval now{};
  const bool have_time = gettimeofday(&now, nullptr) == 0;
  std::string line = format_log_prefix(have_time ? &now : nullptr, client, tid, func);

  va_list args;
  va_start(args, fmt);
  std::string message = vformat_text(fmt, args);
  va_end(args);
  // The line ends with the log's own newline; the message's would leave an
  // empty line. (npos + 1 is 0: a message of line feeds alone goes whole.)
  message.erase(message.find_last_not_of('\n') + 1);
  append_escaped(line, message);
  line += '\n';

  const log_file file;
  write_line(file.is_open() ? file.fd() : STDOUT_FILENO, line);
  if (echo != 0 && file.is_open()) write_line(STDOUT_FILENO, line);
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
