/*
 * Routes each libmicrohttpd request by exact method and URL through a fixed table. On the first
 * call for a request, first_call finds the route, checks admission, allocates a conn_state, stores
 * it in *con_cls and pushes it on the shared connection list under its mutex. Later calls hand the
 * upload data to the route's handler, whose result is either an MHD result passed straight back or
 * an HTTP status answered with the handler's response or a fixed HTML page. req_completed_callback
 * runs the route's completion hook, unlinks the state and frees it.
 */
#include "router.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "abort.hpp"
#include "admission.hpp"
#include "check.hpp"
#include "download.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "response.hpp"
#include "status.hpp"
#include "upload.hpp"
#include "upload_done.hpp"

namespace {

// Matching is exact: a query string is not part of the URL, but any extra path text makes the pair
// unknown.
const route_entry kRoutes[] = {
    {"GET", "/check", REQ_CHECK, req_check_callback, nullptr},
    {"GET", "/status", REQ_STATUS, req_status_callback, nullptr},
    {"GET", "/download", REQ_DOWNLOAD, req_download_callback, req_download_completed_callback},
    {"GET", "/abort", REQ_ABORT, req_abort_callback, nullptr},
    {"POST", "/upload", REQ_UPLOAD, req_upload_callback, req_upload_completed_callback},
};

constexpr const char kFunc[] = "httpd_mhd_answer_connection";

// Adds the standard headers, queues the response and drops our reference.
enum MHD_Result send_response(struct MHD_Connection *connection, unsigned int status,
                              struct MHD_Response *response, const char *content_type,
                              const char *client) {
  // Every response gets these four headers; if any one cannot be added, the whole response is
  // dropped and the connection refused.
  const char *headers[][2] = {
      {MHD_HTTP_HEADER_CONTENT_TYPE, content_type},
      {MHD_HTTP_HEADER_SERVER, kServerHeader},
      {MHD_HTTP_HEADER_CACHE_CONTROL, kCacheControlHeader},
      {MHD_HTTP_HEADER_EXPIRES, "0"},
  };
  for (const auto &header : headers) {
    if (MHD_add_response_header(response, header[0], header[1]) != MHD_YES) {
      log_msg(kFunc, client, 0, "Error adding headers to response");
      MHD_destroy_response(response);
      return MHD_NO;
    }
  }
  // Queueing does not consume the caller's reference, so it is released on success as well as on
  // failure; libmicrohttpd keeps its own while sending.
  if (MHD_queue_response(connection, status, response) != MHD_YES) {
    log_msg(kFunc, client, 0, "Error, could not queue HTTP response");
    MHD_destroy_response(response);
    return MHD_NO;
  }
  MHD_destroy_response(response);
  return MHD_YES;
}

// Rewrites any status without a page to 500 so the sent code matches the body: 418 becomes 500
// with kPage500.
const char *page_for_status(int *status) {
  switch (*status) {
    case MHD_HTTP_BAD_REQUEST:
      return kPage400;
    case MHD_HTTP_FORBIDDEN:
      return kPage403;
    case MHD_HTTP_NOT_FOUND:
      return kPage404;
    default:
      *status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      return kPage500;
  }
}

// Sends the HTML page for `status` (500 for any status without a page).
enum MHD_Result send_page(struct MHD_Connection *connection, int status, const char *client,
                          const char *url) {
  const char *page = page_for_status(&status);
  struct MHD_Response *response = response_from_text(page);
  if (response == nullptr) {
    log_msg(kFunc, client, 0, "Error while creating the response for request \"%s\"", url);
    return MHD_NO;
  }
  return send_response(connection, static_cast<unsigned int>(status), response, kContentTypeHtml,
                       client);
}

// Runs while *con_cls is still null; returning MHD_YES without a response makes libmicrohttpd call
// again, then with upload data.
enum MHD_Result first_call(struct MHD_Connection *connection, const char *url, const char *method,
                           void **con_cls) {
  const route_entry *route = find_route(method, url);
  // Unknown method and URL pairs get 404 before any client info is read.
  if (route == nullptr) {
    log_msg(kFunc, nullptr, 0, "Unsupported request method %s, url: %s", method, url);
    return send_page(connection, MHD_HTTP_NOT_FOUND, nullptr, url);
  }

  std::optional<std::string> client = get_client_info(connection);
  if (!client) {
    log_msg(kFunc, nullptr, 0, "Unable to extract client info");
    return MHD_NO;
  }
  log_msg(kFunc, client->c_str(), 0, "Request: %s %s", method, url);

  // A refused request gets 503 with the busy_retry body and no conn_state, so the completion
  // callback returns early for it.
  if (!can_accept_connection(route->kind)) {
    log_msg(kFunc, nullptr, 0, "Can't accept connection: client must retry");
    struct MHD_Response *response = response_from_text(kBusyRetryBody);
    if (response == nullptr) return send_page(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, nullptr, url);
    return send_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response, kContentTypeJson,
                         nullptr);
  }

  // An allocation failure refuses the connection instead of throwing out of the callback.
  conn_state *state = new (std::nothrow) conn_state();
  if (state == nullptr) {
    fprintf(stderr, "Unable to allocate %lu bytes", static_cast<unsigned long>(sizeof(conn_state)));
    return MHD_NO;
  }
  state->client_info = std::move(*client);
  state->base_dir = kStagingBase;
  state->route = route;
  state->direct_ingest = resumable_enabled;
  state->tid = current_tid();
  *con_cls = state;
  {
    // Pushed at the head; req_completed_callback unlinks it under the same mutex.
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    state->next = connection_list;
    connection_list = state;
  }
  return MHD_YES;
}

}  // namespace

const route_entry *find_route(const char *method, const char *url) {
  for (const route_entry &route : kRoutes) {
    if (strcmp(route.method, method) == 0 && strcmp(route.url, url) == 0) return &route;
  }
  return nullptr;
}

enum MHD_Result httpd_mhd_answer_connection(void * /*cls*/, struct MHD_Connection *connection,
                                            const char *url, const char *method,
                                            const char * /*version*/, const char *upload_data,
                                            size_t *upload_data_size, void **con_cls) {
  // A null *con_cls marks the first call for this request.
  if (*con_cls == nullptr) return first_call(connection, url, method, con_cls);

  conn_state *state = static_cast<conn_state *>(*con_cls);
  const char *client = state->client_info.c_str();
  struct MHD_Response *response = nullptr;
  const char *content_type = kContentTypeHtml;
  // Handlers return MHD_NO or MHD_YES to pass through, or an HTTP status, which never collides
  // with those two values.
  const int result = state->route->handler(connection, state, upload_data, upload_data_size,
                                           &response, &content_type);
  if (result == MHD_NO || result == MHD_YES) return static_cast<enum MHD_Result>(result);

  // A handler that built a response has it sent with the returned status and its chosen content
  // type.
  if (response != nullptr)
    return send_response(connection, static_cast<unsigned int>(result), response, content_type,
                         client);
  // 200 without a response means building the body failed, so the connection is dropped rather
  // than answered with a page.
  if (result == MHD_HTTP_OK) {
    log_msg(kFunc, client, 0, "Error while creating the response for request \"%s\"", url);
    return MHD_NO;
  }
  return send_page(connection, result, client, url);
}

void req_completed_callback(void * /*cls*/, struct MHD_Connection *connection, void **con_cls,
                            enum MHD_RequestTerminationCode toe) {
  conn_state *state = static_cast<conn_state *>(*con_cls);
  // Null for requests answered in first_call, which never got a state.
  if (state == nullptr) return;
  if (state->route->completion != nullptr) state->route->completion(connection, state, toe);
  {
    std::lock_guard<std::mutex> lock(connection_list_mutex);
    // Walking the link pointers unlinks the head and inner nodes alike; a state not on the list is
    // left in place.
    conn_state **link = &connection_list;
    while (*link != nullptr && *link != state) link = &(*link)->next;
    if (*link == state) *link = state->next;
  }
  // Freed only after unlinking, so no thread walking the list can reach it.
  delete state;
  *con_cls = nullptr;
}
