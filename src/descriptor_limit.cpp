#include "descriptor_limit.hpp"

#include <cerrno>

#include "log.hpp"

namespace {
constexpr const char kFunc[] = "raise_descriptor_limit";
}  // namespace

// A connection holds one descriptor, an upload two, a download three; a service
// manager's usual soft limit of 1024 runs out long before the connection
// ceiling, and the daemon waits with poll(), so descriptors above 1023 are
// harmless. Linux keeps the hard limit on open files at or below fs.nr_open,
// never unlimited, so it is a value the kernel takes as soft limit too; should
// it still be refused (fs.nr_open lowered since), the limit stays as it was.
std::optional<rlim_t> raise_descriptor_limit() {
  struct rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_msg(kFunc, nullptr, 0, "Unable to read the descriptor limit: %s", errno_text(errno));
    return std::nullopt;
  }
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_msg(kFunc, nullptr, 0, "Unable to raise the descriptor limit to %llu: %s",
            static_cast<unsigned long long>(limit.rlim_max), errno_text(errno));
    return before;
  }
  return limit.rlim_cur;
}
