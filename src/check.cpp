/*
 * Answers GET /check with the ready text as text/plain when the check marker file exists on the
 * host. It answers 403 when the marker is absent and 500 when no response can be made.
 */
#include "check.hpp"

#include <sys/stat.h>

#include "log.hpp"
#include "paths.hpp"
#include "response.hpp"

int req_check_callback(struct MHD_Connection * /*connection*/, conn_state * /*state*/,
                       const char * /*upload_data*/, size_t * /*upload_data_size*/,
                       struct MHD_Response **response, const char **content_type) {
  struct stat st{};
  if (stat(host_path(kCheckMarker).c_str(), &st) != 0) {
    log_msg("req_check_callback", nullptr, 0, "Feature flag not present SP2 is disabled");
    return MHD_HTTP_FORBIDDEN;
  }
  *content_type = "text/plain";
  *response = response_from_text(kReadyText);
  return *response != nullptr ? MHD_HTTP_OK : MHD_HTTP_INTERNAL_SERVER_ERROR;
}
