// POST /upload: the body into a staging file or into zfs recv.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn_state.hpp"

inline constexpr uint64_t kUploadBufferSize = 65536;
inline constexpr const char kUploadContentType[] = "application/octet-stream";
inline constexpr const char kOffsetHeader[] = "X-KX-Offset";
inline constexpr const char kFailedBody[] = "{ \"status\" : \"failed\" }";

// The route handler: names and decision on the first call, then the body.
int req_upload_callback(struct MHD_Connection *connection, conn_state *state,
                        const char *upload_data, size_t *upload_data_size,
                        struct MHD_Response **response, const char **content_type);

// Sets up the sink on the first call, copies each piece through the 64 KiB
// buffer, and on the final call (size 0) closes, reaps, renames and answers.
// `connection` is read only on the first call.
int handle_upload_request(conn_state *state, struct MHD_Connection *connection,
                          const char *upload_data, size_t *upload_data_size,
                          const char **content_type, struct MHD_Response **response);

// Starts "zfs recv -F -s <zfs_recv_dest>" with the record's `fd` as its input.
bool setup_for_resumable_upload_request(conn_state *state);

// Writes the `buffer_fill` waiting bytes into the sink, continuing short
// writes: 0 when all were accepted, -1 otherwise.
int write_full(conn_state *state);
