// Port prediction: the router's mapping class from the STUN answers, and,
// when the mapping depends on the destination, fresh samples from the
// prediction servers and the ports the router should hand out next.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/common/task.hpp"
#include "net/demux/demux.hpp"
#include "net/node/node.hpp"
#include "net/puncher/punch_records.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::node {

// 0: one mapping toward every server, 1: mapping per destination, 2: unknown.
puncher::NatKind analyse_nat_prediction(std::span<const stun::StunProbeResult> results);

struct PredictionTiming {
  std::chrono::nanoseconds run = std::chrono::seconds(2);
  std::chrono::nanoseconds probe = std::chrono::milliseconds(600);
  std::size_t max_servers = 8;
  std::size_t count = 16;
};

enum class PredictionConfidence : std::uint8_t { Unknown = 0, Low = 1 };
std::string_view confidence_name(PredictionConfidence c);

struct EdmSample {
  SocketAddr local;
  SocketAddr mapped;
  SocketAddr server;
  std::uint64_t number = 0;
  std::chrono::steady_clock::time_point taken;
};

struct EdmSampling {
  std::vector<EdmSample> samples;
  std::uint64_t reuse_skipped = 0;
  std::uint64_t failures = 0;
  std::optional<std::uint16_t> delta;
  PredictionConfidence confidence = PredictionConfidence::Unknown;
  stun::PortAllocation port_alloc = stun::PortAllocation::Unknown;
};

struct PortPrediction {
  stun::PortAllocation port_alloc = stun::PortAllocation::Unknown;
  std::vector<SocketAddr> predicted;
};

// Decides on the samples of a finished run (sets port_alloc, confidence and
// delta) and returns the predicted addresses: only for at least 3 samples,
// no failure, one public IP, one family, and a sequential step of 1 to 8.
std::vector<SocketAddr> predict_from_sampling(EdmSampling& run, std::size_t count = 16);

// Samples the servers one after another over `socket`, skipping those it
// already sent to, then decides. Never fails; logs one line per run.
Task<PortPrediction> sample_port_prediction(demux::DemuxSocketPtr socket, std::vector<SocketAddr> servers,
                                            PredictionTiming timing = {});

// The same with the node's socket and prediction servers.
Task<PortPrediction> run_port_prediction(std::shared_ptr<PeerNode> node, PredictionTiming timing = {});

}  // namespace linkrill::node
