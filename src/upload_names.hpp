// The upload's names from the `file` argument, and the resumable-replication
// decision between a staging file and direct ingest.
#pragma once

#include <string>

#include "conn_state.hpp"

// Every upload name ends in this; a complete upload's file has it removed.
inline constexpr const char kPartSuffix[] = ".part";
inline constexpr size_t kPartSuffixLength = sizeof kPartSuffix - 1;

// The path of the finished upload: `path` without its ".part".
std::string final_upload_path(const std::string &path);

// 1 when `text` holds one of the fifteen shell metacharacters.
int has_shell_metachar(const char *text);

// 0 for a valid `file` argument, else the negative validation code.
int validate_file_name(const char *file);

// Builds the record's names from the query argument `file` and, with
// resumable replication on, makes the decision. 0 or -1; on 0 the status is
// stored at `status` when given.
int handle_file_name(struct MHD_Connection *connection, conn_state *state, int *status);

// handle_file_name for an argument already read from the request (null: missing).
int handle_file_argument(const char *file, conn_state *state, int *status);

// The decision for a record whose `path` is built: 0 with the status, or -1
// after an internal error (the caller logs that it failed).
int set_resumable_replication(conn_state *state, int *status);

// `zfs_recv_dest` from `path`: without its first character and its last
// component. 0, or -1 after a logged allocation failure.
int set_zfs_recv_dest(conn_state *state);

// `staging_dir`: a slash followed by `zfs_recv_dest`. 0, or -1.
int get_staging_dir(conn_state *state);

// Scans `staging_dir`: one of the staging_scan values, or a negated errno.
int staging_has_snapshots(conn_state *state);

// The decision table. `resumable` is the resumable flag, `dataset_missing`
// the result of the target dataset test. ARCHIVE_NONE means direct ingest;
// ARCHIVE_INTERNAL_ERROR comes from a failed scan.
int get_archive_status_from_staging_status(const conn_state *state, int resumable,
                                           bool dataset_missing);
