/*
 * Handles GET /abort by running "zfs receive -A" on the dataset the request names, which discards
 * the saved state of an interrupted resumable receive. The dataset comes from
 * state->zfs_recv_dest, which handle_file_name fills when the record has no path yet. The answer
 * is 200 with a JSON status of aborted or abort_failed, or 500 when the path step or the response
 * fails.
 */
#include "abort.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "log.hpp"
#include "response.hpp"
#include "upload_names.hpp"
#include "zfs_shell.hpp"

namespace {
constexpr const char kAbortedBody[] = "{ \"status\" : \"aborted\" }";
constexpr const char kAbortFailedBody[] = "{ \"status\" : \"abort_failed\" }";
}  // namespace

// The command line is as long as the dataset name needs: a shortened name
// would discard the state of another dataset.
int handle_abort_resume_token(const char *dataset, const char *client) {
  // With no dataset nothing is run and 1 is returned, which the caller treats as a failed abort.
  if (dataset == nullptr) return 1;
  std::string command;
  try {
    command = "zfs receive -A " + shell_quote(dataset);
  } catch (const std::bad_alloc &) {
    return 1;
  }
  // system() gives -1 when no shell can be started and the shell's wait status otherwise, so a
  // non-zero exit of zfs also counts as failure.
  const int result = system(command.c_str());
  if (result == -1) log_msg("handle_abort_resume_token", client, 0, "System command failed");
  return result;
}

int req_abort_callback(struct MHD_Connection *connection, conn_state *state, const char *,
                       size_t *, struct MHD_Response **response, const char **content_type) {
  *content_type = kContentTypeJson;
  if (!state->path && handle_file_name(connection, state, nullptr) < 0)
    return MHD_HTTP_INTERNAL_SERVER_ERROR;

  const char *client = state->client_info.c_str();
  const char *dataset = state->zfs_recv_dest ? state->zfs_recv_dest->c_str() : nullptr;
  const char *body = kAbortedBody;
  // A failed abort still answers 200; only the body tells the client it failed.
  if (handle_abort_resume_token(dataset, client) != 0) {
    log_msg("req_abort_callback", client, 0, "Failed to remove resumable state for %s",
            text_or_null(state->zfs_recv_dest));
    body = kAbortFailedBody;
  } else {
    log_msg("req_abort_callback", client, 0, "Resumable token removed");
  }
  *response = response_from_text(body);
  return *response != nullptr ? MHD_HTTP_OK : MHD_HTTP_INTERNAL_SERVER_ERROR;
}
