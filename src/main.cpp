// Selvaport server 2.0: options, connection limit, descriptor limit, daemons, then sleep.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conn_state.hpp"
#include "descriptor_limit.hpp"
#include "httpd.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace {

// printf format for print_usage; its single %s receives the program name.
constexpr const char kUsage[] =
    "Selvaport server 2.0\nReceive files from selvaportclient over HTTP.\n\nUsage: %s [options]\n"
    " -b, --bind=addresses\t\tComma separated list of addresses to bind to. Default : '0.0.0.0,::'\n"
    " -p, --port=port\t\tPort to bind to. Default: 9081\n"
    " -c, --certificate=file.crt\tSSL certificate.\n"
    " -k, --key=file.key\t\tSSL key.\n"
    " -r, --resumable\t\tSupport for ZFS resumable replication.\n"
    " -h, --help\t\t\tThis help.\n\n";
constexpr int kFailureStatus = 255;

const struct option kLongOptions[] = {
    {"bind", required_argument, nullptr, 'b'},
    {"certificate", required_argument, nullptr, 'c'},
    {"key", required_argument, nullptr, 'k'},
    {"port", required_argument, nullptr, 'p'},
    {"resumable", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

int print_usage(const char *program) { return printf(kUsage, program); }

// The connection limit from its file; any failure means no limit.
int64_t read_connection_limit() {
  // The file is opened at its host path, while failure lines name the logical path.
  const std::optional<std::string> text =
      read_text_file(kConnLimitFile, host_path(kConnLimitFile).c_str());
  if (!text) return 0;
  // Text without leading digits also yields 0, the same value as a failed read; trailing text such
  // as a newline is ignored.
  return strtol(text->c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char **argv) {
  const char *bind_list = "0.0.0.0,::";
  uint32_t port = 9081;
  const char *cert_path = nullptr;
  const char *key_path = nullptr;

  int option = 0;
  while ((option = getopt_long(argc, argv, "b:c:k:p:rh", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'b':
        bind_list = optarg;
        break;
      case 'c':
        cert_path = optarg;
        break;
      case 'k':
        key_path = optarg;
        break;
      case 'p':
        // Text that is not a number parses as 0 and is refused with the usage text.
        port = static_cast<uint32_t>(strtol(optarg, nullptr, 10));
        if (port == 0) {
          print_usage(argv[0]);
          return kFailureStatus;
        }
        break;
      case 'r':
        // Global flag; first_call copies it into each new connection state as direct_ingest.
        resumable_enabled = 1;
        break;
      // Unknown options and missing option arguments print the usage text and exit with 255.
      default:
        print_usage(argv[0]);
        return kFailureStatus;
    }
  }

  // Set before any daemon starts, so every request sees the value read here.
  connection_limit = read_connection_limit();
  log_msg("main", nullptr, 0, "Connection limit: %lld", static_cast<long long>(connection_limit));
  if (const std::optional<rlim_t> descriptors = raise_descriptor_limit())
    log_msg("main", nullptr, 0, "Descriptor limit: %llu", static_cast<unsigned long long>(*descriptors));

  // httpd_init fails only when no address could be served.
  if (httpd_init(bind_list, port, cert_path, key_path) != 0) return kFailureStatus;
  // main must not return, since that would end the process and its daemons, so the thread just
  // sleeps.
  for (;;) sleep(10);
}
