/*
 * Exercises the web library's log callback and the signal handler directly, without a running
 * server. Each test starts with the log file removed through the shared log_capture fixture, then
 * reads the whole file back. The signal tests link two records into the global connection_list
 * through linked_records. Its destructor resets the list head, so later tests see an empty list.
 */
#include "httpd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conn_state.hpp"
#include "paths.hpp"

namespace {

class log_capture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_path("/var/log/korvanix"));
    unlink(host_path(kLogFile).c_str());
  }
  std::string log_text() const {
    std::ifstream in(host_path(kLogFile), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Packs the arguments into a va_list so that mhd_log_callback is called with a null context and a
// format plus arguments.
void library_message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  mhd_log_callback(nullptr, format, args);
  va_end(args);
}

// Links records into the shared list for one test and unlinks them after.
struct linked_records {
  conn_state first, second;
  linked_records(int first_tid, int second_tid) {
    first.tid = first_tid;
    second.tid = second_tid;
    first.next = &second;
    connection_list = &first;
  }
  ~linked_records() { connection_list = nullptr; }
};

// Zeroed siginfo_t with only the sender pid set; the handler compares this pid with each record's
// tid.
siginfo_t from_sender(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_pid = pid;
  return info;
}

}  // namespace

using mhd_log_test = log_capture;
using signal_handler_test = log_capture;

// 400 characters go in; after the marker come exactly 255 of them, plus the newline that ends the
// line.
TEST_F(mhd_log_test, LongMessageIsCutTo255Characters) {
  const std::string long_text(400, 'x');
  library_message("%s", long_text.c_str());
  const std::string text = log_text();
  const std::string marker = " | MHD: ";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at + marker.size()), std::string(255, 'x') + "\n");
}

// The %% is expanded once, while the %s inside the argument stays literal text. The message's own
// trailing newline is not followed by a second one.
TEST_F(mhd_log_test, PercentSignsStayAndTheLibrarysLineEndIsNotDoubled) {
  library_message("100%% of %s done\n", "20%s");
  const std::string text = log_text();
  EXPECT_NE(text.find("| N/A | "), std::string::npos);
  const std::string marker = " | MHD: ";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at + marker.size()), "100% of 20%s done\n");
}

// Both records carry the sending tid, yet only the first is marked, so the search stops at the
// first match.
TEST_F(signal_handler_test, MarksTheFirstRecordOfTheSendingThread) {
  linked_records records(4242, 4242);
  siginfo_t info = from_sender(4242);
  signal_handler(SIGPIPE, &info, nullptr);
  EXPECT_EQ(records.first.broken_pipe.load(), 1);
  EXPECT_EQ(records.second.broken_pipe.load(), 0);
  EXPECT_NE(log_text().find("| N/A | "), std::string::npos);
  EXPECT_NE(log_text().find("signal_handler: Broken pipe (tid 4242): ZFS command failed\n"), std::string::npos)
      << log_text();
}

// Neither a SIGPIPE from a pid no record has nor another signal from a matching pid touches a
// record or writes a line.
TEST_F(signal_handler_test, NoMatchOrOtherSignalChangesNothing) {
  linked_records records(11, 12);
  siginfo_t info = from_sender(13);
  signal_handler(SIGPIPE, &info, nullptr);
  info = from_sender(11);
  signal_handler(SIGUSR1, &info, nullptr);
  EXPECT_EQ(records.first.broken_pipe.load(), 0);
  EXPECT_EQ(records.second.broken_pipe.load(), 0);
  EXPECT_EQ(log_text(), "");
}
