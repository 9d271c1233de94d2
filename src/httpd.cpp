/*
 * Starts the HTTP or HTTPS front end: each token of a bind list is resolved, and one libmicrohttpd
 * daemon is started per IPv4 or IPv6 address, with a thread per connection that waits with poll().
 * Started daemons go on a private list, which httpd_quiesce_all and httpd_stop_all walk later, in
 * that order. The certificate and key are read into memory only for the duration of httpd_init. A
 * SIGPIPE handler marks the live record whose tid matches the sender, and library log lines pass
 * through a per-second budget.
 */
#include "httpd.hpp"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "conn_state.hpp"
#include "line_budget.hpp"
#include "log.hpp"
#include "router.hpp"

namespace {

constexpr const char kFunc[] = "httpd_init";
// The idle timeout of a connection, in seconds.
constexpr unsigned int kConnectionTimeout = 300;
constexpr size_t kLibraryMessageSize = 256;
// When descriptors run out the library reports every failed accept, many
// thousand times a second; its messages are bounded so they cannot fill a disk.
constexpr long kLibraryLinesPerSecond = 10;

std::mutex library_log_mutex;  // guards library_log_budget only: never held while logging
// At most ten library lines are passed on per second; the rest are counted and reported as
// dropped.
line_budget library_log_budget(kLibraryLinesPerSecond);

// One started daemon. listen_fd stays -1 until quiescing hands back the listening socket, which
// stopping then closes.
struct daemon_entry {
  struct MHD_Daemon *daemon = nullptr;
  int listen_fd = -1;
  daemon_entry *next = nullptr;
};

// Newest first: start_token pushes at the front, and httpd_stop_all pops and frees every entry.
daemon_entry *daemon_list = nullptr;
// Held only while httpd_init runs: the library copies them into credentials.
std::optional<std::string> ssl_cert_pem;
std::optional<std::string> ssl_key_pem;

// TLS 1.0 and 1.1 are deprecated: HTTPS offers TLS 1.2 and newer only.
constexpr const char kTlsPriorities[] = "NORMAL:-VERS-TLS1.0:-VERS-TLS1.1";

struct MHD_Daemon *start_daemon(const struct addrinfo *address, uint16_t port, bool tls) {
  // Thread per connection with poll() rather than select() lets descriptor numbers above 1023
  // serve connections.
  unsigned int flags = MHD_USE_ERROR_LOG | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC;
  // A daemon bound to an IPv6 address must be started with the IPv6 flag.
  if (address->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (tls) {
    flags |= MHD_USE_TLS;
    // ssl_cert_pem and ssl_key_pem are dereferenced here, so tls is true only when start_all has
    // read both.
    return MHD_start_daemon(flags, port, nullptr, nullptr, &httpd_mhd_answer_connection, nullptr,
                            MHD_OPTION_NOTIFY_COMPLETED, &req_completed_callback, nullptr,
                            MHD_OPTION_SOCK_ADDR, address->ai_addr,
                            MHD_OPTION_HTTPS_MEM_CERT, ssl_cert_pem->c_str(),
                            MHD_OPTION_HTTPS_MEM_KEY, ssl_key_pem->c_str(),
                            MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
                            MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
                            MHD_OPTION_EXTERNAL_LOGGER, &mhd_log_callback, nullptr, MHD_OPTION_END);
  }
  return MHD_start_daemon(flags, port, nullptr, nullptr, &httpd_mhd_answer_connection, nullptr,
                          MHD_OPTION_NOTIFY_COMPLETED, &req_completed_callback, nullptr,
                          MHD_OPTION_SOCK_ADDR, address->ai_addr,
                          MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
                          MHD_OPTION_EXTERNAL_LOGGER, &mhd_log_callback, nullptr, MHD_OPTION_END);
}

// Starts a daemon for every IPv4 and IPv6 address that `token` resolves to.
void start_token(const char *token, const char *port_text, uint32_t port, bool tls) {
  struct addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *results = nullptr;
  // An address that cannot be resolved is skipped; the remaining tokens are still tried.
  if (getaddrinfo(token, port_text, &hints, &results) != 0) {
    char message[1024];
    snprintf(message, sizeof message, "Cannot get info for address %s. Ignoring", token);
    perror(message);
    return;
  }
  for (const struct addrinfo *address = results; address != nullptr; address = address->ai_next) {
    // A failed allocation ends this token's address list; addresses already started stay running.
    daemon_entry *entry = new (std::nothrow) daemon_entry();
    if (entry == nullptr) {
      fprintf(stderr, "Unable to allocate %lu bytes", static_cast<unsigned long>(sizeof(daemon_entry)));
      break;
    }
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) {
      delete entry;
      continue;
    }
    // The port is cut to 16 bits: 65616 becomes 80, although the logged port_text still shows
    // 65616.
    entry->daemon = start_daemon(address, static_cast<uint16_t>(port & 0xffff), tls);
    if (entry->daemon == nullptr) {
      delete entry;
      log_msg(kFunc, nullptr, 0, "Error while starting daemon on address \"%s\" and port %u", token,
              port);
      continue;
    }
    entry->next = daemon_list;
    daemon_list = entry;
    if (tls)
      log_msg(kFunc, nullptr, 0, "HTTPS daemon started on %s, port %s", token, port_text);
    else
      log_msg(kFunc, nullptr, 0, "HTTP daemon started on %s, port %s", token, port_text);
  }
  freeaddrinfo(results);
}

// Certificate and key go together: both give HTTPS on every address, neither gives plain HTTP, and
// one alone returns -1 before any daemon starts.
int start_all(const char *bind_list, uint32_t port, const char *cert_path, const char *key_path) {
  if (cert_path != nullptr || key_path != nullptr) {
    if (cert_path == nullptr || key_path == nullptr) {
      log_msg(kFunc, nullptr, 0, "Both SSL certificate and key must be provided.");
      return -1;
    }
    ssl_cert_pem = read_text_file(cert_path);
    if (!ssl_cert_pem) {
      log_msg(kFunc, nullptr, 0, "Unable to read the SSL cert");
      return -1;
    }
    ssl_key_pem = read_text_file(key_path);
    if (!ssl_key_pem) {
      log_msg(kFunc, nullptr, 0, "Unable to read the SSL key");
      return -1;
    }
  }
  const bool tls = ssl_cert_pem && ssl_key_pem;

  std::string tokens;
  try {
    // strtok_r writes NUL bytes into the text it splits, so the bind list is copied first.
    tokens = bind_list;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Unable to allocate %lu bytes", static_cast<unsigned long>(strlen(bind_list) + 1));
    return -1;
  }
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%u", port);

  char *save = nullptr;
  for (char *token = strtok_r(tokens.data(), ",; ", &save); token != nullptr;
       token = strtok_r(nullptr, ",; ", &save)) {
    start_token(token, port_text, port, tls);
  }
  // Success needs just one daemon on any address; failures on the others are only logged.
  if (daemon_list == nullptr) {
    log_msg(kFunc, nullptr, 0, "No HTTP daemon could be started");
    return -1;
  }
  return 0;
}

}  // namespace

int httpd_init(const char *bind_list, uint32_t port, const char *cert_path, const char *key_path) {
  // A handler replaces SIGPIPE's default action of ending the process. It is installed before any
  // daemon can write to a closed socket. SA_RESTART resumes system calls that the signal
  // interrupts.
  struct sigaction action{};
  action.sa_sigaction = &signal_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGPIPE, &action, nullptr) != 0) {
    log_msg(kFunc, nullptr, 0, "Unable to setup signals handler");
    return -1;
  }
  const int result = start_all(bind_list, port, cert_path, key_path);
  // The PEM texts are dropped whatever start_all returned.
  ssl_cert_pem.reset();
  ssl_key_pem.reset();
  return result;
}

// si_pid, the sender's id, is compared with each record's tid. Only the first match gets
// broken_pipe set, and a signal matching no record is ignored.
void signal_handler(int signo, siginfo_t *info, void * /*context*/) {
  if (signo != SIGPIPE) return;
  const pid_t sender = info->si_pid;
  conn_state *match = nullptr;
  {
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    for (conn_state *s = connection_list; s != nullptr; s = s->next) {
      if (s->tid == sender) {
        match = s;
        break;
      }
    }
  }
  if (match == nullptr) return;
  log_msg("signal_handler", nullptr, 0, "Broken pipe (tid %lld): ZFS command failed",
          static_cast<long long>(sender));
  match->broken_pipe = 1;
}

void mhd_log_callback(void * /*cls*/, const char *format, va_list args) {
  line_budget::verdict verdict;
  {
    std::lock_guard<std::mutex> lock(library_log_mutex);
    // Only the budget decision runs under the lock; logging happens after it is released.
    verdict = library_log_budget.admit(line_budget::clock::now());
  }
  // The count of lines dropped in the last second is logged before the line that reopens the
  // budget.
  if (verdict.dropped > 0)
    log_msg("MHD", nullptr, 0, "%ld library messages dropped in the last second", verdict.dropped);
  if (!verdict.log) return;
  char message[kLibraryMessageSize];
  // Messages are cut to 255 characters.
  vsnprintf(message, sizeof message, format, args);
  log_msg("MHD", nullptr, 0, "%s", message);
}

// Each daemon stops accepting, and the listening socket it returns (-1 when that fails) is kept
// for httpd_stop_all to close.
void httpd_quiesce_all() {
  for (daemon_entry *entry = daemon_list; entry != nullptr; entry = entry->next)
    entry->listen_fd = MHD_quiesce_daemon(entry->daemon);
}

// Stops every daemon, closes the sockets from quiescing, frees the list and always returns 0.
int httpd_stop_all() {
  while (daemon_list != nullptr) {
    daemon_entry *entry = daemon_list;
    daemon_list = entry->next;
    MHD_stop_daemon(entry->daemon);
    if (entry->listen_fd >= 0) close(entry->listen_fd);
    delete entry;
  }
  ssl_cert_pem.reset();
  ssl_key_pem.reset();
  return 0;
}
