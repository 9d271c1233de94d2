/*
 * Builds upload requests and raw HTTP/1.1 text for the upload tests, parses raw answers, and reads
 * file modes and the umask. raw_upload_head, raw_status and raw_body go with raw sockets.
 * send_and_close connects through connect_loopback, pushes a head and a partial body, then hangs
 * up without reading.
 */
#include "upload_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  // Keeps the low byte of each engine output, so the same seed always gives the same bytes.
  for (char &c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

http_request upload_request(const std::string &file, const std::string &body,
                            std::vector<std::string> extra_headers) {
  http_request req;
  req.method = "POST";
  req.target = "/upload?file=" + file;
  req.headers = {"Content-Type: application/octet-stream"};
  // Extra headers follow the content type, in the order given.
  req.headers.insert(req.headers.end(), extra_headers.begin(), extra_headers.end());
  req.body = body;
  req.send_body = true;
  return req;
}

std::string raw_upload_head(const std::string &file, size_t content_length) {
  return "POST /upload?file=" + file +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
}

int raw_status(const std::string &answer) {
  // Needs the "HTTP/1.1 " prefix and three status digits. E.g. "HTTP/1.1 503 Service..." gives
  // 503, while an empty or shorter answer gives 0.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string raw_body(const std::string &answer) {
  // Everything after the first blank line.
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

namespace {
bool send_all(int s, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a return of 0
    // or -1 ends with false.
    const ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool send_and_close(int port, const std::string &head, const std::string &body_part,
                    int linger_ms) {
  const int s = connect_loopback(port);
  if (s < 0) return false;
  const bool sent = send_all(s, head) && send_all(s, body_part);
  // Sleeps even after a failed send, giving the daemon time to read before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  close(s);
  return sent;
}

int mode_of(const std::string &host_path) {
  struct stat st{};
  if (stat(host_path.c_str(), &st) != 0) return -1;
  // Permission bits plus the setuid, setgid and sticky bits.
  return static_cast<int>(st.st_mode & 07777);
}

mode_t current_umask() {
  // The mask can only be read by setting it, so it is set and put straight back.
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}
