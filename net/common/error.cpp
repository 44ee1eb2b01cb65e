/*
 * Turns errno values and std::error_code values into Error objects and renders them as text. Both
 * factories first build an error holding the system's own description, then, if the caller gave a
 * text, wrap it as the cause of an outer error of the same kind. Callers can therefore test the
 * kind at the top of the chain, while message() walks the causes to produce the full text.
 */
#include "net/common/error.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace linkrill {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Lagged: return "lagged";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Io: return "i/o error";
  }
  // Reached only for a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind has no name.
  return "other";
}

// Outer text "open config" over cause "No such file or directory" gives "open config: No such file
// or directory". Empty texts are skipped and add no separator, so an empty outer text leaves no
// leading ": ".
std::string Error::message() const {
  std::string out = text_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    if (e->text_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->text_;
  }
  return out;
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return ErrorKind::NotFound;
    case EACCES: case EPERM: case EROFS: return ErrorKind::PermissionDenied;
    case EEXIST: case ENOTEMPTY: return ErrorKind::AlreadyExists;
    // EWOULDBLOCK is the same number as EAGAIN on Linux, where a second case label for it would
    // not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EINVAL: return ErrorKind::InvalidInput;
    case ECANCELED: return ErrorKind::Cancelled;
    case ENOSYS: case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Io;
  }
}

Error Error::from_errno(int err, std::string_view text) {
  Error os(kind_from_errno(err), std::strerror(err));
  if (text.empty()) return os;
  // Arguments may be evaluated in any order, but kind() is right either way, because moving an
  // Error leaves its enum value unchanged.
  return Error(os.kind(), std::string(text), std::move(os));
}

Error Error::from_error_code(const std::error_code& ec, std::string_view text) {
  ErrorKind kind = ErrorKind::Io;
  // These two are tested before the errno mapping: eof belongs to asio's own category, so the
  // branch below would not recognise it.
  if (ec == asio::error::operation_aborted) {
    kind = ErrorKind::Cancelled;
  } else if (ec == asio::error::eof) {
    kind = ErrorKind::UnexpectedEof;
  } else if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    // Only these two categories carry errno numbers. A value from another category could equal an
    // unrelated errno, so such errors stay Io.
    kind = kind_from_errno(ec.value());
  }
  Error base(kind, ec.message());
  if (text.empty()) return base;
  return Error(kind, std::string(text), std::move(base));
}

}  // namespace linkrill
