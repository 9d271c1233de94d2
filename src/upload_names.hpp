// The upload's names from the `file` argument, and the resumable-replication
// decision between a staging file and direct ingest.
#pragma once

#include "conn_state.hpp"

// 1 when `text` holds one of the fifteen shell metacharacters.
int has_shell_metachar(const char *text);

// 0 for a valid `file` argument, else the negative validation code.
int validate_file_name(const char *file);

// Builds the record's names from the query argument `file` and, with
// resumable replication on, makes the decision. 0 or -1; on 0 the status is
// stored at `status` when given.
int handle_file_name(struct MHD_Connection *connection, conn_state *state, int *status);

// The decision for a record whose `path` is built: 0 with the status, or -1.
int set_resumable_replication(conn_state *state, int *status);
