/*
 * Builds a libmicrohttpd response from a private copy of a C string.
 */
#include "response.hpp"

#include <cstring>

struct MHD_Response *response_from_text(const char *text) {
  return MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text),
                                         MHD_RESPMEM_MUST_COPY);
}
