#include "download.hpp"

int req_download_callback(struct MHD_Connection *, conn_state *, const char *, size_t *,
                          struct MHD_Response **, const char **) {
  return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

void req_download_completed_callback(struct MHD_Connection *, conn_state *,
                                     enum MHD_RequestTerminationCode) {}
