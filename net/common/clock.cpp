/*
 * Reads time either from the machine or from counters that a caller moves by hand, behind the same
 * three readings. The Unix conversions build on the virtual wall(), so they follow whichever clock
 * is in use. In the manual clock one elapsed counter feeds all three readings, and a separate
 * shift reaches the wall reading alone.
 */
#include "net/common/clock.hpp"

#include <time.h>

namespace linkrill {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

uint64_t Clock::unix_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  // A wall time before 1970 gives 0; casting -5 directly would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t Clock::unix_seconds() const { return unix_ms() / 1000; }

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  BootClock::time_point boot() const override { return BootClock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> real_clock() {
  // Built on the first call, then shared by every caller; RealClock holds no state.
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start) : wall_start_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  // A fresh clock reads one hour, not zero, so subtracting a shorter span stays above the epoch.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed_ns_.load()) + std::chrono::hours(1));
}

std::chrono::system_clock::time_point ManualClock::wall() const {
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(elapsed_ns_.load() + wall_shift_ns_.load()));
}

BootClock::time_point ManualClock::boot() const {
  return BootClock::time_point(std::chrono::nanoseconds(elapsed_ns_.load()) + std::chrono::hours(1));
}

void ManualClock::advance(std::chrono::nanoseconds d) { elapsed_ns_ += d.count(); }
void ManualClock::shift_wall(std::chrono::nanoseconds d) { wall_shift_ns_ += d.count(); }

}  // namespace linkrill
