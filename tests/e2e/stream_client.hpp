// Helpers for streamed response bodies: a libcurl GET that can hand the
// body to a sink, stop early or speak HTTP/1.0; a byte pattern that can be
// generated and checked piece by piece; the daemon's children and pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct stream_request {
  std::string target;
  bool http10 = false;
  // The client gives up (closes the connection) once this many body bytes arrived.
  uint64_t stop_after = std::numeric_limits<uint64_t>::max();
  // When set, body bytes go here instead of into the reply.
  std::function<void(const char *, size_t)> sink;
  long timeout_seconds = 120;
};

struct stream_reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t received = 0;  // body bytes received, kept or not
  bool completed = false;  // the transfer ended without a client-side error
  std::string error;

  std::string header(const std::string &name) const;
};

stream_reply fetch_stream(int port, const stream_request &req);

// The byte at offset i depends on i alone, with no short period.
void fill_pattern(char *out, size_t count, uint64_t offset);
std::string pattern_bytes(size_t count, uint64_t offset = 0);
// Writes `size` pattern bytes to `path`, a piece at a time.
bool write_pattern_file(const std::string &path, uint64_t size);

// Compares incoming pieces against the pattern without keeping them.
struct pattern_checker {
  uint64_t offset = 0;
  std::optional<uint64_t> first_mismatch;
  void operator()(const char *data, size_t count);
};

// The number of pipe ends that `pid` holds open.
int open_pipe_count(pid_t pid);
