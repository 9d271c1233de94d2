/*
 * Turns the upload's file argument into the record's staging path and, when resumable replication
 * is enabled, decides once per record whether the body goes straight into zfs recv or into the
 * staging area. handle_file_argument validates and stores the path, then set_resumable_replication
 * runs decide, which derives the receive dataset and the staging and target directories, checks
 * the compressed mark and feature flag, scans the staging directory and maps the scan through the
 * status table. Only ARCHIVE_NONE leads to choose_direct_ingest. Paths are stored and compared
 * under connection_list_mutex because other requests read them.
 */
#include "upload_names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "log.hpp"
#include "paths.hpp"
#include "zfs_shell.hpp"

namespace {
constexpr const char kMetachars[] = "<>*?[]`$|;()&#\\";
constexpr const char kCompressedMark[] = ".gz";
constexpr const char kIncrementalMark[] = "_inc.";
constexpr const char kResyncMark[] = ".resync";
constexpr const char kDecide[] = "set_resumable_replication";
constexpr const char kScan[] = "staging_has_snapshots";
constexpr const char kTable[] = "get_archive_status_from_staging_status";

// Closes the directory whenever the handle leaves scope, including the early return for a matching
// partial file.
struct dir_closer {
  void operator()(DIR *dir) const { closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

bool contains(const std::string &text, const char *needle) {
  return text.find(needle) != std::string::npos;
}

// True when `entry` and `upload` have their first dot at the same place and
// the same bytes before it.
bool same_stem(const char *entry, const std::string &upload) {
  const char *dot = strchr(entry, '.');
  const size_t upload_dot = upload.find('.');
  if (dot == nullptr || upload_dot == std::string::npos) return false;
  // "abc.gz.part" against "abc.part" matches on "abc"; "ab.x" against "abc.x" fails because the
  // dots sit at 2 and 3.
  const size_t stem = static_cast<size_t>(dot - entry);
  return stem == upload_dot && upload.compare(0, stem, entry, stem) == 0;
}

// Stores `path` where other threads read it: only whole, only under the lock.
void store_path(conn_state *state, std::string path) {
  std::lock_guard<std::mutex> lock(connection_list_mutex);
  state->path = std::move(path);
}

// True when another live record holds the same `path` as `state`.
bool other_request_on(const conn_state *state) {
  std::lock_guard<std::mutex> lock(connection_list_mutex);
  for (const conn_state *other = connection_list; other != nullptr; other = other->next) {
    // Unlike claim_upload_path, any record with an equal path counts here, claimed or not.
    if (other == state || !other->path) continue;
    if (*other->path == *state->path) return true;
  }
  return false;
}

// The direct-ingest rewrite and the search for a live request on the same
// upload. Gives ARCHIVE_NONE, ARCHIVE_WAIT_RETRY or ARCHIVE_INTERNAL_ERROR.
int choose_direct_ingest(conn_state *state) {
  const char *client = state->client_info.c_str();
  state->direct_ingest = 1;
  state->base_dir = kDirectBase;
  try {
    // The rewrite relies on the path starting with kStagingBase, as handle_file_argument builds
    // it; the dataset is then derived again from the rewritten path.
    const std::string old_path = *state->path;
    store_path(state, kDirectBase + old_path.substr(strlen(kStagingBase)));
  } catch (const std::bad_alloc &) {
    log_msg(kDecide, client, 0, "Failed to allocate memory for new filename");
    return ARCHIVE_INTERNAL_ERROR;
  }
  const int derived = set_zfs_recv_dest(state);
  // A live request on the same path is reported before any derivation failure, so the client is
  // told to retry.
  if (other_request_on(state)) {
    log_msg(kDecide, client, 0, "Existing connection for %s : wait and retry", state->path->c_str());
    return ARCHIVE_WAIT_RETRY;
  }
  return derived == 0 ? ARCHIVE_NONE : ARCHIVE_INTERNAL_ERROR;
}

// Decision steps up to the table: the names, the flag, the tests and the scan.
int decide(conn_state *state) {
  const char *client = state->client_info.c_str();
  // This must come first: get_staging_dir and the target directory below both read zfs_recv_dest.
  if (set_zfs_recv_dest(state) != 0) return ARCHIVE_INTERNAL_ERROR;
  if (get_staging_dir(state) != 0) {
    log_msg(kDecide, client, 0, "Unable to determine staging directory");
    return ARCHIVE_INTERNAL_ERROR;
  }
  try {
    const std::string &dest = *state->zfs_recv_dest;
    // The staging dataset prefix is swapped for kDirectBase; a receive dataset no longer than the
    // prefix leaves just kDirectBase.
    const size_t prefix = strlen(kStagingDatasetPrefix);
    state->target_dir = kDirectBase + (dest.size() > prefix ? dest.substr(prefix) : std::string());
  } catch (const std::bad_alloc &) {
    log_msg(kDecide, client, 0, "Unable to determine target directory");
    return ARCHIVE_INTERNAL_ERROR;
  }

  const std::string &path = *state->path;
  // Both checks run and log even when the first has already turned resumable off.
  int resumable = 1;
  if (contains(path, kCompressedMark)) {
    log_msg(kDecide, client, 0, "Client is not using resumable replication");
    resumable = 0;
  }
  struct stat marker{};
  if (stat(host_path(kResumableMarker).c_str(), &marker) != 0) {
    log_msg(kDecide, client, 0, "Feature flag not present, disabling resumable replication");
    resumable = 0;
  }
  // The first character of target_dir is dropped to form the dataset name for the existence test.
  const bool dataset_missing = !zfs_dataset_exists(state->target_dir->substr(1));
  state->snapshot_type = contains(path, kIncrementalMark) ? SNAPSHOT_INCREMENTAL : SNAPSHOT_FULL;
  state->staging_status = staging_has_snapshots(state);

  const int status = get_archive_status_from_staging_status(state, resumable, dataset_missing);
  if (status == ARCHIVE_NONE) return choose_direct_ingest(state);
  return status;
}

}  // namespace

std::string final_upload_path(const std::string &path) {
  // Relies on the path ending in kPartSuffix, which validate_file_name enforces; only that suffix
  // is cut off.
  return path.substr(0, path.size() - kPartSuffixLength);
}

int has_shell_metachar(const char *text) {
  if (text == nullptr) return 0;
  return strpbrk(text, kMetachars) != nullptr ? 1 : 0;
}

int validate_file_name(const char *file) {
  // The accepted form is first/second/last with exactly two slashes, non-empty first and second
  // parts and no ".." anywhere; each failed rule has its own negative code, logged by the caller.
  if (file == nullptr) return -1;
  if (strstr(file, "..") != nullptr) return -2;
  const char *first = strchr(file, '/');
  if (first == nullptr || first == file) return -3;
  const char *second = strchr(first + 1, '/');
  if (second == nullptr || second == first + 1) return -4;
  // For example "/x/y" fails with -3, "x//y" with -4 and "x/y/z/w" with -5.
  if (strchr(second + 1, '/') != nullptr) return -5;
  const char *last = second + 1;
  const size_t length = strlen(last);
  // A last component that is exactly the suffix passes the length test.
  if (length < kPartSuffixLength) return -6;
  if (strcmp(last + length - kPartSuffixLength, kPartSuffix) != 0) return -7;
  if (has_shell_metachar(last)) return -8;
  return 0;
}

int handle_file_name(struct MHD_Connection *connection, conn_state *state, int *status) {
  return handle_file_argument(
      MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "file"), state, status);
}

int handle_file_argument(const char *file, conn_state *state, int *status) {
  // These defaults are set before validation, so a rejected name still leaves them on the record.
  state->base_dir = kStagingBase;
  state->direct_ingest = resumable_enabled;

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
  store_path(state, std::move(path));

  // The decision runs once per record: later calls, or calls with resumable replication off,
  // report ARCHIVE_NONE without scanning anything.
  if (resumable_enabled == 0 || state->rr_decided == 1) {
    if (status != nullptr) *status = ARCHIVE_NONE;
    return 0;
  }
  if (set_resumable_replication(state, status) != 0) {
    log_msg("handle_file_name", nullptr, 0, "Setting resumable replication internal error");
    return -1;
  }
  return 0;
}

int set_resumable_replication(conn_state *state, int *status) {
  // Cleared first so that only choose_direct_ingest can turn direct ingest on.
  state->direct_ingest = 0;
  const int decided = decide(state);
  // Marked decided even when decide failed, so a later call does not run it again.
  state->rr_decided = 1;
  log_msg(kDecide, state->client_info.c_str(), 0, "RR %sabled for %s",
          state->direct_ingest == 1 ? "en" : "dis", state->path->c_str());
  if (decided == ARCHIVE_INTERNAL_ERROR) return -1;
  // An internal error returns -1 and leaves *status untouched; ARCHIVE_WAIT_RETRY and the other
  // decisions are handed back with 0.
  if (status != nullptr) *status = decided;
  return 0;
}

int set_zfs_recv_dest(conn_state *state) {
  // Reset first so a failed allocation leaves no stale dataset; "/a/b/c.part" loses its first
  // character and everything from the last slash, giving "a/b".
  state->zfs_recv_dest.reset();
  try {
    std::string dest = state->path->substr(1);
    const size_t slash = dest.rfind('/');
    if (slash != std::string::npos) dest.resize(slash);
    state->zfs_recv_dest = std::move(dest);
  } catch (const std::bad_alloc &) {
    log_msg("set_zfs_recv_dest", state->client_info.c_str(), 0, "Failed to allocate memory");
    return -1;
  }
  return 0;
}

int get_staging_dir(conn_state *state) {
  try {
    // With zfs_recv_dest "a/b" this gives "/a/b", the directory holding the upload.
    state->staging_dir = "/" + *state->zfs_recv_dest;
  } catch (const std::bad_alloc &) {
    log_msg("get_staging_dir", state->client_info.c_str(), 0, "Unable to allocate memory");
    return -1;
  }
  return 0;
}

int staging_has_snapshots(conn_state *state) {
  const char *client = state->client_info.c_str();
  dir_handle dir(opendir(host_path(*state->staging_dir).c_str()));
  if (!dir) {
    const int error = errno;
    // A missing directory counts as empty; any other failure returns the negative errno, which the
    // table maps to ARCHIVE_INTERNAL_ERROR.
    if (error == ENOENT) return STAGING_EMPTY;
    log_msg(kScan, client, 0, "opendir error: %s", errno_text(error));
    return -error;
  }
  const std::string &path = *state->path;
  const std::string upload = path.substr(path.rfind('/') + 1);
  int result = STAGING_EMPTY;
  while (const struct dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // A resync file sticks: no later entry except a matching partial file changes the result.
    if (strstr(name, kResyncMark) != nullptr) {
      log_msg(kScan, client, 0, "Found resync file: %s", name);
      result = STAGING_HAS_RESYNC;
      continue;
    }
    // A partial file counts only when its stem matches the upload's, and then ends the scan at
    // once; a part file of another stem falls through and counts as a snapshot.
    if (strstr(name, kPartSuffix) != nullptr && same_stem(name, upload)) {
      log_msg(kScan, client, 0, "Found partial file");
      return STAGING_HAS_PART;
    }
    if (result != STAGING_HAS_RESYNC) result = STAGING_HAS_SNAPS;
  }
  return result;
}

int get_archive_status_from_staging_status(const conn_state *state, int resumable,
                                           bool dataset_missing) {
  const char *client = state->client_info.c_str();
  // Blocks direct ingest for an incremental stream whose target dataset is missing, both with
  // snapshots staged and with an empty staging area.
  const bool incremental_without_target =
      state->snapshot_type == SNAPSHOT_INCREMENTAL && dataset_missing;
  switch (state->staging_status) {
    // A matching partial file is reported as partial even when resumable is 0.
    case STAGING_HAS_PART:
      log_msg(kTable, client, 0, "Staging area has .part file");
      return ARCHIVE_PARTIAL;
    case STAGING_HAS_RESYNC:
      log_msg(kTable, client, 0, "Staging area %s has .resync file", text_or_null(state->staging_dir));
      return ARCHIVE_NO_DIRECT_INGEST;
    case STAGING_HAS_SNAPS:
      if (resumable == 0) {
        log_msg(kTable, client, 0, "Staging area has snaps, client not using RR: no direct ingest");
        return ARCHIVE_NO_DIRECT_INGEST;
      }
      if (incremental_without_target) {
        log_msg(kTable, client, 0, "Target fs does not exist yet: no direct ingest");
        return ARCHIVE_NO_DIRECT_INGEST;
      }
      log_msg(kTable, client, 0, "Staging area has snaps: wait and retry");
      // Staged snapshots on a resumable upload make the client wait and retry.
      return ARCHIVE_WAIT_RETRY;
    case STAGING_EMPTY:
      if (resumable == 0 || incremental_without_target) return ARCHIVE_NO_DIRECT_INGEST;
      // This is the only case that leads to direct ingest.
      return ARCHIVE_NONE;
    // Negative scan results, that is opendir errors, land here.
    default:
      return ARCHIVE_INTERNAL_ERROR;
  }
}
