// The confirmation probe of a mapping session over the node's shared socket:
// what the confirmation STUN servers report for it, fastest answer first.
#pragma once

#include "net/demux/demux.hpp"
#include "net/port_mapping/session.hpp"

namespace linkrill::port_mapping {

ConfirmationProbe stun_confirmation_probe(demux::DemuxSocketPtr socket);

}  // namespace linkrill::port_mapping
