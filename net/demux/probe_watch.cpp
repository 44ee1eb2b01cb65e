#include "net/demux/probe_watch.hpp"

#include <algorithm>

#include "net/common/timeout.hpp"
#include "net/demux/demux.hpp"

namespace linkrill::demux {

void ProbeSightings::record(const SocketAddr& from) {
  const bool news = state_.with([&](State& s) {
    const std::uint64_t serial = ++s.serial;
    auto it = std::find_if(s.seen.begin(), s.seen.end(), [&](const Seen& e) { return e.from == from; });
    if (it != s.seen.end()) {
      // Every watch has heard this source already: a flood of its probes
      // wakes nobody.
      const bool known = it->serial > s.latest_watch;
      it->serial = serial;
      return !known;
    }
    if (s.seen.size() >= kMaxProbeSources)
      s.seen.erase(std::min_element(s.seen.begin(), s.seen.end(),
                                    [](const Seen& a, const Seen& b) { return a.serial < b.serial; }));
    s.seen.push_back(Seen{from, serial});
    return true;
  });
  if (news) heard_.notify_all();
}

ProbeWatch::ProbeWatch(std::shared_ptr<ProbeSightings> sightings) : sightings_(std::move(sightings)) {
  sightings_->watchers_.fetch_add(1, std::memory_order_relaxed);
  since_ = sightings_->state_.with([](ProbeSightings::State& s) { return s.latest_watch = s.serial; });
}

ProbeWatch::~ProbeWatch() { sightings_->watchers_.fetch_sub(1, std::memory_order_relaxed); }

bool ProbeWatch::heard(const SocketAddr& from) const {
  const SocketAddr v6 = to_mapped_v6(from);
  return sightings_->state_.with([&](const ProbeSightings::State& s) {
    return std::any_of(s.seen.begin(), s.seen.end(),
                       [&](const ProbeSightings::Seen& e) { return e.serial > since_ && e.from == v6; });
  });
}

Task<bool> ProbeWatch::heard_within(SocketAddr from, std::chrono::nanoseconds limit) const {
  const auto sightings = sightings_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The epoch is read before the look-up, so a probe in between still wakes us.
    const std::uint64_t epoch = sightings->heard_.epoch();
    if (heard(from)) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    auto next = sightings->heard_.wait_since(epoch);
    Error lapsed(ErrorKind::TimedOut, "probe wait over");
    auto woke = co_await with_timeout(until - now, std::move(next), std::move(lapsed));
    if (!woke && !woke.error().is(ErrorKind::TimedOut)) co_return false;
  }
}

}  // namespace linkrill::demux
