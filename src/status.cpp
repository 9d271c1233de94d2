/*
 * Answers the status route: how much of an upload is stored and whether a ZFS receive can resume.
 * selvaport_archive_status checks, in order, the file at the request path, the finished file, a
 * gzip partial variant when the staging status reports a part, and finally, for direct ingest, the
 * receive_resume_token read through zfs get. get_resume_token parses that output and falls back to
 * a zfs list snapshot check when no token is set. req_status_callback turns the resulting ARCHIVE_
 * code into a JSON body or an error status.
 */
#include "status.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "log.hpp"
#include "paths.hpp"
#include "response.hpp"
#include "upload_names.hpp"
#include "zfs_shell.hpp"

namespace {

constexpr const char kToken[] = "get_resume_token";
constexpr const char kStatus[] = "req_status_callback";
constexpr size_t kTokenOutputSize = 1024;
constexpr size_t kMinTokenLength = 64;
// The snapshot part of a name is the 19 characters that follow '@' in the upload path.
constexpr size_t kSnapshotSuffixLength = 19;
constexpr const char kNoDataset[] = "dataset does not exist";
// A token holding any other character, or shorter than kMinTokenLength, is rejected as invalid.
constexpr const char kTokenDigits[] = "0123456789abcdefABCDEF-";

constexpr const char kMissingBody[] = "{ \"status\" : \"missing\" }";
constexpr const char kPartialBody[] = "{ \"status\" : \"partial\", \"offset\" : \"%lu\" }";
constexpr const char kResumableBody[] = "{ \"status\" : \"resumable\", \"token\" : \"%s\" }";
constexpr const char kNoDirectIngestBody[] = "{ \"status\" : \"no_direct_ingest\" }";
constexpr const char kWaitRetryBody[] = "{ \"status\" : \"wait_retry\" }";

// Closes a popen stream; the child's exit status is discarded.
struct pipe_closer {
  void operator()(FILE *stream) const { pclose(stream); }
};

// The size of the file at logical path `path`, or none when stat fails.
std::optional<uint64_t> stored_size(const std::string &path) {
  struct stat st{};
  // Any stat failure, not only a missing file, reads as absent.
  if (stat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

int snapshot_check(conn_state *state) {
  const char *client = state->client_info.c_str();
  if (!state->path) {
    log_msg(kToken, client, 0, "No filename provided");
    return ARCHIVE_INTERNAL_ERROR;
  }
  // Paths shorter than kPartSuffixLength are rejected before any parsing.
  if (state->path->size() < kPartSuffixLength) {
    log_msg(kToken, client, 0, "Provided filename appears invalid: %s", state->path->c_str());
    return ARCHIVE_INTERNAL_ERROR;
  }
  const std::optional<std::string> name = get_snapname_from_filename(state, *state->path);
  if (!name) return ARCHIVE_INTERNAL_ERROR;
  std::string command;
  try {
    // shell_quote keeps the name one argument; all output is discarded and only the exit status
    // counts.
    command = "zfs list -t snap " + shell_quote(*name) + " >/dev/null 2>&1";
  } catch (const std::bad_alloc &) {
    log_msg(kToken, client, 0, "Failed to allocate memory");
    return ARCHIVE_INTERNAL_ERROR;
  }
  // 0 means zfs list found the snapshot, -1 that no shell could be run; any other status,
  // including a failed shell, reads as missing.
  const int result = system(command.c_str());
  if (result == 0) return ARCHIVE_COMPLETE;
  if (result == -1) {
    log_msg(kToken, client, 0, "Failed to get snapshot status");
    return ARCHIVE_INTERNAL_ERROR;
  }
  return ARCHIVE_MISSING;
}

token_reading parse_resume_token_output(std::string_view output) {
  // An absent dataset shows in the error text, which 2>&1 merged into the output.
  if (output.find(kNoDataset) != std::string_view::npos) return {token_reading::missing_dataset, {}};
  // With -H, zfs get prints tab-separated name, property, value and source, so the value lies
  // between the second and third tab.
  const size_t first = output.find('\t');
  const size_t second = first == std::string_view::npos ? first : output.find('\t', first + 1);
  const size_t third = second == std::string_view::npos ? second : output.find('\t', second + 1);
  if (third == std::string_view::npos) return {token_reading::bad_format, {}};
  const std::string value(output.substr(second + 1, third - second - 1));
  // zfs prints '-' for an unset property; any value starting with '-' counts as no token and sends
  // the caller to the snapshot check.
  if (!value.empty() && value[0] == '-') return {token_reading::no_token, value};
  if (value.size() < kMinTokenLength || value.find_first_not_of(kTokenDigits) != std::string::npos)
    return {token_reading::invalid_token, value};
  return {token_reading::token, value};
}

// The leading slash is skipped and the dataset runs to the third slash after it: "/a/b/c/d@" plus
// 19 characters gives "a/b/c@" and those 19 characters; anything after them is ignored.
std::optional<std::string> snapname_from_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  size_t slashes = 0;
  size_t at = 1;
  for (; at < path.size() && slashes < 3; ++at)
    if (path[at] == '/') ++slashes;
  if (slashes < 3) return std::nullopt;
  const size_t dataset_end = at - 1;  // the third slash
  const size_t sign = path.find('@', at);
  if (sign == std::string_view::npos) return std::nullopt;
  // Fewer than 19 characters after '@' fail the parse.
  if (path.size() - (sign + 1) < kSnapshotSuffixLength) return std::nullopt;
  std::string name(path.substr(1, dataset_end - 1));
  name += '@';
  name += path.substr(sign + 1, kSnapshotSuffixLength);
  return name;
}

std::optional<std::string> get_snapname_from_filename(const conn_state *state,
                                                      const std::string &path) {
  std::optional<std::string> name;
  try {
    // Only allocation throws here; a parse failure comes back as no value and is logged below.
    name = snapname_from_path(path);
  } catch (const std::bad_alloc &) {
    log_msg("get_snapname_from_filename", state->client_info.c_str(), 0,
            "Failed to allocate memory for snapshot name: %s", path.c_str());
    return std::nullopt;
  }
  if (!name)
    log_msg("get_snapname_from_filename", state->client_info.c_str(), 0,
            "Failed to parse snapshot name: %s", path.c_str());
  return name;
}

int get_resume_token(conn_state *state) {
  const char *client = state->client_info.c_str();
  // zfs_recv_dest names the dataset whose token is asked for, so it must already be set.
  if (!state->zfs_recv_dest) {
    log_msg(kToken, client, 0, "Cannot get resume token, zfs_recv_dest is NULL");
    return ARCHIVE_INTERNAL_ERROR;
  }
  std::string command;
  try {
    command = "zfs get -H receive_resume_token " + shell_quote(*state->zfs_recv_dest) + " 2>&1";
  } catch (const std::bad_alloc &) {
    log_msg(kToken, client, 0, "Failed to allocate memory: %s", errno_text(ENOMEM));
    return ARCHIVE_INTERNAL_ERROR;
  }
  std::unique_ptr<FILE, pipe_closer> stream(popen(command.c_str(), "r"));
  if (!stream) {
    log_msg(kToken, client, 0, "Failed to execute cmd to get token: %s", errno_text(errno));
    return ARCHIVE_INTERNAL_ERROR;
  }
  char output[kTokenOutputSize] = {};
  // Reads at most 1023 bytes; the zeroed buffer keeps the text terminated for parsing and logging.
  const size_t count = fread(output, 1, sizeof output - 1, stream.get());
  if (ferror(stream.get())) {
    log_msg(kToken, client, 0, "Error on fread, got '%s'", output);
    return ARCHIVE_INTERNAL_ERROR;
  }
  // The child is reaped before parsing; its exit status is not checked, so success is judged from
  // the text alone.
  stream.reset();
  if (count == 0) {
    log_msg(kToken, client, 0, "Unexpected output format from zfs get");
    return ARCHIVE_INTERNAL_ERROR;
  }
  // Set once zfs produced output, so selvaport_archive_status does not ask for a token again on
  // this state.
  state->token_fetched = 1;

  token_reading reading;
  try {
    reading = parse_resume_token_output(output);
  } catch (const std::bad_alloc &) {
    log_msg(kToken, client, 0, "Failed to allocate memory: %s", errno_text(ENOMEM));
    return ARCHIVE_INTERNAL_ERROR;
  }
  switch (reading.kind) {
    case token_reading::missing_dataset:
      return ARCHIVE_MISSING;
    case token_reading::bad_format:
      log_msg(kToken, client, 0, "Unexpected output format from zfs get");
      return ARCHIVE_INTERNAL_ERROR;
    case token_reading::no_token:
      // Without a token, whether the snapshot already exists decides complete or missing.
      return snapshot_check(state);
    case token_reading::invalid_token:
      log_msg(kToken, client, 0, "Invalid resume token received: %s", reading.value.c_str());
      return ARCHIVE_INTERNAL_ERROR;
    case token_reading::token:
      break;
  }
  // Kept for req_status_callback, which puts it in the resumable body.
  state->resume_token = std::move(reading.value);
  return ARCHIVE_RESUMABLE;
}

int selvaport_archive_status(conn_state *state, uint64_t *offset) {
  *offset = 0;
  // Dereferenced unchecked, so callers must have set state->path.
  const std::string &path = *state->path;
  // A file at the request path is a partial upload, and its size is the offset to resume from.
  if (auto size = stored_size(path)) {
    *offset = *size;
    return ARCHIVE_PARTIAL;
  }
  const std::string stem = final_upload_path(path);
  // final_upload_path names the finished file; its presence means the upload is complete.
  if (stored_size(stem)) return ARCHIVE_COMPLETE;
  // When staging reports a part and the name lacks ".gz", the compressed part name stem + ".gz" +
  // kPartSuffix is tried as well.
  if (state->staging_status == STAGING_HAS_PART && path.find(".gz") == std::string::npos) {
    std::optional<std::string> variant;
    try {
      variant = stem + ".gz" + kPartSuffix;
    } catch (const std::bad_alloc &) {
      log_msg("selvaport_archive_status", state->client_info.c_str(), 0, "malloc() failed");
    }
    if (variant) {
      if (auto size = stored_size(*variant)) {
        *offset = *size;
        return ARCHIVE_PARTIAL;
      }
    }
  }
  // Without direct ingest, or once zfs has been asked, nothing further can be learned, so the
  // answer is missing.
  if (state->direct_ingest != 1) return ARCHIVE_MISSING;
  if (state->token_fetched != 0) return ARCHIVE_MISSING;
  return get_resume_token(state);
}

int req_status_callback(struct MHD_Connection *connection, conn_state *state, const char *,
                        size_t *, struct MHD_Response **response, const char **content_type) {
  // ARCHIVE_NONE leaves the decision to selvaport_archive_status; handle_file_name may already set
  // a final status.
  int status = ARCHIVE_NONE;
  if (!state->path && handle_file_name(connection, state, &status) < 0)
    return MHD_HTTP_INTERNAL_SERVER_ERROR;

  uint64_t offset = 0;
  // Any other status from handle_file_name is answered as it stands.
  if (status == ARCHIVE_NONE || status == ARCHIVE_PARTIAL)
    status = selvaport_archive_status(state, &offset);

  const char *client = state->client_info.c_str();
  const char *path = state->path->c_str();
  std::string body;
  switch (status) {
    case ARCHIVE_MISSING:
      log_msg(kStatus, client, 0, "Status request for %s : missing", path);
      body = kMissingBody;
      break;
    case ARCHIVE_PARTIAL:
      log_msg(kStatus, client, 0, "Status request for %s : partial at %lu bytes", path,
              static_cast<unsigned long>(offset));
      // The offset is printed as %lu, so it is cast to unsigned long to match.
      body = format_text(kPartialBody, static_cast<unsigned long>(offset));
      break;
    case ARCHIVE_RESUMABLE:
      log_msg(kStatus, client, 0, "Status request for %s : resumable with token %s", path,
              text_or_null(state->resume_token));
      body = format_text(kResumableBody, text_or_null(state->resume_token));
      break;
    case ARCHIVE_COMPLETE:
      log_msg(kStatus, client, 0, "Status request for %s : complete", path);
      body = kCompleteBody;
      break;
    case ARCHIVE_NO_DIRECT_INGEST:
      log_msg(kStatus, client, 0, "Status request for %s : %s", path, "no_direct_ingest");
      body = kNoDirectIngestBody;
      break;
    case ARCHIVE_WAIT_RETRY:
      log_msg(kStatus, client, 0, "Status request for %s : %s", path, "wait_retry");
      body = kWaitRetryBody;
      break;
    case ARCHIVE_INTERNAL_ERROR:
      log_msg(kStatus, client, 0, "Status request for %s : internal_error", path);
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    // Any code without a body, ARCHIVE_NONE included, becomes a 500 page.
    default:
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  *response = response_from_text(body.c_str());
  *content_type = kContentTypeJson;
  // If response_from_text returned null, this 200 without a response makes the router drop the
  // connection.
  return MHD_HTTP_OK;
}
