/*
 * Keeps track of which source addresses have sent probes and lets each watch ask whether one was
 * heard since the watch began. A shared serial number orders the probes, and a watch remembers the
 * serial at its start, so "heard" is a plain comparison. Sources some watch asked for sit in a map
 * with their own wake-up; the others share a bounded list that drops the one heard longest ago.
 */
#include "net/demux/probe_watch.hpp"

#include <algorithm>

#include "net/common/timeout.hpp"
#include "net/demux/demux.hpp"

namespace linkrill::demux {

void ProbeSightings::remember(State& s, Seen seen) {
  auto it = std::find_if(s.seen.begin(), s.seen.end(), [&](const Seen& e) { return e.from == seen.from; });
  if (it != s.seen.end()) {
    it->serial = std::max(it->serial, seen.serial);
    return;
  }
  if (s.seen.size() >= kMaxProbeSources)
    s.seen.erase(std::min_element(s.seen.begin(), s.seen.end(),
                                  [](const Seen& a, const Seen& b) { return a.serial < b.serial; }));
  s.seen.push_back(std::move(seen));
}

// Zero means never heard: no start serial is below it, so the comparison in `heard` fails.
std::uint64_t ProbeSightings::last_heard(const State& s, const SocketAddr& v6) const {
  if (auto a = s.asked.find(v6); a != s.asked.end()) return a->second.serial;
  auto it = std::find_if(s.seen.begin(), s.seen.end(), [&](const Seen& e) { return e.from == v6; });
  return it != s.seen.end() ? it->serial : 0;
}

// `from` is looked up as given, while the asked keys are in mapped form, so callers must pass
// mapped IPv6. With latest_watch 7 and a source last heard at 5, a probe numbered 8 wakes its
// waiters and the next, 9, does not, since 8 > 7. A watch begun at 9 makes the following probe
// wake again.
void ProbeSightings::record(const SocketAddr& from) {
  auto wake = state_.with([&](State& s) -> std::shared_ptr<Notify> {
    const std::uint64_t serial = ++s.serial;
    if (auto a = s.asked.find(from); a != s.asked.end()) {
      // Every watch has heard this source already: a flood of its probes
      // wakes nobody.
      const bool known = a->second.serial > s.latest_watch;
      a->second.serial = serial;
      return known ? nullptr : a->second.heard;
    }
    // Nobody waits for a source nobody asked for.
    remember(s, Seen{from, serial});
    return nullptr;
  });
  if (wake) wake->notify_all();
}

ProbeWatch::ProbeWatch(std::shared_ptr<ProbeSightings> sightings, std::span<const SocketAddr> asked)
    : sightings_(std::move(sightings)) {
  sightings_->watchers_.fetch_add(1, std::memory_order_relaxed);
  since_ = sightings_->state_.with([&](ProbeSightings::State& s) {
    for (const auto& a : asked) ask(s, to_mapped_v6(a));
    // Later watches start at this serial or higher, so a serial above latest_watch is news to none
    // of them.
    return s.latest_watch = s.serial;
  });
}

ProbeWatch::~ProbeWatch() {
  sightings_->state_.with([&](ProbeSightings::State& s) {
    for (const auto& v6 : asked_) {
      auto it = s.asked.find(v6);
      // The entry stays while another watch still asks for it; the last one to leave removes it.
      if (it == s.asked.end() || --it->second.askers > 0) continue;
      // Back among the others, for the watches that did not ask.
      if (it->second.serial > 0) sightings_->remember(s, ProbeSightings::Seen{v6, it->second.serial});
      s.asked.erase(it);
    }
  });
  sightings_->watchers_.fetch_sub(1, std::memory_order_relaxed);
}

// Must run inside `state_.with`. A repeated source takes no second slot, and null means this
// watch's slots are used up.
std::shared_ptr<Notify> ProbeWatch::ask(ProbeSightings::State& s, const SocketAddr& v6) const {
  if (std::find(asked_.begin(), asked_.end(), v6) != asked_.end()) return s.asked.at(v6).heard;
  if (asked_.size() >= kMaxAskedSources) return nullptr;
  auto [it, added] = s.asked.try_emplace(v6);
  if (added) {
    // Heard before anyone asked: it keeps what is known of it.
    auto seen = std::find_if(s.seen.begin(), s.seen.end(), [&](const ProbeSightings::Seen& e) { return e.from == v6; });
    if (seen != s.seen.end()) {
      it->second.serial = seen->serial;
      // A source lives in the map or the list, not both, so a flood of others cannot push out an
      // asked one.
      s.seen.erase(seen);
    }
  }
  ++it->second.askers;
  asked_.push_back(v6);
  return it->second.heard;
}

bool ProbeWatch::heard(const SocketAddr& from) const {
  const SocketAddr v6 = to_mapped_v6(from);
  return sightings_->state_.with(
      [&](const ProbeSightings::State& s) { return sightings_->last_heard(s, v6) > since_; });
}

// Uses the watch's own members throughout, so the caller must keep the watch alive until the task
// ends.
Task<bool> ProbeWatch::heard_within(SocketAddr from, std::chrono::nanoseconds limit) const {
  const auto sightings = sightings_;
  const SocketAddr v6 = to_mapped_v6(from);
  const auto wake = sightings->state_.with([&](ProbeSightings::State& s) { return ask(s, v6); });
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The epoch is read before the look-up, so a probe in between still wakes us.
    const std::uint64_t epoch = wake ? wake->epoch() : 0;
    if (heard(v6)) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    Error lapsed(ErrorKind::TimedOut, "probe wait over");
    if (!wake) {
      // Past the sources a watch may ask for: its turn comes after `limit`.
      auto slept = co_await sleep_for(until - now);
      if (!slept) co_return false;
      continue;
    }
    auto next = wake->wait_since(epoch);
    auto woke = co_await with_timeout(until - now, std::move(next), std::move(lapsed));
    // A timeout does not end the wait here; the loop looks once more first.
    if (woke) wakeups_.fetch_add(1, std::memory_order_relaxed);
    else if (!woke.error().is(ErrorKind::TimedOut)) co_return false;
  }
}

}  // namespace linkrill::demux
