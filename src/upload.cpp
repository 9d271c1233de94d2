#include "upload.hpp"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log.hpp"
#include "paths.hpp"
#include "response.hpp"
#include "status.hpp"
#include "upload_claim.hpp"
#include "upload_names.hpp"
#include "upload_staging.hpp"
#include "zfs_child.hpp"

namespace {

constexpr const char kFunc[] = "handle_upload_request";
constexpr const char kSetupFunc[] = "setup_for_resumable_upload_request";
constexpr const char kWriteFunc[] = "write_full";

// First call: refusals, then the sink. 0 to go on, else the HTTP status.
int set_up_sink(conn_state *state, struct MHD_Connection *connection) {
  const char *client = state->client_info.c_str();
  uint64_t offset = 0;
  const int status = selvaport_archive_status(state, &offset);
  if (status == ARCHIVE_COMPLETE) return MHD_HTTP_FORBIDDEN;

  log_msg(kFunc, client, 0, "Receiving %s", text_or_null(state->path));

  const char *type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                 MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type == nullptr || strcasecmp(type, kUploadContentType) != 0) {
    log_msg(kFunc, client, 0, "Invalid content type received for upload");
    return MHD_HTTP_BAD_REQUEST;
  }

  // A partial transfer goes on exactly where its stored bytes end.
  const char *header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kOffsetHeader);
  unsigned long received = 0;
  const bool parsed = header != nullptr && sscanf(header, "%lu", &received) == 1;
  if (status == ARCHIVE_PARTIAL) {
    if (header == nullptr) {
      log_msg(kFunc, client, 0, "Offset not provided for partial upload");
      return MHD_HTTP_BAD_REQUEST;
    }
    if (!parsed) {
      log_msg(kFunc, client, 0, "Unparseable offset provided");
      return MHD_HTTP_BAD_REQUEST;
    }
    if (received != offset) return refuse_offset(state, offset, received, kFunc);
  }

  if (state->direct_ingest == 1)
    return setup_for_resumable_upload_request(state) ? 0 : MHD_HTTP_INTERNAL_SERVER_ERROR;
  // The staging file itself must hold the offset the client goes on from: a
  // client resuming a file that is gone would send only the tail, to be
  // stored as the whole stream.
  return open_staging_file(state, parsed ? received : 0, kFunc);
}

// Copies a piece of the body into the buffer, writing each full block.
int take_piece(conn_state *state, const char *upload_data, size_t *upload_data_size) {
  while (*upload_data_size != 0) {
    const uint64_t room = state->buffer_size - state->buffer_fill;
    const size_t n = room < *upload_data_size ? static_cast<size_t>(room) : *upload_data_size;
    memcpy(state->buffer.get() + state->buffer_fill, upload_data, n);
    upload_data += n;
    *upload_data_size -= n;
    state->buffer_fill += n;
    if (state->buffer_fill == state->buffer_size) {
      if (write_full(state) != 0) {
        log_msg(kFunc, state->client_info.c_str(), 0, "Error when writing file: %s",
                errno_text(errno));
        return MHD_HTTP_INTERNAL_SERVER_ERROR;
      }
      state->buffer_fill = 0;
    }
  }
  return MHD_YES;
}

// zfs recv exits non-zero both for a stream it refused and for a mount that
// failed after a good receive: only the snapshot tells the two apart. A
// check that cannot tell leaves the wait's result as it was.
int received_or_failed(conn_state *state, int wait_result) {
  const int status = state->child_status;
  if (state->direct_ingest != 1 || wait_result != MHD_HTTP_OK || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 0)
    return wait_result;
  if (snapshot_check(state) != ARCHIVE_MISSING) return wait_result;
  log_msg(kFunc, state->client_info.c_str(), 0,
          "Snapshot not received: zfs recv exited with status %d", WEXITSTATUS(status));
  return MHD_HTTP_BAD_REQUEST;
}

// The end of the body: last block, close, reap, final name, answer.
int finish_upload(conn_state *state, const char **content_type, struct MHD_Response **response) {
  const char *client = state->client_info.c_str();
  if (state->buffer_fill != 0 && write_full(state) != 0) {
    log_msg(kFunc, client, 0, "Error when writing last file chunk: %s", errno_text(errno));
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  close_fds(state);
  const int result = received_or_failed(state, sp_zfs_child_wait(state));

  if (state->direct_ingest == 0) {
    const std::string &path = *state->path;
    const std::string final_path = final_upload_path(path);
    if (rename(host_path(path).c_str(), host_path(final_path).c_str()) != 0) {
      log_msg(kFunc, client, 0, "Error while renaming file: %s", errno_text(errno));
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    // Nothing more is written under this name: the next upload of it finds
    // the final file.
    release_upload_path(state);
  }

  *content_type = kContentTypeJson;
  const char *body = result == MHD_HTTP_OK ? kCompleteBody : kFailedBody;
  *response = response_from_text(body);
  return result;
}

}  // namespace

int req_upload_callback(struct MHD_Connection *connection, conn_state *state,
                        const char *upload_data, size_t *upload_data_size,
                        struct MHD_Response **response, const char **content_type) {
  if (state->pending_status != 0) {
    if (*upload_data_size != 0) {
      *upload_data_size = 0;  // the rest of a refused body is read and dropped
      return MHD_YES;
    }
    if (state->pending_response) {
      *response = state->pending_response.release();
      *content_type = state->pending_content_type;
    }
    return state->pending_status;
  }
  const bool data_call = *upload_data_size != 0;
  int result = MHD_HTTP_INTERNAL_SERVER_ERROR;
  if (state->path || handle_file_name(connection, state, nullptr) >= 0)
    result = handle_upload_request(state, connection, upload_data, upload_data_size, content_type,
                                   response);
  // The daemon refuses a response while body data is still unread, and
  // would close the connection without an answer: keep the status for the
  // call that ends the body.
  if (data_call && result != MHD_YES && result != MHD_NO) {
    state->pending_response.reset(*response);
    state->pending_content_type = *content_type;
    *response = nullptr;
    state->pending_status = result;
    *upload_data_size = 0;
    return MHD_YES;
  }
  return result;
}

int handle_upload_request(conn_state *state, struct MHD_Connection *connection,
                          const char *upload_data, size_t *upload_data_size,
                          const char **content_type, struct MHD_Response **response) {
  if (state->fd == 0) {
    if (!claim_upload_path(state)) {
      log_msg(kFunc, state->client_info.c_str(), 0, "Existing connection for %s : wait and retry",
              state->path->c_str());
      *response = response_from_text(kBusyRetryBody);
      *content_type = kContentTypeJson;
      return MHD_HTTP_SERVICE_UNAVAILABLE;
    }
    const int refused = set_up_sink(state, connection);
    if (refused != 0) return refused;
  }

  if (!state->buffer) {
    state->buffer.reset(new (std::nothrow) char[kUploadBufferSize]);
    if (!state->buffer) {
      fprintf(stderr, "Unable to allocate %lu bytes", static_cast<unsigned long>(kUploadBufferSize));
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    state->buffer_size = kUploadBufferSize;
    state->buffer_fill = 0;
  }
  if (state->start_time.tv_sec == 0) gettimeofday(&state->start_time, nullptr);
  gettimeofday(&state->end_time, nullptr);

  if (*upload_data_size != 0) return take_piece(state, upload_data, upload_data_size);
  return finish_upload(state, content_type, response);
}

bool setup_for_resumable_upload_request(conn_state *state) {
  // The decision always names the dataset before it chooses direct ingest.
  if (!state->zfs_recv_dest) return false;
  const std::vector<std::string> argv = {kZfsProgram, "recv", "-F", "-s", *state->zfs_recv_dest};
  return start_zfs_child(state, argv, child_data_end::stdin_end, kSetupFunc,
                         "Unable to fork for zfs receive command");
}

int write_full(conn_state *state) {
  if (state->buffer_fill == 0) return 0;
  const char *client = state->client_info.c_str();
  // The caller logs the error text of errno after the return: keep it the
  // one the failed write left, not what logging left behind.
  int error = 0;
  uint64_t done = 0;
  for (;;) {
    if (state->fd <= 0) {
      error = EBADF;
      log_msg(kWriteFunc, client, 0, "ERROR: No valid file descriptor for write");
      break;
    }
    const ssize_t n = write(state->fd, state->buffer.get() + done, state->buffer_fill - done);
    if (n < 0) {
      error = errno;
      log_msg(kWriteFunc, client, 0, "Error during write: %s", errno_text(error));
      break;
    }
    state->bytes_written += static_cast<uint64_t>(n);
    if (state->broken_pipe == 1) {
      error = EPIPE;
      break;
    }
    done += static_cast<uint64_t>(n);
    if (done >= state->buffer_fill) return 0;
  }
  if (state->broken_pipe == 1) {
    if (state->direct_ingest == 1)
      get_zfs_error_output(state);
    else
      log_msg(kWriteFunc, client, 0, "Broken pipe - ZFS command failure?");
  }
  errno = error;
  return -1;
}
