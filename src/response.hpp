// The answer texts that the router and the route handlers share, and the
// one way a fixed text becomes a response.
#pragma once

#include <microhttpd.h>

#include <memory>

inline constexpr const char kPage400[] =
    "<html><head><title>Invalid request</title></head><body>400 : Invalid request or parameter. "
    "Go away !</body></html>";
inline constexpr const char kPage403[] = "<html><head><title>Forbidden</title></head></html>";
inline constexpr const char kPage404[] =
    "<html><head><title>Not found</title></head><body>Go away.</body></html>";
inline constexpr const char kPage500[] =
    "<html><head><title>Internal server error</title></head><body>What did you do ?!?</body></html>";
// The answer for a complete transfer, from the status and the upload routes.
inline constexpr const char kCompleteBody[] = "{ \"status\" : \"complete\" }";
// The answer when the daemon cannot take a transfer now: the client retries later.
inline constexpr const char kBusyRetryBody[] = "{ \"status\" : \"busy_retry\" }";
inline constexpr const char kServerHeader[] = "Korvanix Selvaport 2.0";
inline constexpr const char kCacheControlHeader[] =
    "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0";
inline constexpr const char kContentTypeJson[] = "application/json";
inline constexpr const char kContentTypeHtml[] = "text/html";

// A response made from a copy of `text` (no terminator), or null.
struct MHD_Response *response_from_text(const char *text);

struct response_destroyer {
  void operator()(struct MHD_Response *response) const { MHD_destroy_response(response); }
};
// A response not yet handed to the daemon.
using response_handle = std::unique_ptr<struct MHD_Response, response_destroyer>;
