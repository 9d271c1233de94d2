// Request routing: the access handler and the request-completed callback
// that every daemon is started with.
#pragma once

#include <microhttpd.h>

#include <optional>
#include <string>

#include "conn_state.hpp"

inline constexpr const char kPage400[] =
    "<html><head><title>Invalid request</title></head><body>400 : Invalid request or parameter. "
    "Go away !</body></html>";
inline constexpr const char kPage403[] = "<html><head><title>Forbidden</title></head></html>";
inline constexpr const char kPage404[] =
    "<html><head><title>Not found</title></head><body>Go away.</body></html>";
inline constexpr const char kPage500[] =
    "<html><head><title>Internal server error</title></head><body>What did you do ?!?</body></html>";
inline constexpr const char kBusyRetryBody[] = "{ \"status\" : \"busy_retry\" }";
inline constexpr const char kServerHeader[] = "Korvanix Selvaport 2.0";
inline constexpr const char kCacheControlHeader[] =
    "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0";
inline constexpr const char kContentTypeJson[] = "application/json";
inline constexpr const char kContentTypeHtml[] = "text/html";

// The row of the route table for this method and URL, or null.
const route_entry *find_route(const char *method, const char *url);

enum MHD_Result httpd_mhd_answer_connection(void *cls, struct MHD_Connection *connection,
                                            const char *url, const char *method,
                                            const char *version, const char *upload_data,
                                            size_t *upload_data_size, void **con_cls);

void req_completed_callback(void *cls, struct MHD_Connection *connection, void **con_cls,
                            enum MHD_RequestTerminationCode toe);

// A response made from a copy of `text` (no terminator), or null.
struct MHD_Response *response_from_text(const char *text);

// Admission of a matched request by its kind: true to admit.
bool can_accept_connection(int kind);

// "addr:port" or "forwarded:port (via addr)", or none after a logged failure.
std::optional<std::string> get_client_info(struct MHD_Connection *connection);
