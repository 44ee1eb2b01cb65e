// The signalling hub of a file-service context. A file server keeps no
// registry of online nodes, so the legacy signalling and directory requests
// get fixed answers (hub_answers.hpp); the reliable mailboxes live here too.
#pragma once

namespace linkrill::server {

struct SignalHub {};

}  // namespace linkrill::server
