// GET /download: the output of zfs send as the response body.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "conn_state.hpp"

int req_download_callback(struct MHD_Connection *connection, conn_state *state,
                          const char *upload_data, size_t *upload_data_size,
                          struct MHD_Response **response, const char **content_type);

// Prefixes the snapshot names, starts zfs send and makes the streamed
// response: 200 with `*response` set, or 500 without one.
int setup_for_download_request(conn_state *state, struct MHD_Response **response);

// The content reader of the response: fills `buf` from the child's output
// until the buffer is full or the output has ended; the end of the stream
// closes the record's descriptors.
ssize_t download_reader_callback(void *cls, uint64_t pos, char *buf, size_t max);

void req_download_completed_callback(struct MHD_Connection *connection, conn_state *state,
                                     enum MHD_RequestTerminationCode code);
