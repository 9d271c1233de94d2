#include "upload.hpp"

int req_upload_callback(struct MHD_Connection *, conn_state *, const char *, size_t *,
                        struct MHD_Response **, const char **) {
  return MHD_HTTP_INTERNAL_SERVER_ERROR;
}
