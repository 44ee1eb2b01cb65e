// What the node lends to its port mapping: the network epoch, the slot in
// which it offers a confirmed mapped address, the guard that withdraws that
// address, and the stop signal of the lease task. The node owns them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/common/channels.hpp"
#include "net/port_mapping/gateway.hpp"

namespace linkrill::port_mapping {

// Increased by one on every observed network change.
struct NetworkEpoch {
  std::atomic<std::uint64_t> value{0};
  void advance() { value.fetch_add(1, std::memory_order_acq_rel); }
};

inline std::uint64_t node_network_epoch(const NetworkEpoch& epoch) {
  return epoch.value.load(std::memory_order_acquire);
}

struct ConfirmedMappingEntry {
  Endpoint mapped;
  std::uint64_t epoch = 0;
  std::chrono::steady_clock::time_point expiry;
};

// The node's one confirmed mapped address, if any.
class ConfirmedMapping {
 public:
  void set(ConfirmedMappingEntry entry) {
    std::lock_guard<std::mutex> g(mutex_);
    entry_ = std::move(entry);
  }
  std::optional<ConfirmedMappingEntry> get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entry_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    entry_.reset();
  }
  // Empties the slot only when it holds a mapping confirmed under `epoch`.
  void clear_if_epoch(std::uint64_t epoch) {
    std::lock_guard<std::mutex> g(mutex_);
    if (entry_ && entry_->epoch == epoch) entry_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ConfirmedMappingEntry> entry_;
};

// Handed by the set-up to the lease task; releasing it withdraws the address
// that set-up confirmed, leaving one written by a later set-up alone.
class MappingConfirmationGuard {
 public:
  MappingConfirmationGuard() = default;
  MappingConfirmationGuard(std::shared_ptr<ConfirmedMapping> slot, std::uint64_t epoch)
      : slot_(std::move(slot)), epoch_(epoch) {}
  MappingConfirmationGuard(MappingConfirmationGuard&& o) noexcept
      : slot_(std::move(o.slot_)), epoch_(o.epoch_) {}
  MappingConfirmationGuard& operator=(MappingConfirmationGuard&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
      epoch_ = o.epoch_;
    }
    return *this;
  }
  ~MappingConfirmationGuard() { release(); }
  void release() {
    if (slot_) slot_->clear_if_epoch(epoch_);
    slot_.reset();
  }

 private:
  std::shared_ptr<ConfirmedMapping> slot_;
  std::uint64_t epoch_ = 0;
};

inline void drop_mapping_confirmation(MappingConfirmationGuard guard) { guard.release(); }

// The node keeps the sender; sending or dropping it ends the lease task.
using MappingStopSender = OneShotSender<bool>;
using MappingStopReceiver = OneShotReceiver<bool>;
struct MappingStopSignal {
  static std::pair<MappingStopSender, MappingStopReceiver> make() { return oneshot<bool>(); }
};

}  // namespace linkrill::port_mapping
