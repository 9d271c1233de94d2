// The ZFS child processes of a transfer: starting one on two pipes, logging
// its error output, closing the server's ends, reaping it.
#pragma once

#include <string>
#include <vector>

#include "conn_state.hpp"

// Which end of the data pipe the child gets: its standard input (zfs recv)
// or its standard output (zfs send).
enum class child_data_end { stdin_end, stdout_end };

// Starts "/sbin/zfs" with `argv` (argv[0] included) and no shell, on
// close-on-exec pipes for the data and for its standard error; the child
// starts with an empty signal mask. On success sets `data_pipe`,
// `stderr_pipe`, `child_pid`, `fd` and `stderr_fd` and returns true. On
// failure logs `pipe_error` or `fork_error` under `func` and returns false.
bool start_zfs_child(conn_state *state, const std::vector<std::string> &argv, child_data_end end,
                     const char *func, const char *fork_error);

// Logs what the child has written to its standard error so far; never blocks.
void get_zfs_error_output(conn_state *state);

// Closes the main descriptor, then reads the child's error output to its
// end (blocking until the child has closed it, which it does when it ends),
// logs its first 512 bytes when there are any and drops the rest, then
// closes the error pipe. Safe to call again.
void close_fds(conn_state *state);

// Reaps the record's own child: 200 for any exit (or no child), 400 for a
// signal or a failed wait.
int sp_zfs_child_wait(conn_state *state);
