#include "status.hpp"

#include <sys/stat.h>

#include "log.hpp"
#include "paths.hpp"

namespace {

// The size of the file at logical path `path`, or none when stat fails.
std::optional<uint64_t> stored_size(const std::string &path) {
  struct stat st{};
  if (stat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

int selvaport_archive_status(conn_state *state, uint64_t *offset) {
  *offset = 0;
  const std::string &path = *state->path;
  if (auto size = stored_size(path)) {
    *offset = *size;
    return ARCHIVE_PARTIAL;
  }
  const std::string stem = path.substr(0, path.size() - 5);
  if (stored_size(stem)) return ARCHIVE_COMPLETE;
  if (state->staging_status == STAGING_HAS_PART && path.find(".gz") == std::string::npos) {
    if (auto size = stored_size(stem + ".gz.part")) {
      *offset = *size;
      return ARCHIVE_PARTIAL;
    }
  }
  return ARCHIVE_MISSING;
}

int req_status_callback(struct MHD_Connection *, conn_state *, const char *, size_t *,
                        struct MHD_Response **, const char **) {
  return MHD_HTTP_INTERNAL_SERVER_ERROR;
}
