/*
 * Admits lines per one-second window; a window's first line resets the counts and reports the
 * previous window's drops.
 */
#include "line_budget.hpp"

line_budget::verdict line_budget::admit(clock::time_point now) {
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(1)) {
    const verdict first{true, dropped_};
    window_start_ = now;
    admitted_ = 1;
    dropped_ = 0;
    return first;
  }
  if (admitted_ < lines_per_second_) {
    ++admitted_;
    return {true, 0};
  }
  ++dropped_;
  return {false, 0};
}
