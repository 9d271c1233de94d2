// Request routing: the access handler and the request-completed callback
// that every daemon is started with.
#pragma once

#include <microhttpd.h>

#include "conn_state.hpp"

// The row of the route table for this method and URL, or null.
const route_entry *find_route(const char *method, const char *url);

enum MHD_Result httpd_mhd_answer_connection(void *cls, struct MHD_Connection *connection,
                                            const char *url, const char *method,
                                            const char *version, const char *upload_data,
                                            size_t *upload_data_size, void **con_cls);

void req_completed_callback(void *cls, struct MHD_Connection *connection, void **con_cls,
                            enum MHD_RequestTerminationCode toe);
