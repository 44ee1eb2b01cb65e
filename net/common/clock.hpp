// Injectable clocks: monotonic, wall and boot time (which keeps counting
// through suspend). Code that reads time takes a Clock so tests can move it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace linkrill {

struct BootClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
  virtual BootClock::time_point boot() const = 0;
  // Wall time as Unix milliseconds.
  uint64_t unix_ms() const;
  uint64_t unix_seconds() const;
};

// The machine's clocks.
std::shared_ptr<const Clock> real_clock();

// A clock that moves only when told; all three readings move together.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  std::chrono::steady_clock::time_point monotonic() const override;
  std::chrono::system_clock::time_point wall() const override;
  BootClock::time_point boot() const override;
  void advance(std::chrono::nanoseconds d);
  // Moves only the wall clock (a clock set back or forward).
  void shift_wall(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> elapsed_ns_{0};
  std::atomic<int64_t> wall_shift_ns_{0};
  std::chrono::system_clock::time_point wall_start_;
};

}  // namespace linkrill
