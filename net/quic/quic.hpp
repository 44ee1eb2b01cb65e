// The QUIC transport: endpoints that drive ngtcp2 over a caller-supplied
// datagram socket, their connections (TLS 1.3 through GnuTLS) and the
// bidirectional streams on them, which implement the byte-stream interface
// of net/proto/stream.hpp. ngtcp2 does no I/O; everything here does it.
//
// Threads: an endpoint serialises its ngtcp2 calls behind one lock and runs
// its receiving and timers on its own strand; a sender of its own hands the
// written packets to the socket, in order, while the next are written.
// Stream and connection operations may be called from coroutines on any
// strand; every wait honours per-operation cancellation and then fails with
// ErrorKind::Cancelled. An operation that fails so has taken nothing: a read
// raced against a timer (`read_some(buf) || timer`, as with_timeout does)
// that loses the race keeps its bytes for the next read, a write that loses
// has buffered none, an accept has taken no stream. That holds for a race
// run on one strand, which is how every task here runs, against a timer not
// yet due when the race starts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/common/error.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::quic {

using SocketAddr = asio::ip::udp::endpoint;
using Der = std::vector<std::uint8_t>;
template <class T>
using Task = asio::awaitable<T>;

// ---------------------------------------------------------------------------
// The datagram socket an endpoint drives.

// Called when it is worth trying again; may run on any thread, at most once
// per registration.
using Waker = std::function<void()>;

// Receiving calls come from the owning endpoint's strand, sending calls
// (try_send_many, poll_writable) from its sender; each kind one at a time.
class DatagramSocket {
 public:
  // A view into the socket's own receive buffers.
  struct Datagram {
    std::span<const std::uint8_t> data;
    SocketAddr from;
  };
  virtual ~DatagramSocket() = default;
  // Appends waiting datagrams to `out`, oldest first, and says how many:
  // about `max` (a coalesced read is handed over whole, so it may be more).
  // Their bytes stay valid until the next call. 0 when none
  // waits: `waker` is then called once one may have arrived. Receive errors
  // (ICMP and the like) are skipped.
  virtual std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) = 0;
  // Hands datagrams for `to` over in order without waiting and says how many
  // were taken; fewer than given when the outlet is full (the rest are not
  // taken). An error means the outlet is gone and nothing more will leave.
  virtual Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                            const SocketAddr& to) = 0;
  // True when try_send_many may take something now; otherwise `waker` is
  // called once it may.
  virtual bool poll_writable(const Waker& waker) = 0;
  virtual Result<SocketAddr> local_addr() const = 0;
  // Datagrams the local link refused as larger than it carries (EMSGSIZE)
  // go to `handler`, their destination and size, on the sending thread; it
  // replaces the handler before. A socket that cannot tell ignores it.
  using TooLarge = std::function<void(const SocketAddr& to, std::size_t size)>;
  virtual void on_too_large(TooLarge handler) { (void)handler; }
};

// A UDP socket of its own bound to `local`: dual-stack (IPv6-only off) for an
// IPv6 address. Datagrams move in batches (recvmmsg, sendmmsg with
// segmentation offload where the path has it). The system's error on failure.
Result<std::shared_ptr<DatagramSocket>> bind_udp_socket(asio::any_io_executor executor,
                                                        const SocketAddr& local);

}  // namespace linkrill::quic

namespace linkrill::demux {
class DemuxSocket;
}

namespace linkrill::quic {

// The QUIC side of the node's shared demultiplexed socket.
std::shared_ptr<DatagramSocket> demux_datagram_socket(std::shared_ptr<demux::DemuxSocket> socket);

// ---------------------------------------------------------------------------
// Settings.

enum class CongestionControl { Cubic, Bbr };

// Transport parameters of one connection.
struct TransportConfig {
  // An idle connection sends a keep-alive packet this often; zero: never.
  std::chrono::nanoseconds keep_alive_interval{0};
  std::chrono::nanoseconds max_idle_timeout = std::chrono::milliseconds(30000);
  CongestionControl congestion = CongestionControl::Cubic;
  // The initial congestion window asked for. ngtcp2 (1.11 too) has no
  // setting for it, so the value is kept here but the library starts from its
  // own window.
  std::uint64_t initial_congestion_window = 0;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // Per-stream and per-connection receive credit. A stream's credit is
  // returned to the peer as the application reads; the connection's once
  // the bytes are in a stream's buffer, so the connection's window bounds
  // what is on its way, and streams whose readers stopped (each holding at
  // most its own window) never use up the credit the others need.
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = 12'500'000;
  // A stream's window starts at stream_receive_window and doubles up to this
  // while its reader keeps up (zero: it never grows). One stream's window
  // is what limits one transfer: 1.25 MB over a loopback round trip of a
  // few milliseconds is far below what the path carries. All streams of a
  // connection together grow by at most receive_window, so what a
  // connection can be made to hold is its streams' initial windows plus that.
  std::uint64_t max_stream_receive_window = 5'000'000;
  // Bytes a connection buffers unacknowledged for sending before writers
  // wait. A writer takes it within the peer's credit for its stream, and
  // past that only while all streams together pass their credit by less
  // than 2 MiB, so streams whose readers stopped leave room.
  std::uint64_t send_window = 10'000'000;
  std::chrono::nanoseconds initial_rtt = std::chrono::milliseconds(333);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
};

// Looks at the peer's certificate chain (end-entity first) during the
// handshake. The TLS stack checks the handshake signature with the end-entity
// key whatever the verifier answers.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  virtual std::string_view name() const = 0;
  virtual bool accept(std::span<const Der> chain) const = 0;
};

// GnuTLS credentials and the session rules of one side (TLS 1.3 only).
class TlsConfig {
 public:
  enum class Side { Client, Server };
  struct Options {
    Side side = Side::Client;
    // Offered by a client, required by a server; a peer that offers none of
    // them, or no ALPN at all, fails the handshake.
    std::vector<std::string> alpn;
    // DER certificate chain (end-entity first) and its PKCS#8 DER key.
    std::vector<Der> certificate_chain;
    Der private_key;
    std::shared_ptr<const CertificateVerifier> verifier;
    bool require_client_certificate = false;  // server side
    // Load a key that does not belong to the certificate. Only tests use it,
    // to show that the peer then refuses the handshake signature.
    bool skip_key_check = false;
  };

  // Fails with the TLS stack's refusal of the certificate or key.
  static Result<std::shared_ptr<const TlsConfig>> create(Options options);
  ~TlsConfig();

  const Options& options() const { return options_; }
  void* native_credentials() const { return creds_; }

 private:
  TlsConfig(Options options, void* creds) : options_(std::move(options)), creds_(creds) {}
  Options options_;
  void* creds_;
};

// These two have constructors on purpose: g++ 12 destroys an aggregate
// temporary twice when it is created inside a co_await expression.
struct ClientConfig {
  ClientConfig() = default;
  ClientConfig(std::shared_ptr<const TlsConfig> tls_, TransportConfig transport_ = {})
      : tls(std::move(tls_)), transport(transport_) {}
  std::shared_ptr<const TlsConfig> tls;
  TransportConfig transport;
};

struct ServerConfig {
  ServerConfig() = default;
  ServerConfig(std::shared_ptr<const TlsConfig> tls_, TransportConfig transport_ = {})
      : tls(std::move(tls_)), transport(transport_) {}
  std::shared_ptr<const TlsConfig> tls;
  TransportConfig transport;
};

// ---------------------------------------------------------------------------
// Why a connection ended.

struct CloseInfo {
  enum class Kind {
    LocallyClosed,      // close() here, with code and reason
    ApplicationClosed,  // the peer's application closed, with code and reason
    TransportError,     // a protocol or TLS failure (code is the QUIC error code)
    TimedOut,           // idle or handshake time-out
    Reset,              // stateless reset from the peer
    VersionMismatch,    // no common QUIC version
    EndpointClosed,     // the endpoint went away first
  };
  Kind kind = Kind::LocallyClosed;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  // The failure that operations waiting on the connection report.
  Error to_error() const;
};

// True when `error` or one of its causes arose in this transport (connection
// lost or closed, stream reset, stopped or written after its end, a read
// that ended early), told by the failure's origin and never by its text; an
// error of kind Cancelled never is.
bool is_transport_error(const Error& error);

namespace detail {
struct ConnState;
struct StreamState;
struct EndpointState;
}  // namespace detail

// ---------------------------------------------------------------------------
// Streams.

class RecvStream final : public proto::RecvStream {
 public:
  ~RecvStream() override;  // stops the stream with code 0 unless read to its end
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // The stream's own blocks of received bytes (up to 64 KiB each) as they
  // are; only a block partly wanted is copied.
  Task<Result<std::size_t>> read_some_buffers(std::size_t max, std::vector<std::vector<std::uint8_t>>& out) override;
  void give_back(std::vector<std::vector<std::uint8_t>>& bufs) override;
  // Woken once all `n` bytes (or the end) are there, not once per receive
  // round.
  Task<Result<void>> read_exact_buffers(std::size_t n, std::vector<std::vector<std::uint8_t>>& out) override;
  void stop(std::uint64_t code) override;
  std::int64_t id() const;

  RecvStream(std::shared_ptr<class Connection> conn, std::shared_ptr<detail::StreamState> st);

 private:
  Task<Result<std::size_t>> read_up_to(std::size_t max, std::uint8_t* into,
                                       std::vector<std::vector<std::uint8_t>>* taken, std::size_t wake_at);
  // Returns the blocks out[from...] to the front of the stream.
  void put_back(std::vector<std::vector<std::uint8_t>>& out, std::size_t from);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

class SendStream final : public proto::SendStream {
 public:
  ~SendStream() override;  // finishes the stream unless finished or reset
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  Task<Result<void>> write_all(std::span<const std::uint8_t> data) override;
  // From 64 KiB on the buffer joins the stream's send chunks as it is, once
  // the connection's send window and the stream's share of it have room
  // (write_some's room); once acknowledged it goes to
  // BufferStore, and `data` gets back one kept there, when one waits.
  Task<Result<void>> write_all_taking(std::vector<std::uint8_t>& data) override;
  Task<Result<void>> finish() override;
  void reset(std::uint64_t code) override;
  std::optional<std::uint64_t> acknowledged() const override;
  std::int64_t id() const;

  SendStream(std::shared_ptr<class Connection> conn, std::shared_ptr<detail::StreamState> st);

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// ---------------------------------------------------------------------------
// An established connection. Shared by its users and its streams; when the
// last reference goes, the connection is closed with code 0.

class Connection final : public proto::Connection, public std::enable_shared_from_this<Connection> {
 public:
  ~Connection() override;

  // Waits while the peer's stream limit allows no new stream.
  Task<Result<proto::BiStream>> open_bi() override;
  Task<Result<proto::BiStream>> accept_bi() override;

  // Closes with an application code and reason (sent as UTF-8 bytes); waiting
  // operations fail at once. A second close does nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Nothing while the connection is open.
  std::optional<CloseInfo> close_info() const;
  bool is_closed() const { return close_info().has_value(); }
  // Waits until the connection has ended.
  Task<CloseInfo> closed();
  // Waits until the peer has confirmed the handshake (at once on a server).
  // Before that a client's close cannot carry its application code and
  // reason (the peer sees a transport-level APPLICATION_ERROR instead).
  Task<Result<void>> handshake_confirmed();

  // The peer's certificate chain as the TLS stack received it, end-entity first.
  const std::vector<Der>& peer_certificates() const { return peer_certs_; }
  // Never reused within the process.
  std::uint64_t stable_id() const { return stable_id_; }
  SocketAddr remote_address() const;
  std::string alpn() const { return alpn_; }
  std::chrono::nanoseconds rtt() const;
  // The largest packet the connection sends now (UDP payload bytes), and
  // how often its packets fell back to the base size because the path
  // stopped carrying them.
  std::size_t max_packet_size() const;
  std::uint64_t packet_size_falls() const;

  Connection(std::shared_ptr<detail::ConnState> st, std::uint64_t stable_id, std::vector<Der> peer_certs,
             std::string alpn);
  detail::ConnState& state() { return *st_; }

 private:
  std::shared_ptr<detail::ConnState> st_;
  std::uint64_t stable_id_;
  std::vector<Der> peer_certs_;
  std::string alpn_;
};

// ---------------------------------------------------------------------------
// An incoming connection attempt, not yet answered. Dropping it unanswered
// refuses it.

class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  SocketAddr remote_address() const;
  // Runs the handshake; the caller bounds it with a deadline.
  Task<Result<std::shared_ptr<Connection>>> accept();
  // Answers with a CONNECTION_REFUSED close; no connection comes into being.
  void refuse();

  struct Attempt;
  explicit Incoming(std::shared_ptr<Attempt> attempt);

 private:
  std::shared_ptr<Attempt> attempt_;
};

// ---------------------------------------------------------------------------

struct EndpointStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_dropped = 0;  // undecodable, unknown or refused input
  std::uint64_t version_negotiations_sent = 0;
  std::uint64_t refused = 0;
  std::uint64_t stateless_resets_sent = 0;
};

class Endpoint {
 public:
  struct Options {
    // Incoming attempts are taken only with a server configuration.
    std::optional<ServerConfig> server;
    std::optional<ClientConfig> client;
    // Attempts waiting for accept(); more are refused.
    std::size_t max_pending_incoming = 256;
    // The secret the stateless reset tokens of this endpoint's connection
    // ids are made from. An endpoint that starts again on the same address
    // with the same secret can tell the peers of its old connections that
    // those are gone, instead of leaving them to their idle timeout. None:
    // a random one, good for this endpoint's life only.
    std::optional<std::array<std::uint8_t, 32>> reset_secret;
  };

  static Result<std::shared_ptr<Endpoint>> create(asio::any_io_executor executor,
                                                  std::shared_ptr<DatagramSocket> socket, Options options);
  // Stops taking new attempts; open connections carry on until they end.
  ~Endpoint();

  void set_server_config(std::optional<ServerConfig> config);
  void set_default_client_config(ClientConfig config);

  // Dials `to` with TLS server name `server_name` and waits for the handshake.
  // (Coroutine parameters are taken by value: they live in the frame.)
  Task<Result<std::shared_ptr<Connection>>> connect(SocketAddr to, std::string server_name);
  Task<Result<std::shared_ptr<Connection>>> connect_with(ClientConfig config, SocketAddr to,
                                                         std::string server_name);

  // The next connection attempt; nothing once the endpoint is closed.
  Task<std::optional<Incoming>> accept();

  // Closes every connection with the code and reason and stops accepting.
  void close(std::uint64_t code, std::string_view reason);
  // Done once what the endpoint had to send when it was called, and the
  // closes of close() however long other sends held them back, has been
  // taken by the socket: a program that ends right after a close waits for
  // this (within a budget of its own), or its peers learn of the close only
  // by their idle timeout.
  Task<void> flushed();

  Result<SocketAddr> local_addr() const;
  EndpointStats stats() const;

  explicit Endpoint(std::shared_ptr<detail::EndpointState> st);

 private:
  std::shared_ptr<detail::EndpointState> st_;
};

}  // namespace linkrill::quic
