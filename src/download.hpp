// GET /download: the output of zfs send as the response body.
#pragma once

#include "conn_state.hpp"

int req_download_callback(struct MHD_Connection *connection, conn_state *state,
                          const char *upload_data, size_t *upload_data_size,
                          struct MHD_Response **response, const char **content_type);

void req_download_completed_callback(struct MHD_Connection *connection, conn_state *state,
                                     enum MHD_RequestTerminationCode code);
