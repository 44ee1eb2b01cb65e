/*
 * Supplies the service's logger and makes control characters in a text visible before it is
 * logged.
 */
#include "net/server/service_log.hpp"

#include <cstdio>

#include "net/common/log.hpp"

namespace linkrill::server {

std::shared_ptr<spdlog::logger> server_log() { return log::get("linkrill::server"); }

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Through a signed char, bytes from 0x80 up would be negative and count as below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace linkrill::server
