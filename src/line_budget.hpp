// A per-second allowance of log lines for a source that can flood the log.
#pragma once

#include <chrono>
#include <optional>

// Not thread-safe: callers serialize admit().
class line_budget {
 public:
  using clock = std::chrono::steady_clock;

  struct verdict {
    bool log = false;  // the line is within the allowance
    long dropped = 0;  // lines dropped in the window just ended, to report before this one
  };

  explicit line_budget(long lines_per_second) : lines_per_second_(lines_per_second) {}

  // Accounts for one line arriving at `now`. A window is the second that
  // begins with the first line after the previous window; the first line of a
  // new window is always admitted and carries the previous window's drops.
  verdict admit(clock::time_point now);

 private:
  long lines_per_second_;
  std::optional<clock::time_point> window_start_;
  long admitted_ = 0;
  long dropped_ = 0;
};
