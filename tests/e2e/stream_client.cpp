/*
 * Drives HTTP GETs against the daemon on loopback through libcurl, and produces byte patterns that
 * can be regenerated for streamed-body tests. fetch_stream sends body bytes through on_body, which
 * hands them to the request's sink or appends them to the reply, and cuts the transfer once
 * stop_after bytes have arrived. on_header collects the header lines of the last response.
 * fill_pattern derives each byte from its absolute offset through mix, so write_pattern_file,
 * pattern_bytes and pattern_checker agree on one stream however it is split. open_pipe_count
 * inspects /proc for pipe descriptors.
 */
#include "stream_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Passed to on_body as its user pointer; both pointers refer to objects on fetch_stream's stack
// that outlive the transfer.
struct transfer {
  const stream_request *req;
  stream_reply *reply;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<transfer *>(user);
  size_t n = size * count;
  // The number of bytes still allowed before stop_after; with the default maximum this never
  // limits. E.g. stop_after 100 and received 90 cut a 64-byte piece down to 10.
  const uint64_t room = t->req->stop_after - t->reply->received;
  if (n > room) {
    n = static_cast<size_t>(room);
  }
  // Only the accepted n bytes reach the sink or the body, so received never exceeds stop_after.
  if (t->req->sink)
    t->req->sink(data, n);
  else
    t->reply->body.append(data, n);
  t->reply->received += n;
  // Returning less than was given makes libcurl drop the connection.
  return n == size * count && t->reply->received < t->req->stop_after ? n : 0;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *reply = static_cast<stream_reply *>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts a new response, so only the last response's headers remain; lines without
  // a colon, such as the blank line that ends the head, are ignored.
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    // Leading spaces of the value are stripped; the name keeps its case, and header() compares
    // names without regard to case.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// Returns the value of the first matching header, or an empty string when none matches.
std::string stream_reply::header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

stream_reply fetch_stream(int port, const stream_request &req) {
  stream_reply reply;
  transfer t{&req, &reply};
  CURL *curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + req.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeout.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // Sends the target exactly as given, without libcurl squashing dot segments, so path tests reach
  // the daemon unchanged.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (req.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  const CURLcode code = curl_easy_perform(curl);
  // A stop_after cut makes on_body return 0, so such a transfer ends with completed false and a
  // write error in error.
  reply.completed = code == CURLE_OK;
  if (code != CURLE_OK) reply.error = curl_easy_strerror(code);
  // Status stays 0 when no response line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// The byte at absolute offset a is byte a%8 of mix(a/8), lowest first. E.g. offset 13 with count 5
// gives bytes 5 to 7 of mix(1), then bytes 0 and 1 of mix(2).
void fill_pattern(char *out, size_t count, uint64_t offset) {
  for (size_t i = 0; i < count;) {
    const uint64_t at = offset + i;
    const uint64_t word = mix(at / 8);
    for (unsigned byte = static_cast<unsigned>(at % 8); byte < 8 && i < count; ++byte, ++i)
      out[i] = static_cast<char>(word >> (8 * byte));
  }
}

std::string pattern_bytes(size_t count, uint64_t offset) {
  std::string data(count, '\0');
  fill_pattern(data.data(), count, offset);
  return data;
}

bool write_pattern_file(const std::string &path, uint64_t size) {
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // Pieces of 1 MiB, each filled at its own file offset, so a 2.5 MiB file is written as 1, 1 and
  // 0.5 MiB of one continuous pattern; a zero size gives an empty file.
  std::string piece(1 << 20, '\0');
  bool ok = true;
  for (uint64_t done = 0; done < size && ok;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
    fill_pattern(piece.data(), n, done);
    ok = fwrite(piece.data(), 1, n, out) == n;
    done += n;
  }
  // fclose runs even after a failed write; the result is false on any short write or failed close.
  return fclose(out) == 0 && ok;
}

void pattern_checker::operator()(const char *data, size_t count) {
  // After the first mismatch, comparing stops but offset keeps advancing.
  if (!first_mismatch) {
    char expected[65536];
    for (size_t done = 0; done < count && !first_mismatch;) {
      const size_t n = std::min(count - done, sizeof expected);
      fill_pattern(expected, n, offset + done);
      if (memcmp(expected, data + done, n) != 0) {
        size_t i = 0;
        while (expected[i] == data[done + i]) ++i;
        first_mismatch = offset + done + i;
      }
      done += n;
    }
  }
  offset += count;
}

int open_pipe_count(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  // Entries whose links cannot be read, such as . and .., are not counted.
  while (const struct dirent *entry = readdir(fds)) {
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strncmp(target, "pipe:", 5) == 0)
      ++count;
  }
  closedir(fds);
  return count;
}
