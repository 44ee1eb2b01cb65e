// Helpers shared by this module's tests: run a coroutine to completion and a
// scriptable loopback UDP gateway.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "net/port_mapping/gateway.hpp"
#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping::testing {

// The completion runs on `io` itself (a future's completion would be set
// from another thread, racing the loop below).
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    done = true;
  });
  // An io_context that ran out of work stays stopped and run_one would return at once, leaving the
  // loop spinning; restart clears that state. The loop has no limit, so a task that does not
  // complete keeps run_sync from returning.
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A loopback UDP peer that answers each datagram with whatever `answer`
// returns (nothing for silence) and records what it received.
struct MockGateway {
  using Answer = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;
  explicit MockGateway(asio::io_context& io, Answer a)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer(std::move(a)) {
    // The loop coroutine holds this, so the object must not be moved after construction. Port 0
    // lets the system choose a free port, which endpoint() reports.
    asio::co_spawn(io, loop(), asio::detached);
  }
  asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  asio::awaitable<void> loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                        use_tuple);
      if (ec) co_return;
      std::vector<std::uint8_t> req(buf.begin(), buf.begin() + n);
      received.push_back(req);
      // The returned list lives until the loop ends, so the replies stay valid across the
      // suspended sends; the next datagram is read after the last of them.
      for (auto& reply : answer(req))
        co_await socket.async_send_to(asio::buffer(reply), from, use_tuple);
    }
  }
  asio::ip::udp::socket socket;
  Answer answer;
  std::vector<std::vector<std::uint8_t>> received;
};

}  // namespace linkrill::port_mapping::testing

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <string>

namespace linkrill::port_mapping::testing {

// A loopback HTTP peer: for each connection it reads one whole request
// (headers and Content-Length body), answers with `respond(request)` and
// closes. An empty answer means: close without a reply after `hold`.
struct MockHttpServer {
  using Respond = std::function<std::string(const std::string&)>;
  MockHttpServer(asio::io_context& io, Respond r)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        respond(std::move(r)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // A separate coroutine per connection keeps a held one from blocking the next accept.
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    std::string data;
    // n counts the bytes through the blank line; data may already hold the start of the body
    // beyond that.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    std::size_t length = 0;
    auto at = data.find("Content-Length: ");
    // 16 is the length of the searched text itself. stoul stops at the line break, and without the
    // header the length stays 0, so no body is awaited.
    if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
    while (data.size() < n + length) {
      std::array<char, 4096> chunk;
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
      if (rec) co_return;
      data.append(chunk.data(), got);
    }
    requests.push_back(data);
    std::string reply = respond(data);
    if (reply.empty()) {
      // The wait keeps the connection open so a client can run into its own timeout; returning
      // then destroys sock, which closes it.
      asio::steady_timer t(sock.get_executor(), hold);
      co_await t.async_wait(use_tuple);
      co_return;
    }
    co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
    asio::error_code ignored;
    // upnp_http_exchange reads until end of stream, so the shutdown is what completes its
    // response. The error is dropped because the peer may have closed first.
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  asio::ip::tcp::acceptor acceptor;
  Respond respond;
  std::chrono::milliseconds hold{500};
  std::vector<std::string> requests;
};

// parse_http_response demands a Content-Length equal to the body size, so it is computed from body
// here; a fault is sent by passing a 500 status.
inline std::string http_ok(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string soap_body(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// parse_soap_response picks errorCode out of the Fault by name and skips the other texts, so code
// is the sole value that reaches a caller.
inline std::string soap_fault(unsigned code) {
  return soap_body(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace linkrill::port_mapping::testing

#include <map>
#include <regex>

namespace linkrill::port_mapping::testing {

using Bytes = std::vector<std::uint8_t>;

// A loopback router that answers PCP MAP and NAT-PMP requests with grants of
// min(requested, cap) seconds on external port internal + 1000.
struct FakeNatGateway {
  // udp is declared last, so it is built after the state its callback reads and destroyed before
  // it. The callback holds this, so the object must stay in place.
  explicit FakeNatGateway(asio::io_context& io)
      : udp(io, [this](const Bytes& r) { return answer(r); }) {}

  std::uint32_t cap = 0xffffffff;
  std::uint16_t port_shift = 1000;
  std::uint32_t epoch = 100;
  asio::ip::address_v4 public_ip = asio::ip::make_address_v4("203.0.113.7");
  std::function<bool(const Bytes&)> silent;  // true: no answer to this request
  std::optional<std::uint16_t> deletion_port;  // replaces the port a deletion reply names
  std::function<void(const Bytes&)> on_request;
  int maps = 0, deletions = 0, queries = 0;

  // PCP requests start with version 2 and hold the big-endian lifetime at byte 4; NAT-PMP mapping
  // requests hold it at byte 8. The two-byte address query has neither, so answer tests the size
  // before calling this.
  static std::uint32_t lifetime_of(const Bytes& r) {
    std::size_t at = r[0] == 2 ? 4 : 8;
    return std::uint32_t{r[at]} << 24 | std::uint32_t{r[at + 1]} << 16 | std::uint32_t{r[at + 2]} << 8 | r[at + 3];
  }
  std::vector<Bytes> answer(const Bytes& r) {
    if (on_request) on_request(r);
    if (r.size() == 2) ++queries;
    else if (lifetime_of(r) == 0) ++deletions;
    else ++maps;
    // The counters are raised above this line, so silent requests are counted, but they leave
    // epoch unchanged.
    if (silent && silent(r)) return {};
    // Advancing before replying means the first answer carries 101, and a test that sets 0 sees 1.
    epoch += 1;
    auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    if (r.size() == 2) {
      Bytes out(12, 0);
      // 0x80 is the response bit on opcode 0; the zeros left in bytes 2 and 3 report success.
      out[1] = 0x80;
      put32(out, 4, epoch);
      put32(out, 8, public_ip.to_uint());
      return {out};
    }
    // A lifetime of 0 stays 0 whatever the cap, which is how the branches below recognise a
    // deletion.
    const std::uint32_t granted = std::min(lifetime_of(r), cap);
    if (r.size() == 12) {
      Bytes out(16, 0);
      out[1] = 0x81;
      put32(out, 4, epoch);
      out[8] = r[4];
      out[9] = r[5];
      // Internal port 40000 comes back as 41000; the cast wraps past 65535, so 65000 would give
      // 464. A deletion is answered with port 0 unless deletion_port is set.
      std::uint16_t ext = granted == 0 ? deletion_port.value_or(0)
                                       : static_cast<std::uint16_t>((r[4] << 8 | r[5]) + port_shift);
      out[10] = ext >> 8;
      out[11] = ext & 0xff;
      put32(out, 12, granted);
      return {out};
    }
    Bytes out(60, 0);
    out[0] = 2;
    out[1] = 0x81;
    put32(out, 4, granted);
    put32(out, 8, epoch);
    // Copies the nonce, protocol and both ports of the request; the external port at bytes 42 and
    // 43 is then overwritten.
    std::copy(r.begin() + 24, r.begin() + 44, out.begin() + 24);
    std::uint16_t ext = static_cast<std::uint16_t>((r[40] << 8 | r[41]) + port_shift);
    if (granted == 0) ext = deletion_port.value_or(static_cast<std::uint16_t>(r[42] << 8 | r[43]));
    out[42] = ext >> 8;
    out[43] = ext & 0xff;
    // The PCP address field is 16 bytes wide, so an IPv4 address travels in its v4-mapped IPv6
    // form.
    auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, public_ip).to_bytes();
    std::copy(mapped.begin(), mapped.end(), out.begin() + 44);
    return {out};
  }
  Endpoint endpoint() const { return udp.endpoint(); }
  MockGateway udp;
};

// A loopback UPnP IGD control point with a table of UDP port mappings.
struct FakeIgd {
  // Values stay as the text of the request, so a lookup returns exactly what AddPortMapping
  // stored.
  struct Entry {
    std::string client, internal_port, description, lease;
  };
  explicit FakeIgd(asio::io_context& io)
      : http(io, [this](const std::string& req) { return answer(req); }) {}

  std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
  std::string external_ip = "203.0.113.8";
  std::map<std::string, Entry> entries;  // by external port
  std::vector<std::string> actions;
  std::function<std::string(const std::string& action)> override_reply;

  // Returns the first matching element's text, or an empty string if there is none; the pattern
  // stops at the next tag, so an element with children does not match.
  static std::string arg(const std::string& req, const std::string& name) {
    std::smatch m;
    if (std::regex_search(req, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
    return {};
  }
  std::string response(const std::string& action, const std::string& inner) {
    return http_ok(soap_body("<u:" + action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action +
                             "Response>"));
  }
  std::string answer(const std::string& req) {
    std::smatch m;
    // The action is the part after # in the quoted header; with no match it is empty and, unless
    // overridden, the request ends in fault 401.
    std::regex_search(req, m, std::regex("SOAPAction: \"[^#]*#([A-Za-z]+)\""));
    const std::string action = m[1];
    actions.push_back(action);
    if (override_reply) {
      auto r = override_reply(action);
      // An empty override means normal handling, so a test can replace one action and leave the
      // rest.
      if (!r.empty()) return r;
    }
    const std::string port = arg(req, "NewExternalPort");
    if (action == "GetSpecificPortMappingEntry") {
      auto it = entries.find(port);
      if (it == entries.end()) return http_ok(soap_fault(714), "500 Internal Server Error");
      const Entry& e = it->second;
      return response(action, "<NewInternalPort>" + e.internal_port + "</NewInternalPort><NewInternalClient>" +
                                  e.client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                  "<NewPortMappingDescription>" + e.description +
                                  "</NewPortMappingDescription><NewLeaseDuration>" + e.lease +
                                  "</NewLeaseDuration>");
    }
    if (action == "GetExternalIPAddress")
      return response(action, "<NewExternalIPAddress>" + external_ip + "</NewExternalIPAddress>");
    if (action == "AddPortMapping") {
      entries[port] = Entry{arg(req, "NewInternalClient"), arg(req, "NewInternalPort"),
                            arg(req, "NewPortMappingDescription"), arg(req, "NewLeaseDuration")};
      return response(action, "");
    }
    if (action == "DeletePortMapping") {
      // erase returns the number removed, so 0 means the port had no entry and yields the same
      // fault as a failed lookup.
      if (!entries.erase(port)) return http_ok(soap_fault(714), "500 Internal Server Error");
      return response(action, "");
    }
    return http_ok(soap_fault(401), "500 Internal Server Error");
  }
  std::uint16_t port() const { return http.port(); }
  MockHttpServer http;
};

}  // namespace linkrill::port_mapping::testing
