// Helpers for tests over QUIC: certificates made to order with GnuTLS, a
// runtime whose coroutines the test waits for, and a pair of endpoints on
// loopback.
#pragma once

#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "net/quic/quic.hpp"

namespace linkrill::quic::testing {

// Starts `task` on `ex`; the future holds its outcome. Unlike asio::use_future,
// whose completion may go through the system executor (a context of two
// threads per core, started on first use and kept for good), this completes
// on `ex`, so a test's thread count is the code's own.
template <class T>
std::future<T> spawn_future(const asio::any_io_executor& ex, Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
      else done->set_value();
    });
  } else {
    asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e, T v) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(v));
    });
  }
  return fut;
}

struct TestCert {
  Der certificate;
  Der key;  // PKCS#8 DER
};

enum class KeyType { P256, Ed25519 };

// A self-signed certificate for `dns_name`, valid from `not_before` to
// `not_after` (Unix seconds).
inline TestCert make_cert(KeyType type = KeyType::P256, const std::string& dns_name = "link-rill",
                          std::time_t not_before = std::time(nullptr) - 3600,
                          std::time_t not_after = std::time(nullptr) + 86400 * 365) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  if (type == KeyType::P256)
    EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  else
    EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0), 0);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  gnutls_rnd(GNUTLS_RND_NONCE, serial + 1, 7);
  gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
  gnutls_x509_crt_set_activation_time(crt, not_before);
  gnutls_x509_crt_set_expiration_time(crt, not_after);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(), dns_name.size());
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(), dns_name.size(), GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, type == KeyType::P256 ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_UNKNOWN, 0), 0);
  TestCert out;
  gnutls_datum_t d{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), 0);
  out.certificate.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d), 0);
  out.key.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// An io_context on a few threads; run() waits for one coroutine.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { halt(); }
  // Runs no handler after the ones running now, as a process's runtime
  // when it ends; what is queued stays unrun until the runtime goes. Also
  // from one of its own handlers.
  void stop() { io_.stop(); }
  // The same, and waits for its threads.
  void halt() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor strand() { return asio::make_strand(io_.get_executor()); }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = spawn_future(strand(), std::move(task));
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace linkrill::quic::testing
