#include "upload_done.hpp"

namespace {
const char *const termination_texts[] = {
    "Success",                      // MHD_REQUEST_TERMINATED_COMPLETED_OK
    "Connection error",             // MHD_REQUEST_TERMINATED_WITH_ERROR
    "Connection timeout",           // MHD_REQUEST_TERMINATED_TIMEOUT_REACHED
    "Daemon shutdown",              // MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN
    "Connection closed by client",  // MHD_REQUEST_TERMINATED_READ_ERROR
    "Connection closed by client",  // MHD_REQUEST_TERMINATED_CLIENT_ABORT
};
constexpr const char kUnknownTermination[] = "Unknown termination code";
}  // namespace

const char *termination_text(unsigned int code) {
  if (code >= sizeof termination_texts / sizeof termination_texts[0]) return kUnknownTermination;
  return termination_texts[code];
}

void req_upload_completed_callback(struct MHD_Connection *, conn_state *,
                                   enum MHD_RequestTerminationCode) {}
