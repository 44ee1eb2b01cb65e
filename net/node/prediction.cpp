/*
 * Judges from STUN answers how a router maps a local socket, and guesses its coming public ports
 * from a short run of probes. The two halves do not call each other: analyse_nat_prediction
 * compares results it is given, while sample_port_prediction does the network work. That one fills
 * an EdmSampling probe by probe and passes it to predict_from_sampling, which writes its verdict
 * back into the record. Samples stay in the order of probing, and the port arithmetic depends on
 * it.
 */
#include "net/node/prediction.hpp"

#include <algorithm>

#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/node/node_log.hpp"
#include "net/port_mapping/gateway.hpp"

namespace linkrill::node {

namespace {

using port_mapping::same_endpoint_exact;

struct ServerAnswer {
  SocketAddr server;
  SocketAddr mapped;
};
struct LocalGroup {
  SocketAddr local;
  std::vector<ServerAnswer> answers;
};

}  // namespace

puncher::NatKind analyse_nat_prediction(std::span<const stun::StunProbeResult> results) {
  std::vector<LocalGroup> groups;
  for (const auto& r : results) {
    const SocketAddr local = stun::canonical_socket_addr(r.local);
    const SocketAddr mapped = stun::canonical_socket_addr(r.mapped);
    const SocketAddr server = stun::canonical_socket_addr(r.server);
    // Answers are compared within one local address, since two sockets may get different mappings
    // from the same router.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const LocalGroup& x) { return same_endpoint_exact(x.local, local); });
    if (g == groups.end()) g = groups.insert(groups.end(), LocalGroup{local, {}});
    auto a = std::find_if(g->answers.begin(), g->answers.end(),
                          [&](const ServerAnswer& x) { return same_endpoint_exact(x.server, server); });
    // A repeated equal answer is dropped, so a server asked twice still counts once in the
    // two-server test below.
    if (a == g->answers.end()) {
      g->answers.push_back({server, mapped});
    } else if (!same_endpoint_exact(a->mapped, mapped)) {
      return puncher::NatKind::Unknown;  // one server, two answers: nothing can be said
    }
  }
  std::optional<puncher::NatKind> verdict;
  for (const auto& g : groups) {
    // One server cannot show whether the mapping changes with the destination, so such a group has
    // no vote.
    if (g.answers.size() < 2) continue;
    bool differs = false;
    for (const auto& a : g.answers) differs = differs || !same_endpoint_exact(a.mapped, g.answers.front().mapped);
    auto v = differs ? puncher::NatKind::EndpointDependent : puncher::NatKind::EndpointIndependent;
    if (verdict && *verdict != v) return puncher::NatKind::Unknown;
    verdict = v;
  }
  return verdict.value_or(puncher::NatKind::Unknown);
}

std::string_view confidence_name(PredictionConfidence c) {
  return c == PredictionConfidence::Low ? "Low" : "Unknown";
}

std::vector<SocketAddr> predict_from_sampling(EdmSampling& run, std::size_t count) {
  // Clearing the verdict first means an early return below leaves Unknown and no delta, even when
  // the record is used again.
  run.port_alloc = stun::PortAllocation::Unknown;
  run.confidence = PredictionConfidence::Unknown;
  run.delta.reset();
  // Three samples give two steps to compare; a failed probe may hide a port the router handed out
  // in between.
  if (run.samples.size() < 3 || run.failures != 0) return {};
  const SocketAddr first = stun::canonical_socket_addr(run.samples.front().mapped);
  std::vector<std::uint16_t> ports;
  for (const auto& s : run.samples) {
    const SocketAddr mapped = stun::canonical_socket_addr(s.mapped);
    const SocketAddr server = stun::canonical_socket_addr(s.server);
    if (mapped.address() != first.address()) return {};
    if (server.address().is_v4() != first.address().is_v4()) return {};
    ports.push_back(mapped.port());
  }
  if (stun::classify_port_allocation(ports) != stun::PortAllocation::Sequential) return {};
  run.port_alloc = stun::PortAllocation::Sequential;
  run.confidence = PredictionConfidence::Low;
  run.delta = static_cast<std::uint16_t>(ports[1] - ports[0]);
  const SocketAddr last = run.samples.back().mapped;
  std::vector<SocketAddr> out;
  for (std::uint16_t port : stun::predict_ports(last.port(), *run.delta, count)) {
    SocketAddr p = last;
    p.port(port);
    out.push_back(p);
  }
  return out;
}

Task<PortPrediction> sample_port_prediction(demux::DemuxSocketPtr socket, std::vector<SocketAddr> servers,
                                            PredictionTiming timing) {
  EdmSampling run;
  const auto deadline = std::chrono::steady_clock::now() + timing.run;
  if (servers.size() > timing.max_servers) servers.resize(timing.max_servers);
  std::uint64_t number = 0;
  for (const auto& server : servers) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!socket->add_destination(server)) {
      // A destination this socket has used may already have a mapping, whose port would say
      // nothing about the next one.
      ++run.reuse_skipped;
      continue;
    }
    // The probe gets no more than the rest of the run: with the default 2 s, one started at 1.8 s
    // has 200 ms, and running out of it counts as a failure, which voids the prediction.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    auto probe = co_await with_timeout(left, stun::stun_probe(socket, server, timing.probe),
                                       Error(ErrorKind::TimedOut, "prediction deadline"));
    if (!probe) {
      // Cancellation ends the run without counting as a failure; the samples so far are still
      // judged.
      if (probe.error().kind() == ErrorKind::Cancelled) break;
      ++run.failures;
      continue;
    }
    run.samples.push_back({probe->local, probe->mapped, probe->server, number++, std::chrono::steady_clock::now()});
  }
  PortPrediction out;
  out.predicted = predict_from_sampling(run, timing.count);
  out.port_alloc = run.port_alloc;
  logger()->info("EDM预测采样: {}, 置信度 {}, 复用跳过 {}", stun::port_allocation_name(run.port_alloc),
                 confidence_name(run.confidence), run.reuse_skipped);
  co_return out;
}

Task<PortPrediction> run_port_prediction(std::shared_ptr<PeerNode> node, PredictionTiming timing) {
  co_return co_await sample_port_prediction(node->demux(), node->prediction_servers(), timing);
}

}  // namespace linkrill::node
