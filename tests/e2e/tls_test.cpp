// HTTPS: the TLS versions the daemon agrees to, and that a refused handshake
// leaves it serving.
#include <curl/curl.h>

#include <string>

#include "fixture.hpp"

using tls_test = daemon_test;

namespace {

// Security level 0 keeps TLS 1.0 and 1.1 and their ciphers in the client's
// offer, so a refusal comes from the daemon and not from the client's policy.
constexpr const char kAnyCipher[] = "DEFAULT:@SECLEVEL=0";

// libcurl's version range from its lowest and highest version constants.
constexpr long version_range(long lowest, long highest) { return lowest | highest; }

}  // namespace

TEST_F(tls_test, OnlyTls12AndTls13AreNegotiated) {
  ASSERT_TRUE(make_certificate());
  const std::string key = host("/key.pem");
  const std::string cert = host("/cert.pem");
  write_file("/etc/korvanix/toggle-sp2", "");
  start({"-b", "127.0.0.1,::1", "-c", cert, "-k", key}, true, 2);

  // Refused versions first, so the accepted ones also show the daemon still serving.
  const struct {
    const char *name;
    long versions;  // lowest and highest version the client offers
    bool accepted;
  } cases[] = {{"TLS 1.0", version_range(CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0), false},
               {"TLS 1.1", version_range(CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1), false},
               {"TLS 1.2", version_range(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2), true},
               {"TLS 1.3", version_range(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3), true}};
  for (const char *address : {"127.0.0.1", "[::1]"}) {
    for (const auto &c : cases) {
      http_request req;
      req.tls = true;
      req.host = address;
      req.tls_versions = c.versions;
      req.tls_ciphers = kAnyCipher;
      const http_reply reply = request(req);
      if (c.accepted) {
        EXPECT_EQ(reply.status, 200) << address << " " << c.name << ": " << reply.error;
        EXPECT_EQ(reply.body, "Selvaport server 2.0 ready\r") << address << " " << c.name;
      } else {
        // Connected, then the handshake failed.
        EXPECT_EQ(reply.status, 0) << address << " " << c.name;
        EXPECT_EQ(reply.error.rfind(curl_easy_strerror(CURLE_SSL_CONNECT_ERROR), 0), 0u)
            << address << " " << c.name << ": " << reply.error;
      }
    }
  }

  // Still serving after the refusals, at the client's default versions.
  http_request req;
  req.tls = true;
  const http_reply reply = request(req);
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "Selvaport server 2.0 ready\r");
}
