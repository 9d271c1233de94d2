/*
 * Defines the shared record list, its mutex and the process settings, and the destructor that
 * closes leftover descriptors.
 */
#include "conn_state.hpp"

#include <unistd.h>

conn_state *connection_list = nullptr;
std::mutex connection_list_mutex;
int64_t connection_limit = 0;
int resumable_enabled = 0;

conn_state::~conn_state() {
  if (fd > 0) close(fd);
  if (stderr_fd > 0) close(stderr_fd);
}
