/*
 * Tests the log prefix builder, log_msg with its escaping, its file output and its echo on
 * standard output, and the errno_text, read_full and read_text_file helpers. Times are built from
 * local calendar fields, so the expected prefixes hold in any time zone. Tests that read the log
 * remove the file first and compare only the text after a " | func: " marker, since the time
 * varies.
 */
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "paths.hpp"

namespace fs = std::filesystem;

namespace {

// tm_isdst of -1 lets mktime choose daylight saving, so formatting the result gives back the same
// wall-clock fields.
struct timeval local_time(int year, int month, int day, int hour, int minute, int second, long usec) {
  struct tm tm_value{};
  tm_value.tm_year = year - 1900;
  tm_value.tm_mon = month - 1;
  tm_value.tm_mday = day;
  tm_value.tm_hour = hour;
  tm_value.tm_min = minute;
  tm_value.tm_sec = second;
  tm_value.tm_isdst = -1;
  struct timeval tv{};
  tv.tv_sec = mktime(&tm_value);
  tv.tv_usec = usec;
  return tv;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory for one test, below the unit-test root.
std::string scratch_dir(const std::string &name) {
  const std::string dir = host_path("/scratch/" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Milliseconds are usec / 1000 rounded down: 999999 gives .999 and 999 gives .000, so a value
// never rounds up into the next second.
TEST(LogPrefix, MillisecondsAreTruncatedMicroseconds) {
  const struct {
    long usec;
    const char *expected;
  } cases[] = {{7000, "2026-03-03 12:05:09.007 | N/A | 42 | main: "},
               {999999, "2026-03-03 12:05:09.999 | N/A | 42 | main: "},
               {999, "2026-03-03 12:05:09.000 | N/A | 42 | main: "}};
  for (const auto &c : cases) {
    const struct timeval tv = local_time(2026, 3, 3, 12, 5, 9, c.usec);
    EXPECT_EQ(format_log_prefix(&tv, "N/A", 42, "main"), c.expected) << c.usec;
  }
}

// With no timeval the time and the trailing colon are left out, giving " | client | tid | func ".
TEST(LogPrefix, ShortFormWithoutTime) {
  EXPECT_EQ(format_log_prefix(nullptr, "10.0.0.5:812", 7, "handle_file_name"),
            " | 10.0.0.5:812 | 7 | handle_file_name ");
}

// A 5000-character client field is kept whole. Bytes below 0x20 and 0x7f become \xNN escapes,
// while bytes from 0x80 up pass through unchanged.
TEST(LogPrefix, ClientTextIsEscapedAndNeverCut) {
  const struct timeval tv = local_time(2026, 3, 3, 12, 5, 9, 7000);
  const std::string chain(5000, '7');
  EXPECT_EQ(format_log_prefix(&tv, chain.c_str(), 42, "main"),
            "2026-03-03 12:05:09.007 | " + chain + " | 42 | main: ");
  EXPECT_EQ(format_log_prefix(&tv, "1.2.3.4\r\nx\t\x1b\x7f\xc3\xa9:5", 42, "main"),
            "2026-03-03 12:05:09.007 | 1.2.3.4\\x0d\\x0ax\\x09\\x1b\\x7f\xc3\xa9:5 | 42 | main: ");
  EXPECT_EQ(format_log_prefix(nullptr, "a\nb", 7, "f"), " | a\\x0ab | 7 | f ");
}

// Every control byte becomes \xNN except the run of line feeds at the very end, which is removed.
// A CR before the final LF is kept and escaped.
TEST(LogMsg, ControlBytesAreEscapedAndFinalLineFeedsDropped) {
  fs::create_directories(host_path("/var/log/korvanix"));
  const std::string log = host_path(kLogFile);
  const struct {
    std::string message, logged;
  } cases[] = {
      {"printable: | 100% ~ {x}", "printable: | 100% ~ {x}"},
      {"a\nb", "a\\x0ab"},
      {"two at the end\n\n", "two at the end"},
      {"\n", ""},
      {"inside\n\nand at the end\n", "inside\\x0a\\x0aand at the end"},
      {"crlf\r\n", "crlf\\x0d"},
      {"tab\tesc\x1b[0m del\x7f", "tab\\x09esc\\x1b[0m del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x80\xff \xc3\xa9", "\x80\xff \xc3\xa9"},
  };
  // On a missing line, returns the whole file behind "no line: " so that the failure output shows
  // what was written.
  const auto logged_message = [&log] {
    const std::string text = slurp(log);
    const std::string marker = " | some_func: ";
    const size_t at = text.find(marker);
    return at == std::string::npos ? "no line: " + text : text.substr(at + marker.size());
  };
  for (const auto &c : cases) {
    unlink(log.c_str());
    log_msg("some_func", "1.2.3.4:5", 0, "%s", c.message.c_str());
    EXPECT_EQ(logged_message(), c.logged + "\n") << c.logged;
  }
  unlink(log.c_str());
  // A NUL passed through %c is escaped and the text after it is kept, so the message is not cut at
  // the NUL.
  log_msg("some_func", nullptr, 0, "nul%cend", 0);
  EXPECT_EQ(logged_message(), "nul\\x00end\n");
}

// The file output and the echo on standard output are checked both with and without the log
// directory. With the directory, the file holds exactly the echoed bytes.
TEST(LogMsg, StandardOutputGetsTheSameOneLine) {
  for (const bool with_file : {false, true}) {
    fs::remove_all(host_path("/var/log/korvanix"));
    if (with_file) fs::create_directories(host_path("/var/log/korvanix"));
    testing::internal::CaptureStdout();
    log_msg("out_func", "a\rb", with_file ? 1 : 0, "one\ntwo\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // 23 is the length of "YYYY-MM-DD HH:MM:SS.mmm", so the client field, with its CR escaped,
    // follows the time directly.
    EXPECT_EQ(out.find(" | a\\x0db | "), 23u) << out;
    EXPECT_EQ(out.substr(out.find(" | out_func: ")), " | out_func: one\\x0atwo\n") << out;
    if (with_file) {
      EXPECT_EQ(slurp(host_path(kLogFile)), out) << "the echo is the logged line";
    }
  }
}

TEST(LogMsg, WritesOneLineWithClientOrNA) {
  fs::create_directories(host_path("/var/log/korvanix"));
  const std::string log = host_path(kLogFile);
  unlink(log.c_str());
  log_msg("some_func", nullptr, 0, "value %d and %s", 5, "text");
  log_msg("other_func", "1.2.3.4:5", 0, "ends with newline\n");
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st{};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "a new log file is made as any appending open makes it";
  const std::string text = slurp(log);
  std::istringstream in(text);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(" | N/A | "), std::string::npos) << line;
  EXPECT_NE(line.find(" | some_func: value 5 and text"), std::string::npos) << line;
  // The message must end the line: its position equals the line length minus its own length.
  EXPECT_EQ(line.find("some_func: value 5 and text"), line.size() - strlen("some_func: value 5 and text"));
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(" | 1.2.3.4:5 | "), std::string::npos) << line;
  EXPECT_EQ(line.find("other_func: ends with newline"), line.size() - strlen("other_func: ends with newline"));
  EXPECT_FALSE(std::getline(in, line)) << "the message's own newline must not leave an empty line";
}

// Without the log directory the line goes to standard output, and the directory is not created.
TEST(LogMsg, FallsBackToStandardOutputWithoutLogDirectory) {
  fs::remove_all(host_path("/var/log/korvanix"));
  testing::internal::CaptureStdout();
  log_msg("fallback_func", nullptr, 0, "to stdout");
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" | N/A | "), std::string::npos) << out;
  EXPECT_NE(out.find("fallback_func: to stdout\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(host_path("/var/log/korvanix")));
}

TEST(ErrnoText, KnownCodeUsesLibraryMessage) {
  EXPECT_STREQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_STREQ(errno_text(EPIPE), "Broken pipe");
}

TEST(ErrnoText, UnknownCodeNamesTheNumber) {
  const char *text = errno_text(123456);
  EXPECT_NE(strstr(text, "123456"), nullptr) << text;
}

// A zero count returns 0 before the descriptor is used, so -1 and a null buffer are accepted.
TEST(ReadFull, ZeroCountReadsNothing) {
  EXPECT_EQ(read_full(-1, nullptr, 0), 0);
}

// Return convention: 0 for a full read, -1 when the input ends early (3 of 8 bytes here), and the
// errno value when a read fails, EBADF for descriptor -1.
TEST(ReadFull, EarlyEndGivesMinusOneAndErrorGivesErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  char buffer[8];
  EXPECT_EQ(read_full(fds[0], buffer, 8), -1);
  close(fds[0]);
  EXPECT_EQ(read_full(-1, buffer, 1), EBADF);
}

// The writer sends the second half 20 ms later, so the first read gets only 2 bytes and read_full
// must loop to fill all 4.
TEST(ReadFull, ShortReadsAreContinued) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  std::thread writer([&] {
    usleep(20000);
    ASSERT_EQ(write(fds[1], "cd", 2), 2);
  });
  char buffer[4];
  EXPECT_EQ(read_full(fds[0], buffer, 4), 0);
  writer.join();
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  close(fds[0]);
  close(fds[1]);
}

// An empty file, an embedded NUL and a trailing newline all come back byte for byte, with a
// terminating NUL still at size().
TEST(ReadTextFile, ReadsWholeFileKeepingNulBytes) {
  const std::string dir = scratch_dir("read_text_file");
  const std::string cases[] = {"", std::string("ab\0cd", 5), "25\n"};
  for (const std::string &content : cases) {
    const std::string file = dir + "/f";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const auto text = read_text_file(file.c_str());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, content);
    EXPECT_EQ(text->c_str()[text->size()], '\0');
  }
}

// The first argument is the name used in the log, the second is the host path that is opened. The
// message therefore shows the logical path, not the test root.
TEST(ReadTextFile, MissingFileIsLoggedUnderItsLogicalName) {
  fs::create_directories(host_path("/var/log/korvanix"));
  const std::string log = host_path(kLogFile);
  unlink(log.c_str());
  EXPECT_FALSE(read_text_file("/etc/korvanix/missing", host_path("/etc/korvanix/missing").c_str()));
  EXPECT_NE(slurp(log).find("| N/A | "), std::string::npos);
  EXPECT_NE(slurp(log).find("read_text_file: Unable to open /etc/korvanix/missing, error: No such "
                            "file or directory\n"),
            std::string::npos)
      << slurp(log);
}
