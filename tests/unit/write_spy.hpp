// Watches write(2) on one descriptor of the unit-test process: records the
// size of every call and can cap how much each call accepts, to force the
// short writes that pipes and files rarely give.
#pragma once

#include <cstddef>
#include <vector>

namespace write_spy {

// Starts watching `fd`; each write on it accepts at most `max_chunk` bytes
// (0: no cap). Clears the record.
void watch(int fd, size_t max_chunk = 0);
// Stops watching.
void stop();
// The byte counts asked of write on the watched descriptor, in order.
std::vector<size_t> requested();

}  // namespace write_spy
