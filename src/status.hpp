// How far an upload got, and GET /status.
#pragma once

#include <cstdint>

#include "conn_state.hpp"

// The archive status of the record's upload; `offset` is the stored size
// for ARCHIVE_PARTIAL and 0 otherwise.
int selvaport_archive_status(conn_state *state, uint64_t *offset);

int req_status_callback(struct MHD_Connection *connection, conn_state *state,
                        const char *upload_data, size_t *upload_data_size,
                        struct MHD_Response **response, const char **content_type);
