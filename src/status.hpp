// How far an upload got, and GET /status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conn_state.hpp"

// The archive status of the record's upload; `offset` is the stored size
// for ARCHIVE_PARTIAL and 0 otherwise.
int selvaport_archive_status(conn_state *state, uint64_t *offset);

// Asks zfs for the resume token of `zfs_recv_dest` or, when there is none,
// whether the stream's snapshot arrived.
int get_resume_token(conn_state *state);

// Whether the snapshot that `path` names exists: ARCHIVE_COMPLETE when
// zfs lists it, ARCHIVE_MISSING when it does not, ARCHIVE_INTERNAL_ERROR
// (logged) when that cannot be told.
int snapshot_check(conn_state *state);

// The snapshot that a direct-ingest `path` names, or none after a logged failure.
std::optional<std::string> get_snapname_from_filename(const conn_state *state,
                                                      const std::string &path);

// The same derivation without the log line.
std::optional<std::string> snapname_from_path(std::string_view path);

// What the output of "zfs get -H receive_resume_token" says.
struct token_reading {
  enum kind_t { missing_dataset, bad_format, no_token, invalid_token, token } kind;
  std::string value;  // the property value for invalid_token and token
};
token_reading parse_resume_token_output(std::string_view output);

int req_status_callback(struct MHD_Connection *connection, conn_state *state,
                        const char *upload_data, size_t *upload_data_size,
                        struct MHD_Response **response, const char **content_type);
