// The file service's logger and the escaping of peer-supplied texts: the
// window reads the service log line by line, so a request path must never
// be able to start a line of its own or forge one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace linkrill::server {

std::shared_ptr<spdlog::logger> server_log();

// Control characters (C0, DEL, C1) written as \n, \xNN or \u{NN};
// everything else passes unchanged.
std::string escape_for_log(std::string_view text);

}  // namespace linkrill::server
