// The daemon under a service manager's soft limit of 1024 open files, and with
// its descriptors exhausted: it must neither spin nor flood its output.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "raw_client.hpp"

namespace {

constexpr rlim_t kServiceSoftLimit = 1024;
// Beyond both the library's ceiling (about 1,020) and the service soft limit.
constexpr size_t kManyConnections = 1100;
constexpr double kSpinCpuSeconds = 1.0;
constexpr uintmax_t kFloodBytes = 100 * 1024;
constexpr auto kHold = std::chrono::seconds(3);

rlimit own_open_files() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

// Raises this process's soft limit on open files to its hard one for the
// scope, so it can hold many connections; restores it afterwards so daemons
// started later inherit what they always did.
class own_limit_raised {
 public:
  own_limit_raised() : saved_(own_open_files()) {
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    ok_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~own_limit_raised() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool allows(size_t descriptors) const { return ok_ && own_open_files().rlim_cur > descriptors; }

 private:
  rlimit saved_;
  bool ok_ = false;
};

// The soft and hard columns of "Max open files" in /proc/<pid>/limits.
std::pair<std::string, std::string> open_files_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  const std::string label = "Max open files";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream fields(line.substr(label.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// User plus system CPU time of `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(paren + 1));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number of threads of `pid`, or -1.
long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return strtol(line.c_str() + strlen("Threads:"), nullptr, 10);
  return -1;
}

// Waits until `pid` has stopped starting threads (one per accepted
// connection) for half a second, at most 30 seconds.
void wait_until_threads_settle(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long before = -1;
  for (long now = threads_of(pid); now != before && std::chrono::steady_clock::now() < deadline;
       now = threads_of(pid)) {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::vector<std::unique_ptr<raw_connection>> connect_many(int port, size_t count) {
  std::vector<std::unique_ptr<raw_connection>> connections;
  for (size_t i = 0; i < count; ++i) connections.push_back(std::make_unique<raw_connection>(port));
  return connections;
}

size_t connected(const std::vector<std::unique_ptr<raw_connection>> &connections) {
  size_t count = 0;
  for (const auto &c : connections)
    if (c->connected()) ++count;
  return count;
}

}  // namespace

class descriptor_limit_test : public daemon_test {
 protected:
  // Everything the daemon wrote: standard output, standard error, the log.
  uintmax_t output_bytes() const {
    uintmax_t total = 0;
    for (const std::string &path : {root_ + "/daemon.stdout", root_ + "/daemon.stderr",
                                    host("/var/log/korvanix/selvaport2.log")}) {
      std::error_code missing;
      const uintmax_t size = std::filesystem::file_size(path, missing);
      if (!missing) total += size;
    }
    return total;
  }

  bool alive() const {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  // /check until it answers 200; the connections just closed take a moment
  // to leave the library's count.
  long check_after_close() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    http_request req;
    req.timeout_seconds = 10;
    long status = 0;
    while ((status = request(req).status) != 200 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status;
  }
};

TEST_F(descriptor_limit_test, SoftLimitRaisedToTheHardLimitAtStart) {
  const rlim_t hard = own_open_files().rlim_max;
  if (hard <= kServiceSoftLimit)
    GTEST_SKIP() << "the hard limit on open files here is " << hard
                 << ": nothing above a soft limit of 1024 to raise it to";
  open_files_ = kServiceSoftLimit;
  start();
  const auto [soft_now, hard_now] = open_files_of(pid_);
  EXPECT_EQ(hard_now, std::to_string(hard));
  EXPECT_EQ(soft_now, hard_now);
  EXPECT_EQ(log_messages("main"),
            (std::vector<std::string>{"Connection limit: 0", "Descriptor limit: " + std::to_string(hard)}));
}

TEST_F(descriptor_limit_test, IdleConnectionsBeyondTheServiceLimitNeitherSpinNorFlood) {
  const own_limit_raised own_limit;
  if (!own_limit.allows(kManyConnections + 100))
    GTEST_SKIP() << "this process may open only " << own_open_files().rlim_max
                 << " files: too few to hold " << kManyConnections << " connections";
  write_file("/etc/korvanix/toggle-sp2", "");
  open_files_ = kServiceSoftLimit;
  start();
  const uintmax_t output_before = output_bytes();
  {
    const auto connections = connect_many(port_, kManyConnections);
    ASSERT_EQ(connected(connections), kManyConnections);
    // Taking in a connection starts a thread, which costs CPU time; a daemon
    // that has taken in all it can must then rest.
    wait_until_threads_settle(pid_);
    const double cpu_before = cpu_seconds(pid_);
    std::this_thread::sleep_for(kHold);
    const double cpu = cpu_seconds(pid_) - cpu_before;
    const uintmax_t output = output_bytes() - output_before;
    EXPECT_LT(cpu, kSpinCpuSeconds) << "CPU seconds while the connections were held";
    EXPECT_LT(output, kFloodBytes) << "bytes written while the connections were held";
  }
  EXPECT_EQ(check_after_close(), 200);
}

TEST_F(descriptor_limit_test, ExhaustedHardLimitDoesNotFloodTheOutput) {
  start();
  const rlimit tight{256, 256};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0) << strerror(errno);
  const uintmax_t output_before = output_bytes();
  const auto connections = connect_many(port_, 300);
  ASSERT_EQ(connected(connections), 300u);
  std::this_thread::sleep_for(kHold);
  EXPECT_LT(output_bytes() - output_before, kFloodBytes) << "bytes written while the connections were held";
  EXPECT_TRUE(alive());
}
