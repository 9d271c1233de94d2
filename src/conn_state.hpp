// The per-request transfer record, the route table row, and the values
// that the handlers exchange.
#pragma once

#include <microhttpd.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "response.hpp"

enum request_kind { REQ_CHECK = 1, REQ_STATUS = 2, REQ_UPLOAD = 3, REQ_DOWNLOAD = 4, REQ_ABORT = 5 };

enum archive_status {
  ARCHIVE_NONE = 0,
  ARCHIVE_INTERNAL_ERROR = 1,
  ARCHIVE_MISSING = 2,
  ARCHIVE_PARTIAL = 3,
  ARCHIVE_RESUMABLE = 4,
  ARCHIVE_NO_DIRECT_INGEST = 5,
  ARCHIVE_WAIT_RETRY = 6,
  ARCHIVE_COMPLETE = 100,
};

// Result of the staging-directory scan; a negative value is a negated errno.
enum staging_scan {
  STAGING_EMPTY = 0,
  STAGING_HAS_SNAPS = 1,
  STAGING_HAS_RESYNC = 2,
  STAGING_HAS_PART = 3,
};

enum snapshot_kind { SNAPSHOT_INCREMENTAL = 1, SNAPSHOT_FULL = 2 };

struct conn_state;

// A route handler returns MHD_YES/MHD_NO (handed to the daemon as they are)
// or an HTTP status. It lowers *upload_data_size to what it leaves unread.
using route_handler = int (*)(struct MHD_Connection *connection, conn_state *state,
                              const char *upload_data, size_t *upload_data_size,
                              struct MHD_Response **response, const char **content_type);
using route_completion = void (*)(struct MHD_Connection *connection, conn_state *state,
                                  enum MHD_RequestTerminationCode code);

struct route_entry {
  const char *method;
  const char *url;
  int kind;
  route_handler handler;
  route_completion completion;  // may be null
};

inline constexpr size_t kZfsStderrSize = 512;

// One per admitted request. Descriptors and the child id use 0 for none.
// Owned texts are std::optional: absent and empty are different values.
struct conn_state {
  std::optional<std::string> path;
  std::optional<std::string> zfs_recv_dest;
  int fd = 0;
  int stderr_fd = 0;
  int data_pipe[2] = {0, 0};
  int stderr_pipe[2] = {0, 0};
  int fd_closed = 0;
  std::unique_ptr<char[]> buffer;
  uint64_t buffer_size = 0;
  uint64_t buffer_fill = 0;
  std::optional<std::string> start_snapshot;
  std::optional<std::string> end_snapshot;
  int direct_ingest = 0;
  std::optional<std::string> resume_token;
  int token_fetched = 0;
  int staging_status = STAGING_EMPTY;
  char zfs_stderr[kZfsStderrSize + 1] = {};  // the last byte is never written
  int snapshot_type = 0;
  int rr_decided = 0;
  int tid = 0;
  pid_t child_pid = 0;
  int child_status = 0;
  std::atomic<int> broken_pipe{0};
  const char *base_dir = nullptr;  // one of the fixed base texts, not owned
  std::optional<std::string> staging_dir;
  std::optional<std::string> target_dir;
  struct timeval start_time{};
  struct timeval end_time{};
  std::string client_info;
  uint64_t bytes_written = 0;
  // A refusal decided while the body was still arriving: the daemon takes
  // a response only once the body is in, so the answer waits for it. The
  // response is kept when the refusal has a body of its own.
  int pending_status = 0;
  response_handle pending_response;
  const char *pending_content_type = nullptr;
  // 1 while this upload holds its `path` against every other upload of the
  // same name. Read and written only under connection_list_mutex.
  int path_claimed = 0;
  conn_state *next = nullptr;
  const route_entry *route = nullptr;

  conn_state() = default;
  conn_state(const conn_state &) = delete;
  conn_state &operator=(const conn_state &) = delete;
  // A safety net: the routes close their descriptors before the record goes.
  ~conn_state();
};

// The text of an optional value for a "%s", with "(null)" for none.
inline const char *text_or_null(const std::optional<std::string> &text) {
  return text ? text->c_str() : "(null)";
}

// Live records, newest first. The mutex guards the head and every `next`,
// every store of a linked record's `path`, and every `path_claimed`.
extern conn_state *connection_list;
extern std::mutex connection_list_mutex;

// Process-wide settings, written before the first daemon starts.
extern int64_t connection_limit;
extern int resumable_enabled;
