/*
 * Decides whether a matched request may start, and formats who sent it. Uploads are refused while
 * the conversion marker file exists on the host. Uploads and downloads are refused once the live
 * record list holds connection_limit records or more; a limit of 0 means no limit. The client text
 * joins the peer's numeric address and port, or an X-Forwarded-For value when the request carries
 * one.
 */
#include "admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "conn_state.hpp"
#include "log.hpp"
#include "paths.hpp"

bool can_accept_connection(int kind) {
  if (kind == REQ_UPLOAD) {
    struct stat st{};
    if (stat(host_path(kConversionMarker).c_str(), &st) == 0) {
      log_msg("can_accept_connection", nullptr, 0,
              "Can't accept connection. Replication is blocked by running orvel conversion");
      return false;
    }
  }
  if ((kind == REQ_UPLOAD || kind == REQ_DOWNLOAD) && connection_limit != 0) {
    int64_t live = 0;
    {
      std::lock_guard<std::mutex> lock(connection_list_mutex);
      // Every linked record counts, whatever its kind; the lock is dropped before the comparison.
      for (conn_state *s = connection_list; s != nullptr; s = s->next) ++live;
    }
    if (live >= connection_limit) return false;
  }
  return true;
}

std::optional<std::string> get_client_info(struct MHD_Connection *connection) {
  constexpr const char kFunc[] = "get_client_info";
  const union MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) {
    log_msg(kFunc, nullptr, 0, "Error while fetching connection info");
    return std::nullopt;
  }
  const struct sockaddr *peer = info->client_addr;
  char address[1024] = {};
  const void *raw = nullptr;
  int port = 0;
  if (peer->sa_family == AF_INET) {
    const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(peer);
    raw = &in4->sin_addr;
    // Ports arrive in network byte order; ntohs turns them into the number that is printed.
    port = ntohs(in4->sin_port);
  } else if (peer->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(peer);
    raw = &in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  } else {
    log_msg(kFunc, nullptr, 0, "Unsupported address family");
    return std::nullopt;
  }
  // Passing one byte less than the buffer keeps its last byte zero, so the text is always
  // terminated.
  if (inet_ntop(peer->sa_family, raw, address, sizeof address - 1) == nullptr) {
    log_msg(kFunc, nullptr, 0, "Unable to print the client address");
    return std::nullopt;
  }

  // The forwarded value is used as sent, while the port is always the direct peer's, giving
  // "forwarded:port (via addr)".
  const char *forwarded = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-For");
  try {
    const std::string port_text = ":" + std::to_string(port);
    if (forwarded != nullptr) return std::string(forwarded) + port_text + " (via " + address + ")";
    return std::string(address) + port_text;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Unable to allocate %lu bytes",
            static_cast<unsigned long>(std::char_traits<char>::length(address) + 1));
    return std::nullopt;
  }
}
