#include "upload_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.hpp"
#include "paths.hpp"

namespace {
constexpr mode_t kStagingDirMode = 0700;
constexpr mode_t kStagingFileMode = 0600;
}  // namespace

std::string make_staging_dirs(const std::string &path, const char *base_dir, int *error) {
  const size_t base_length = strlen(base_dir);
  // Directories are only ever made below the base; a path elsewhere gets none.
  if (path.compare(0, base_length, base_dir) != 0) return "";
  for (size_t slash = path.find('/', base_length); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash <= base_length) continue;
    const std::string prefix = path.substr(0, slash);
    const std::string on_disk = host_path(prefix);
    struct stat st{};
    if (stat(on_disk.c_str(), &st) == 0) continue;
    // EEXIST: another upload made it since the stat, which is as good.
    if (mkdir(on_disk.c_str(), kStagingDirMode) != 0 && errno != EEXIST) {
      *error = errno;
      return prefix;
    }
  }
  return "";
}

int refuse_offset(const conn_state *state, uint64_t expected, uint64_t received, const char *func) {
  log_msg(func, state->client_info.c_str(), 0, "Invalid offset provided. Expected %lu, got %lu",
          static_cast<unsigned long>(expected), static_cast<unsigned long>(received));
  return MHD_HTTP_BAD_REQUEST;
}

int open_staging_file(conn_state *state, uint64_t offset, const char *func) {
  const char *client = state->client_info.c_str();
  const std::string &path = *state->path;
  // A resume goes on only in the very file that holds its first `offset`
  // bytes: nothing is made for it, neither directories nor the file.
  int flags = O_WRONLY | O_CLOEXEC;
  if (offset == 0) {
    int error = 0;
    const std::string failed = make_staging_dirs(path, state->base_dir, &error);
    if (!failed.empty()) {
      log_msg(func, client, 0, "Error creating directory %s: %s", failed.c_str(), errno_text(error));
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    flags |= O_CREAT;
  }
  // Never truncated: a resumed upload keeps the bytes it already has. Not
  // inherited by the zfs and shell children that other threads start.
  state->fd = open(host_path(path).c_str(), flags, kStagingFileMode);
  if (state->fd < 0) {
    const int error = errno;
    if (error == ENOENT && offset != 0) {
      state->fd = 0;
      return refuse_offset(state, 0, offset, func);
    }
    log_msg(func, client, 0, "Error while opening file : %s", errno_text(error));
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  struct stat st{};
  if (fstat(state->fd, &st) != 0) {
    log_msg(func, client, 0, "Error while opening file : %s", errno_text(errno));
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  const uint64_t stored = static_cast<uint64_t>(st.st_size);
  if (stored != offset) {
    close(state->fd);
    state->fd = 0;
    return refuse_offset(state, stored, offset, func);
  }
  if (offset != 0 && lseek(state->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    log_msg(func, client, 0, "Error while seeking: %s", errno_text(errno));
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  return 0;
}
