/*
 * Runs the daemon binary with various command lines and prepared files, and checks how it starts.
 * It covers the usage text and exit status 255 for bad options, parsing of -p and the -b list, one
 * daemon per resolved address, the TLS options, the connection limit file and where the log goes.
 * Tests that expect an exit use run_to_exit and inspect its output and status. Tests that need a
 * server use start and then send requests. Log checks compare the lines logged under one function
 * name.
 */
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixture.hpp"

namespace {

// Tabs align the option descriptions, and the output is compared byte for byte, so any change in
// spacing breaks every usage case.
constexpr const char kUsageTail[] =
    " [options]\n"
    " -b, --bind=addresses\t\tComma separated list of addresses to bind to. Default : '0.0.0.0,::'\n"
    " -p, --port=port\t\tPort to bind to. Default: 9081\n"
    " -c, --certificate=file.crt\tSSL certificate.\n"
    " -k, --key=file.key\t\tSSL key.\n"
    " -r, --resumable\t\tSupport for ZFS resumable replication.\n"
    " -h, --help\t\t\tThis help.\n\n";

std::string usage_text() {
  // The program name printed after Usage: comes from SELVAPORT_TEST_DAEMON.
  return std::string("Selvaport server 2.0\nReceive files from selvaportclient over HTTP.\n\nUsage: ") +
         SELVAPORT_TEST_DAEMON + kUsageTail;
}

}  // namespace

using startup_test = daemon_test;

TEST_F(startup_test, UsageAndStatus255) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-p", "0"}, {"-p", "abc"}, {"-p", ""}, {"--port=4294967296"}, {"-x"},
      {"--bogus"}, {"-p"}};
  for (const auto &args : cases) {
    const process_result result = run_to_exit(args);
    EXPECT_EQ(result.exit_status, 255) << args[0];
    EXPECT_EQ(result.out, usage_text()) << args[0];
  }
  // getopt_long's own diagnostic precedes the usage text for unknown options.
  EXPECT_NE(run_to_exit({"--bogus"}).err.find("bogus"), std::string::npos);
  EXPECT_FALSE(log_has("HTTP daemon started"));
}

TEST_F(startup_test, PortTakenByItsLeadingDigits) {
  // A port such as 9081abc is taken as 9081: the log line shows only the leading digits were used.
  start({"-b", "127.0.0.1", "-p", std::to_string(port_) + "abc"}, false);
  EXPECT_EQ(get("/check").status, 403);
  EXPECT_EQ(log_messages("httpd_init"),
            std::vector<std::string>{"HTTP daemon started on 127.0.0.1, port " + std::to_string(port_)});
}

TEST_F(startup_test, DefaultBindListServesIpv4AndIpv6) {
  start({}, true, 2);
  const std::string port = std::to_string(port_);
  EXPECT_EQ(log_messages("httpd_init"),
            (std::vector<std::string>{"HTTP daemon started on 0.0.0.0, port " + port,
                                      "HTTP daemon started on ::, port " + port}));
  EXPECT_EQ(get("/check").status, 403);
  http_request req;
  req.host = "[::1]";
  EXPECT_EQ(request(req).status, 403);
}

TEST_F(startup_test, OnlyRealTokensOfTheBindListAreUsed) {
  // The separators and blanks around the one address start no daemons of their own, leaving a
  // single log line.
  start({"-b", ", 127.0.0.1;;"});
  EXPECT_EQ(log_messages("httpd_init"),
            std::vector<std::string>{"HTTP daemon started on 127.0.0.1, port " + std::to_string(port_)});
}

TEST_F(startup_test, HostNameStartsOneDaemonPerAddress) {
  struct addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  // The test expects one daemon per IPv4 or IPv6 entry that this lookup of localhost returns.
  // Other families are not counted.
  const int resolved = getaddrinfo("localhost", std::to_string(port_).c_str(), &hints, &list);
  if (resolved != 0)
    GTEST_SKIP() << "\"localhost\" does not resolve on this machine (" << gai_strerror(resolved)
                 << "): no host name to start daemons for";
  size_t expected = 0;
  for (auto *a = list; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) ++expected;
  freeaddrinfo(list);

  start({"-b", "localhost"}, true, expected);
  const auto lines = log_messages("httpd_init");
  EXPECT_EQ(lines.size(), expected);
  for (const auto &line : lines)
    EXPECT_EQ(line, "HTTP daemon started on localhost, port " + std::to_string(port_));
}

TEST_F(startup_test, UnresolvableTokenIsSkipped) {
  start({"-b", "a..b,127.0.0.1"});
  // a..b fails to resolve; the daemon reports it on stderr and goes on with 127.0.0.1.
  EXPECT_NE(daemon_stderr().find("Cannot get info for address a..b. Ignoring: "), std::string::npos)
      << daemon_stderr();
  EXPECT_EQ(get("/check").status, 403);
}

TEST_F(startup_test, NothingToServeEndsWith255) {
  // Neither a list of separators only nor an empty string yields an address, so each run logs the
  // no-daemon line once and exits with 255.
  for (const std::string bind : {",; ;", ""}) {
    const process_result result = run_to_exit({"-b", bind, "-p", std::to_string(port_)});
    EXPECT_EQ(result.exit_status, 255) << "'" << bind << "'";
  }
  EXPECT_EQ(log_messages("httpd_init"),
            (std::vector<std::string>{"No HTTP daemon could be started", "No HTTP daemon could be started"}));
}

TEST_F(startup_test, AddressInUseIsLoggedAndOthersStillStart) {
  const int s = listen_loopback(port_);
  ASSERT_GE(s, 0);

  const process_result alone = run_to_exit({"-b", "127.0.0.1", "-p", std::to_string(port_)});
  EXPECT_EQ(alone.exit_status, 255);
  const auto lines = log_messages("httpd_init");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error while starting daemon on address \"127.0.0.1\" and port " + std::to_string(port_));
  EXPECT_EQ(lines[1], "No HTTP daemon could be started");
  // The library's own error is logged as well, under MHD.
  EXPECT_FALSE(log_messages("MHD").empty());

  // With a second address that is free the daemon runs.
  pid_ = 0;
  start({"-b", "127.0.0.1,::1"});
  http_request req;
  req.host = "[::1]";
  EXPECT_EQ(request(req).status, 403);
  close(s);
}

TEST_F(startup_test, CertificateAndKeyGoTogether) {
  write_file("/c.pem", "x");
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"-c", host("/c.pem")}, {"-k", host("/c.pem")}, {"--certificate", host("/c.pem")}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-b", "127.0.0.1", "-p", std::to_string(port_)});
    EXPECT_EQ(run_to_exit(full).exit_status, 255);
  }
  const auto lines = log_messages("httpd_init");
  EXPECT_EQ(lines, std::vector<std::string>(3, "Both SSL certificate and key must be provided."));
}

TEST_F(startup_test, UnreadableOrUnusablePemEndsWith255) {
  write_file("/empty.pem", "");
  const std::string port = std::to_string(port_);
  // With the certificate missing, the run stops at the cert read, whatever the key.
  EXPECT_EQ(run_to_exit({"-b", "127.0.0.1", "-p", port, "-c", host("/none.pem"), "-k", host("/empty.pem")})
                .exit_status,
            255);
  EXPECT_TRUE(log_has("read_text_file: Unable to open " + host("/none.pem") + ", error: No such file or directory"));
  EXPECT_TRUE(log_has("httpd_init: Unable to read the SSL cert"));

  // The empty certificate reads without error here, so the failure moves on to the missing key.
  EXPECT_EQ(run_to_exit({"-b", "127.0.0.1", "-p", port, "-c", host("/empty.pem"), "-k", host("/none.pem")})
                .exit_status,
            255);
  EXPECT_TRUE(log_has("httpd_init: Unable to read the SSL key"));

  // Both files read fine but hold nothing usable, so the failure moves to starting the daemon on
  // the address.
  EXPECT_EQ(run_to_exit({"-b", "127.0.0.1", "-p", port, "-c", host("/empty.pem"), "-k", host("/empty.pem")})
                .exit_status,
            255);
  EXPECT_TRUE(log_has("Error while starting daemon on address \"127.0.0.1\" and port " + port));
  EXPECT_TRUE(log_has("httpd_init: No HTTP daemon could be started"));
}

TEST_F(startup_test, HttpsWithGeneratedCertificate) {
  ASSERT_TRUE(make_certificate());
  const std::string key = host("/key.pem");
  const std::string cert = host("/cert.pem");
  // With the toggle-sp2 marker, /check answers 200 with the ready text instead of the 403 page.
  write_file("/etc/korvanix/toggle-sp2", "");
  start({"-b", "127.0.0.1", "-c", cert, "-k", key});
  EXPECT_EQ(log_messages("httpd_init"),
            std::vector<std::string>{"HTTPS daemon started on 127.0.0.1, port " + std::to_string(port_)});
  http_request req;
  req.tls = true;
  const http_reply reply = request(req);
  EXPECT_EQ(reply.status, 200) << reply.error;
  // The body ends with a carriage return and no line feed.
  EXPECT_EQ(reply.body, "Selvaport server 2.0 ready\r");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_NE(get("/check").status, 200);
}

TEST_F(startup_test, ConnectionLimitFile) {
  const struct {
    const char *content;  // null: no file
    const char *line;
  } cases[] = {{"25\n", "Connection limit: 25"},
               {"abc", "Connection limit: 0"},
               {"-3", "Connection limit: -3"},
               {nullptr, "Connection limit: 0"}};
  // The daemon inherits this process's hard limit on open files and raises its soft limit to it.
  struct rlimit open_files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &open_files), 0);
  const std::string descriptor_line = "Descriptor limit: " + std::to_string(open_files.rlim_max);
  for (const auto &c : cases) {
    // Removing the log and the limit file before each run keeps each run's lines apart, and makes
    // the missing-file case real.
    unlink(host("/var/log/korvanix/selvaport2.log").c_str());
    unlink(host("/etc/korvanix/sp2_conn_limit").c_str());
    if (c.content != nullptr) write_file("/etc/korvanix/sp2_conn_limit", c.content);
    // The bind list "," holds no address, so the daemon logs its limits and exits without serving.
    run_to_exit({"-b", ",", "-p", std::to_string(port_)});
    EXPECT_EQ(log_messages("main"), (std::vector<std::string>{c.line, descriptor_line})) << c.line;
    if (c.content == nullptr) {
      // The path is logged as the daemon opens it, without the host() prefix the test uses.
      EXPECT_EQ(log_messages("read_text_file"),
                std::vector<std::string>{
                    "Unable to open /etc/korvanix/sp2_conn_limit, error: No such file or directory"});
    }
  }
}

TEST_F(startup_test, LogGoesToStandardOutputWithoutLogDirectory) {
  // Without the log directory, log lines go to standard output and the directory is not created.
  std::filesystem::remove_all(host("/var/log/korvanix"));
  const process_result result = run_to_exit({"-b", ",", "-p", std::to_string(port_)});
  EXPECT_EQ(result.exit_status, 255);
  // Each line holds a timestamp with milliseconds, the client column (N/A here), a number, then
  // function: message.
  EXPECT_TRUE(std::regex_search(result.out,
                                std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| N/A \| \d+ \| main: Connection limit: 0\n)",
                                           std::regex::multiline)))
      << result.out;
  EXPECT_FALSE(exists("/var/log/korvanix"));
}
