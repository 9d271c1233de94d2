#include "download.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "download_args.hpp"
#include "log.hpp"
#include "upload_done.hpp"
#include "zfs_child.hpp"

namespace {

constexpr const char kNone[] = "None";
constexpr const char kTokenUsed[] = "used";
constexpr const char kTokenNotUsed[] = "not used";
constexpr size_t kResponseBlockSize = 1024;

const char *name_or_none(const std::optional<std::string> &name) {
  return name ? name->c_str() : kNone;
}

const char *token_use(const conn_state *state) {
  return state->resume_token ? kTokenUsed : kTokenNotUsed;
}

std::optional<std::string> query_argument(struct MHD_Connection *connection, const char *key) {
  const char *value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// True once the child has ended (it stays waitable), or when it cannot be
// asked: either way no more output will come.
bool child_gone(conn_state *state) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(state->child_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    log_msg("download_reader_callback", state->client_info.c_str(), 0,
            "Unable to check the zfs send process: %s", errno_text(errno));
    return true;
  }
  return info.si_pid != 0;
}

}  // namespace

int req_download_callback(struct MHD_Connection *connection, conn_state *state, const char *,
                          size_t *, struct MHD_Response **response, const char **) {
  state->resume_token = query_argument(connection, "resume_token");
  state->start_snapshot = query_argument(connection, "start_snapshot");
  state->end_snapshot = query_argument(connection, "end_snapshot");
  if (!state->start_snapshot && !state->resume_token) {
    log_msg("req_download_callback", nullptr, 0, "Start snapshot or resume token required");
    return MHD_HTTP_BAD_REQUEST;
  }
  return setup_for_download_request(state, response);
}

int setup_for_download_request(conn_state *state, struct MHD_Response **response) {
  constexpr const char kFunc[] = "setup_for_download_request";
  const char *client = state->client_info.c_str();
  state->start_snapshot = with_pool_prefix(state->start_snapshot);
  state->end_snapshot = with_pool_prefix(state->end_snapshot);
  log_msg(kFunc, client, 0, "start_snapshot: %s, end_snapshot: %s, resume_token: %s",
          name_or_none(state->start_snapshot), name_or_none(state->end_snapshot), token_use(state));

  const std::vector<std::string> argv =
      zfs_send_argv(state->resume_token, state->start_snapshot, state->end_snapshot);
  if (!start_zfs_child(state, argv, child_data_end::stdout_end, kFunc,
                       "Unable to fork for zfs send command"))
    return MHD_HTTP_INTERNAL_SERVER_ERROR;

  // The record belongs to the router, so the response gets no free callback.
  *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kResponseBlockSize,
                                                &download_reader_callback, state, nullptr);
  if (*response == nullptr) return MHD_HTTP_INTERNAL_SERVER_ERROR;
  return MHD_HTTP_OK;
}

ssize_t download_reader_callback(void *cls, uint64_t, char *buf, size_t max) {
  conn_state *state = static_cast<conn_state *>(cls);
  if (max == 0) {
    close_fds(state);
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  // Only a full buffer or the end of the output goes back to the daemon.
  size_t count = 0;
  while (count < max) {
    const ssize_t got = read(state->fd, buf + count, max - count);
    if (got > 0) {
      count += static_cast<size_t>(got);
      continue;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      log_msg("download_reader_callback", state->client_info.c_str(), 0,
              "Failed to read from zfs send: %s", errno_text(errno));
      break;
    }
    // End of the pipe: a child that closed its output but still runs may
    // yet exit, so look again until it has.
    if (child_gone(state)) break;
  }
  if (count > 0) return static_cast<ssize_t>(count);
  close_fds(state);
  return MHD_CONTENT_READER_END_OF_STREAM;
}

void req_download_completed_callback(struct MHD_Connection *, conn_state *state,
                                     enum MHD_RequestTerminationCode code) {
  log_msg("req_download_completed_callback", state->client_info.c_str(), 0,
          "Snapshot download request completed. Start snapshot: %s, end snapshot: %s, "
          "resume_token: %s. Result: %s",
          name_or_none(state->start_snapshot), name_or_none(state->end_snapshot), token_use(state),
          termination_text(code));
  // A stream that did not reach its end still has the pipe open: closing it
  // stops a child that is still writing.
  if (state->fd_closed == 0) close_fds(state);
  sp_zfs_child_wait(state);
}
