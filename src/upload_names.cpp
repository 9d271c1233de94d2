#include "upload_names.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "log.hpp"
#include "paths.hpp"

namespace {
constexpr const char kMetachars[] = "<>*?[]`$|;()&#\\";
constexpr const char kPartSuffix[] = ".part";
constexpr size_t kPartSuffixLength = sizeof kPartSuffix - 1;
}  // namespace

int has_shell_metachar(const char *text) {
  if (text == nullptr) return 0;
  return strpbrk(text, kMetachars) != nullptr ? 1 : 0;
}

int validate_file_name(const char *file) {
  if (file == nullptr) return -1;
  if (strstr(file, "..") != nullptr) return -2;
  const char *first = strchr(file, '/');
  if (first == nullptr || first == file) return -3;
  const char *second = strchr(first + 1, '/');
  if (second == nullptr || second == first + 1) return -4;
  if (strchr(second + 1, '/') != nullptr) return -5;
  const char *last = second + 1;
  const size_t length = strlen(last);
  if (length < kPartSuffixLength) return -6;
  if (strcmp(last + length - kPartSuffixLength, kPartSuffix) != 0) return -7;
  if (has_shell_metachar(last)) return -8;
  return 0;
}

int handle_file_name(struct MHD_Connection *connection, conn_state *state, int *status) {
  state->base_dir = kStagingBase;
  state->direct_ingest = resumable_enabled;

  const char *file = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "file");
  const int code = validate_file_name(file);
  if (code != 0) {
    log_msg("handle_file_name", state->client_info.c_str(), 0, "Invalid filename provided (%s): err %d",
            file != nullptr ? file : "(null)", code);
    return -1;
  }

  std::string path;
  try {
    path = std::string(kStagingBase) + file;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Unable to allocate %lu bytes",
            static_cast<unsigned long>(strlen(kStagingBase) + strlen(file) + 1));
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    state->path = std::move(path);
  }

  if (resumable_enabled == 0 || state->rr_decided == 1) {
    if (status != nullptr) *status = ARCHIVE_NONE;
    return 0;
  }
  return set_resumable_replication(state, status);
}

// Until the decision is built every upload goes to a staging file.
int set_resumable_replication(conn_state *state, int *status) {
  state->direct_ingest = 0;
  state->rr_decided = 1;
  if (status != nullptr) *status = ARCHIVE_NONE;
  return 0;
}
