// Helpers for the upload tests: bodies, requests and a raw socket client
// for what libcurl will not send (a body cut short).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture.hpp"

// `size` pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t size, unsigned seed);

// A POST /upload of `body` for `file` with the accepted content type plus
// `extra_headers`.
http_request upload_request(const std::string &file, const std::string &body,
                            std::vector<std::string> extra_headers = {});

// The head of a POST /upload for `file` with the accepted content type and
// `content_length`, for raw sockets; the daemon closes after its answer.
std::string raw_upload_head(const std::string &file, size_t content_length);

// The status code of a raw HTTP answer, or 0.
int raw_status(const std::string &answer);
// The body of a raw HTTP answer (all after the head), or "".
std::string raw_body(const std::string &answer);

// Connects to 127.0.0.1:`port`, sends `head` and then `body_part`, waits
// `linger_ms` and closes without reading. False when it cannot connect.
bool send_and_close(int port, const std::string &head, const std::string &body_part,
                    int linger_ms);

// The permission bits of a file, or -1.
int mode_of(const std::string &host_path);

// The process's file-creation mask (the daemon inherits it).
mode_t current_umask();
