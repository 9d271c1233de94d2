// The end of an upload request: its log lines, the ingest script, the mount.
#pragma once

#include "conn_state.hpp"

// The text of a request-termination code of the daemon.
const char *termination_text(unsigned int code);

void req_upload_completed_callback(struct MHD_Connection *connection, conn_state *state,
                                   enum MHD_RequestTerminationCode code);
