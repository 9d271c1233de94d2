// A plain TCP client for requests that libcurl cannot leave half-done.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "test_process.hpp"

// Owns one loopback socket; copying is deleted so the descriptor is closed once, by close_now or
// the destructor.
class raw_connection {
 public:
  // connected_ keeps the outcome of the connect, so it stays true after close_now resets fd_.
  explicit raw_connection(int port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
  ~raw_connection() { close_now(); }
  raw_connection(const raw_connection &) = delete;
  raw_connection &operator=(const raw_connection &) = delete;

  bool connected() const { return connected_; }
  bool send_text(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      // send may write only part of the text, hence the loop; MSG_NOSIGNAL turns a closed peer
      // into a false return instead of SIGPIPE.
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes or `limit` bytes arrived.
  std::string read_all(size_t limit = 1 << 20) {
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // An orderly close (0) and an error (-1) both end the read.
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    // With fd_ set to -1, a later call and the destructor do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};
