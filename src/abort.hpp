// GET /abort: discard the saved state of an interrupted resumable receive.
#pragma once

#include "conn_state.hpp"

int req_abort_callback(struct MHD_Connection *connection, conn_state *state,
                       const char *upload_data, size_t *upload_data_size,
                       struct MHD_Response **response, const char **content_type);

// Runs "zfs receive -A <dataset>": 0 on success, else the value of system()
// or non-zero when there is no dataset (null).
int handle_abort_resume_token(const char *dataset, const char *client);
