/*
 * Finishes an upload request when the daemon reports its end. It logs the termination reason, runs
 * the ingest script for a direct ingest whose sink was already closed, and otherwise closes and
 * reaps what is still open. It then logs the transfer figures, taken from start_time, end_time and
 * bytes_written as the upload handler left them on the record, and mounts the target dataset if it
 * is not mounted.
 */
#include "upload_done.hpp"

#include <cstdlib>
#include <string>

#include "log.hpp"
#include "paths.hpp"
#include "zfs_child.hpp"
#include "zfs_shell.hpp"

namespace {
// Indexed by the termination code, so the order must follow the daemon's enum; the two client-side
// endings share one text.
const char *const termination_texts[] = {
    "Success",                      // MHD_REQUEST_TERMINATED_COMPLETED_OK
    "Connection error",             // MHD_REQUEST_TERMINATED_WITH_ERROR
    "Connection timeout",           // MHD_REQUEST_TERMINATED_TIMEOUT_REACHED
    "Daemon shutdown",              // MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN
    "Connection closed by client",  // MHD_REQUEST_TERMINATED_READ_ERROR
    "Connection closed by client",  // MHD_REQUEST_TERMINATED_CLIENT_ABORT
};
constexpr const char kUnknownTermination[] = "Unknown termination code";
constexpr const char kFunc[] = "req_upload_completed_callback";
constexpr const char kIngestCommand[] = "direct_ingest";

// Hands a finished direct ingest to the ingest script and logs its status.
void run_ingest_script(const conn_state *state) {
  // The path is shell-quoted because system() hands the line to a shell; the logged status is
  // system()'s raw return, a wait status, not the script's exit code.
  const std::string command =
      host_path(kIngestScript) + " " + kIngestCommand + " " + shell_quote(*state->path);
  const int status = system(command.c_str());
  log_msg(kFunc, state->client_info.c_str(), 0, "Direct ingest cmd %s returned %d",
          command.c_str(), status);
}

}  // namespace

const char *termination_text(unsigned int code) {
  // With six entries, code 6 and above gets the unknown text instead of a read past the array.
  if (code >= sizeof termination_texts / sizeof termination_texts[0]) return kUnknownTermination;
  return termination_texts[code];
}

transfer_figures compute_transfer_figures(const struct timeval &start, const struct timeval &end,
                                          uint64_t bytes) {
  // Microseconds may be negative and borrow from the seconds: 10.900000 to 12.100000 gives 2 +
  // (-800000 / 1e6) = 1.2 s, and 6291456 bytes then give 5242880 B/s, which is 5 MBps.
  const float micros = static_cast<float>(end.tv_usec - start.tv_usec);
  const float seconds = static_cast<float>(static_cast<double>(end.tv_sec - start.tv_sec) +
                                           static_cast<double>(micros) / 1000000.0);
  const float per_second = static_cast<float>(bytes) / seconds;
  const float mbps = static_cast<float>(static_cast<double>(per_second) / 1024.0 / 1024.0);
  return {seconds, mbps};
}

void req_upload_completed_callback(struct MHD_Connection *, conn_state *state,
                                   enum MHD_RequestTerminationCode code) {
  const char *client = state->client_info.c_str();
  log_msg(kFunc, client, 0, "Upload file request completed for %s (%s)", text_or_null(state->path),
          termination_text(static_cast<unsigned int>(code)));

  const transfer_figures figures =
      compute_transfer_figures(state->start_time, state->end_time, state->bytes_written);

  const char *word = "";
  // A set fd_closed means the sink was already closed, so the transfer is reported complete;
  // otherwise the sink is closed and the child waited for here, and the line says "not complete".
  if (state->fd_closed == 1) {
    if (state->direct_ingest == 1 && state->path) run_ingest_script(state);
  } else {
    close_fds(state);
    sp_zfs_child_wait(state);
    word = "not ";
  }

  log_msg(kFunc, client, 0,
          "Transfer %scomplete for %s. Received %zu bytes in %f secs (%.02f MBps)", word,
          text_or_null(state->path), static_cast<size_t>(state->bytes_written),
          static_cast<double>(figures.seconds), static_cast<double>(figures.mbps));

  if (!state->target_dir) return;
  const std::string &target = *state->target_dir;
  // Dataset names take no leading slash: "/a/b" becomes "a/b", and an empty name stays empty.
  const std::string dataset = target.empty() || target[0] != '/' ? target : target.substr(1);
  if (!zfs_dataset_mounted(dataset)) zfs_dataset_mount(dataset);
}
