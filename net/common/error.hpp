// Failures as values: an Error has a kind that callers test, a text, and an
// optional cause; the text a user sees is the chain joined by ": ".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace linkrill {

enum class ErrorKind {
  Other,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  WriteZero,
  WouldBlock,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Cancelled,
  Closed,
  Lagged,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  Unsupported,
  Io,
};

std::string_view kind_name(ErrorKind kind);

// Where a failure arose, for the few callers that must tell a lost
// connection or stream apart from an answer that merely says no: a peer's
// refusal or a deadline may carry any kind, but never one of these origins.
enum class ErrorOrigin : std::uint8_t { None, Connection, StreamWrite, StreamRead };

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text, Error cause)
      : kind_(kind), text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // Set only where the failure arose; an outer context() has none.
  ErrorOrigin origin() const { return origin_; }
  Error with_origin(ErrorOrigin origin) && {
    origin_ = origin;
    return std::move(*this);
  }
  // This error's own text, without its causes.
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The whole chain, outermost first, joined by ": ".
  std::string message() const;

  // A new outer error with `text`; it keeps this error's kind so that callers
  // can still test what went wrong underneath.
  Error context(std::string text) const& { return Error(kind_, std::move(text), *this); }
  Error context(std::string text) && { return Error(kind_, std::move(text), std::move(*this)); }

  static Error from_errno(int err, std::string_view text = {});
  static Error from_error_code(const std::error_code& ec, std::string_view text = {});

 private:
  ErrorKind kind_;
  ErrorOrigin origin_ = ErrorOrigin::None;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps a failed result's error with an outer text; a success passes through.
template <class T>
Result<T> context(Result<T> result, std::string text) {
  if (result) return result;
  return std::unexpected<Error>(std::move(result).error().context(std::move(text)));
}

ErrorKind kind_from_errno(int err);

}  // namespace linkrill

#define LINKRILL_CAT_(a, b) a##b
#define LINKRILL_CAT(a, b) LINKRILL_CAT_(a, b)

// LR_TRY(expr): returns the failure of a Result expression from the enclosing
// function. LR_TRY_ASSIGN(decl, expr): the same, binding the value to decl.
// The LR_CO_ forms do the same with co_return inside coroutines.
#define LR_TRY(expr)                                                                  \
  do {                                                                                \
    auto&& lr_try_r_ = (expr);                                                        \
    if (!lr_try_r_) return std::unexpected<::linkrill::Error>(std::move(lr_try_r_).error()); \
  } while (0)
#define LR_TRY_ASSIGN(decl, expr) LR_TRY_ASSIGN_(LINKRILL_CAT(lr_try_r_, __LINE__), decl, expr)
#define LR_TRY_ASSIGN_(tmp, decl, expr)                                           \
  auto tmp = (expr);                                                              \
  if (!tmp) return std::unexpected<::linkrill::Error>(std::move(tmp).error());    \
  decl = std::move(*tmp)

#define LR_CO_TRY(expr)                                                                  \
  do {                                                                                   \
    auto&& lr_try_r_ = (expr);                                                           \
    if (!lr_try_r_) co_return std::unexpected<::linkrill::Error>(std::move(lr_try_r_).error()); \
  } while (0)
#define LR_CO_TRY_ASSIGN(decl, expr) LR_CO_TRY_ASSIGN_(LINKRILL_CAT(lr_try_r_, __LINE__), decl, expr)
#define LR_CO_TRY_ASSIGN_(tmp, decl, expr)                                           \
  auto tmp = (expr);                                                                 \
  if (!tmp) co_return std::unexpected<::linkrill::Error>(std::move(tmp).error());    \
  decl = std::move(*tmp)
