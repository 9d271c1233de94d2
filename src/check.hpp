// GET /check: the readiness check.
#pragma once

#include "conn_state.hpp"

// The whole body: it ends in a carriage return with no line feed after it.
inline constexpr const char kReadyText[] = "Selvaport server 2.0 ready\r";

int req_check_callback(struct MHD_Connection *connection, conn_state *state,
                       const char *upload_data, size_t *upload_data_size,
                       struct MHD_Response **response, const char **content_type);
