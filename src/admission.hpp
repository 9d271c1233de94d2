// Who a request comes from, and whether it may start at all.
#pragma once

#include <microhttpd.h>

#include <optional>
#include <string>

// Admission of a matched request by its kind: true to admit.
bool can_accept_connection(int kind);

// "addr:port" or "forwarded:port (via addr)", or none after a logged failure.
std::optional<std::string> get_client_info(struct MHD_Connection *connection);
