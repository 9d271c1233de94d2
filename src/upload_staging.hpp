// The staging file of an upload: its directories below the staging base,
// the file itself, and the position to go on writing from.
#pragma once

#include <cstdint>
#include <string>

#include "conn_state.hpp"

// Creates, shortest first, every directory of `path` below `base_dir` that
// does not exist yet (mode 0700); one that another request makes meanwhile
// counts as there. Returns the logical name of the
// directory that could not be made, or "" when all are there. `error`
// receives the errno of the failed mkdir.
std::string make_staging_dirs(const std::string &path, const char *base_dir, int *error);

// Opens the record's staging file at `offset`: 0, 400 when the file does not
// hold exactly `offset` bytes (a file is created only for an offset of 0),
// or 500 after a logged failure. Lines go under `func`.
int open_staging_file(conn_state *state, uint64_t offset, const char *func);

// Logs that the client's offset is not the `expected` one; returns 400.
int refuse_offset(const conn_state *state, uint64_t expected, uint64_t received, const char *func);
