/*
 * Lets only one record at a time claim a given path: under connection_list_mutex a claim fails
 * while another record's claim names an equal path, and release clears it.
 */
#include "upload_claim.hpp"

#include <mutex>

bool claim_upload_path(conn_state *state) {
  std::lock_guard<std::mutex> lock(connection_list_mutex);
  if (state->path_claimed == 1) return true;
  for (const conn_state *other = connection_list; other != nullptr; other = other->next) {
    if (other != state && other->path_claimed == 1 && other->path && *other->path == *state->path)
      return false;
  }
  state->path_claimed = 1;
  return true;
}

void release_upload_path(conn_state *state) {
  std::lock_guard<std::mutex> lock(connection_list_mutex);
  state->path_claimed = 0;
}
