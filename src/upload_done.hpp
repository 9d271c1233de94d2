// The end of an upload request: its log lines, the ingest script, the mount.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "conn_state.hpp"

// The text of a request-termination code of the daemon.
const char *termination_text(unsigned int code);

// Duration and rate of a transfer as the completion line prints them.
struct transfer_figures {
  float seconds;
  float mbps;
};

// Single precision values with double precision steps in between; no test
// for zero: no time gives inf with bytes and NaN without.
transfer_figures compute_transfer_figures(const struct timeval &start, const struct timeval &end,
                                          uint64_t bytes);

void req_upload_completed_callback(struct MHD_Connection *connection, conn_state *state,
                                   enum MHD_RequestTerminationCode code);
