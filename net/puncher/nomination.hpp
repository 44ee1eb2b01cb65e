// Nomination tickets and the nomination exchange: the node that expects a
// punched connection registers a ticket; the dialling node then proves, with
// a signed nomination on the connection's first stream, which punch session,
// round and direction the connection belongs to. A ticket is taken once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/common/sync.hpp"
#include "net/common/task.hpp"
#include "net/proto/signed_control.hpp"
#include "net/proto/stream.hpp"
#include "net/puncher/punch_records.hpp"

namespace linkrill::puncher {

inline constexpr std::size_t kMaxNominationTickets = 64;
inline constexpr std::uint64_t kNominationTicketMs = 30'000;
inline constexpr std::uint64_t kNominationExpiryMs = 5'000;

// "<peer>:<session hex>:<round>:<epoch>:<direction>", the peer in the form
// the node keys peers by (transport::fingerprint_key).
std::string nomination_ticket_key(std::string_view peer, const std::array<std::uint8_t, 16>& session_id,
                                  std::uint32_t round, std::uint64_t epoch, std::uint8_t direction);

// The node's pending nominations: key -> expiry (Unix ms), behind one lock.
class NominationTicketTable {
 public:
  // Drops expired tickets, then takes the ticket of `key`; false when absent.
  bool take(const std::string& key, std::uint64_t now_ms);
  bool contains(const std::string& key) const;
  std::size_t size() const;
  // Forgets every ticket (a network change); their holders release nothing then.
  void clear();

 private:
  friend class NominationTicket;
  friend Result<class NominationTicket> issue_nomination_ticket(std::shared_ptr<NominationTicketTable>,
                                                                std::string_view, const std::array<std::uint8_t, 16>&,
                                                                std::uint32_t, std::uint64_t, std::uint8_t,
                                                                std::uint64_t);
  void prune_locked(std::uint64_t now_ms);
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> tickets_;
  // Woken when tickets are taken or cleared, for holders waiting on theirs.
  Notify gone_;
};

// A registered ticket; releasing it removes its key from the table.
class NominationTicket {
 public:
  NominationTicket(NominationTicket&& o) noexcept = default;
  NominationTicket& operator=(NominationTicket&& o) noexcept;
  ~NominationTicket();
  const std::string& key() const { return key_; }
  // Completes once the ticket has left the table: taken by the peer's
  // nomination, or cleared by a network change.
  Task<Result<void>> gone() const;

 private:
  friend Result<NominationTicket> issue_nomination_ticket(std::shared_ptr<NominationTicketTable>, std::string_view,
                                                          const std::array<std::uint8_t, 16>&, std::uint32_t,
                                                          std::uint64_t, std::uint8_t, std::uint64_t);
  NominationTicket(std::string key, std::shared_ptr<NominationTicketTable> table)
      : key_(std::move(key)), table_(std::move(table)) {}
  void release();
  std::string key_;
  std::shared_ptr<NominationTicketTable> table_;
};

// Registers a ticket for now + 30 s; fails when 64 remain after pruning or
// the key is taken already.
Result<NominationTicket> issue_nomination_ticket(std::shared_ptr<NominationTicketTable> table, std::string_view peer,
                                                 const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                                                 std::uint64_t epoch, std::uint8_t direction, std::uint64_t now_ms);

struct NominationTimings {
  std::chrono::nanoseconds read = std::chrono::seconds(30);
  std::chrono::nanoseconds write = std::chrono::seconds(30);
};

// The receiving side: reads the signed nomination on the peer's first stream,
// consumes the matching ticket, answers true; returns the ticket key.
Task<Result<std::string>> exchange_nomination(proto::Connection& conn, std::string_view peer, std::string_view own,
                                              NominationTicketTable& tickets, NominationTimings timings = {});

// The dialling side: signs and sends the nomination on a new stream and
// reads the one-byte answer; "nomination被拒绝" when refused.
Task<Result<void>> nominate_connection(proto::Connection& conn, const transport::NodeIdentity& identity,
                                       std::string_view peer, const std::array<std::uint8_t, 16>& session_id,
                                       std::uint64_t epoch, std::uint32_t round, std::uint8_t direction,
                                       NominationTimings timings = {});

}  // namespace linkrill::puncher
