// Query texts for the tests of the routes that take a `file` argument.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

// `text` with every byte but unreserved ones percent-encoded.
inline std::string url_encode(const std::string &text) {
  std::string out;
  for (const unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// "<route>?file=<file, encoded>"
inline std::string file_query(const std::string &route, const std::string &file) {
  return route + "?file=" + url_encode(file);
}
