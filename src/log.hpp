// The log line, error texts and whole-file reads.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <optional>
#include <string>

// Writes one line "<prefix><message>\n" to the log file with one appending
// write, or to standard output when the log file cannot be opened. `client`
// may be null ("N/A"). Line feeds that end the message are dropped; every
// other control byte, in the client text and the message, is written \xHH.
void log_msg(const char *func, const char *client, int echo, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The prefix of a log line for the time `tv` (null: time unknown), as long
// as the client text needs; control bytes written \xHH.
std::string format_log_prefix(const struct timeval *tv, const char *client, int tid,
                              const char *func);

// The text of `fmt` with its values, however long.
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The text of an error code; valid until this thread calls it again.
const char *errno_text(int code);

// Reads exactly `count` bytes: 0, the errno of a failed read, or -1 at an
// early end of file.
int read_full(int fd, void *buffer, size_t count);

// The whole file as a text (NUL bytes kept), or none after a logged failure.
// `fs_path`, when given, is opened in place of `path`; lines name `path`.
std::optional<std::string> read_text_file(const char *path, const char *fs_path = nullptr);

// The kernel id of the calling thread.
int current_tid();
