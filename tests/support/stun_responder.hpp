// A STUN binding responder for tests: it listens on a loopback UDP port and
// answers each binding request as its handler says, by default with the
// request's source address. Answers can come from a second port of its own,
// carry another transaction id or another address, or not come at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/common/error.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::testing {

using stun::SocketAddr;
using stun::TransactionId;

struct StunRequest {
  std::vector<std::uint8_t> bytes;
  TransactionId id{};
  SocketAddr from;
  std::size_t index = 0;  // 0 for the first request this responder saw
};

struct StunReply {
  std::vector<std::uint8_t> bytes;
  bool from_other_port = false;
};

class StunResponder {
 public:
  // Zero or more replies to one request.
  using Handler = std::function<std::vector<StunReply>(const StunRequest&)>;

  // Listens on `bind` (127.0.0.1:0 or [::1]:0 style) with `handler`, by
  // default answer_with_source().
  static Result<std::unique_ptr<StunResponder>> start(const SocketAddr& bind, Handler handler = {});
  ~StunResponder();

  SocketAddr address() const { return address_; }
  SocketAddr other_address() const { return other_address_; }
  std::size_t requests() const { return requests_.load(); }
  void set_handler(Handler handler);

  // A binding success response with one XOR-MAPPED-ADDRESS.
  static std::vector<std::uint8_t> binding_success(const TransactionId& id, const SocketAddr& mapped);
  // The plain answer: success with the request's source address.
  static std::vector<StunReply> answer_with_source(const StunRequest& request);

 private:
  StunResponder() = default;
  void run();

  int fd_ = -1;
  int other_fd_ = -1;
  SocketAddr address_;
  SocketAddr other_address_;
  std::mutex mutex_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace linkrill::testing
