#include "server/identity_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "net/transport/durable.hpp"
#include "server/state/protection.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;
using linkrill::Error;
using linkrill::ErrorKind;
namespace transport = linkrill::transport;

namespace {

std::unexpected<SwapFailure> failure(Error e, bool hardening = false) {
  return std::unexpected(SwapFailure{std::move(e), hardening});
}

Error from_code(const std::error_code& ec, const fs::path& path) {
  return Error::from_errno(ec.value(), path.string());
}

int exchange_paths(const fs::path& a, const fs::path& b, unsigned flags) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags);
}

void step(const SwapOptions& o, SwapStep s) {
  if (o.at_step) o.at_step(s);
}

// The old identity's folder, file by file so that a test can stop between.
void remove_old(const fs::path& folder, const SwapOptions& o) {
  std::error_code ec;
  bool first = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e) && fs::remove(it->path(), e) && first) {
      first = false;
      step(o, SwapStep::OldPartlyRemoved);
    }
  }
  fs::remove_all(folder, ec);
}

}  // namespace

bool permission_denied(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::PermissionDenied) return true;
  }
  return false;
}

std::expected<void, SwapFailure> replace_identity(const fs::path& data_dir, const transport::NodeIdentity& identity,
                                                  const SwapOptions& o) {
  const fs::path current = data_dir / protection::kIdentityFolder;
  const fs::path sibling = data_dir / protection::kIdentitySwapFolder;
  if (auto ok = transport::check_identity_keypair(identity); !ok) return failure(ok.error());

  std::error_code ec;
  const bool had_current = fs::symlink_status(current, ec).type() != fs::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory) return failure(from_code(ec, current));
  // The current identity's lock keeps other writers out of it meanwhile.
  std::optional<transport::LockFileGuard> current_lock;
  if (had_current && fs::is_directory(fs::symlink_status(current))) {
    auto lock = transport::acquire_lock_file(current / transport::kIdentityLockFile);
    if (!lock) return failure(lock.error());
    current_lock.emplace(std::move(*lock));
  }

  // A sibling is only ever a half-built new identity or an old one not yet
  // removed: neither is needed.
  fs::remove_all(sibling, ec);
  if (ec) return failure(from_code(ec, sibling));
  step(o, SwapStep::SiblingCleared);
  if (::mkdir(sibling.c_str(), 0700) != 0) return failure(Error::from_errno(errno, sibling.string()));
  step(o, SwapStep::SiblingCreated);
  auto discard = [&] {
    std::error_code e;
    fs::remove_all(sibling, e);
  };
  // Held in the sibling too, so that after the exchange both lock files
  // that move along are ours.
  auto sibling_lock = transport::acquire_lock_file(sibling / transport::kIdentityLockFile);
  if (!sibling_lock) {
    discard();
    return failure(sibling_lock.error());
  }
  if (auto r = transport::commit_identity_bundle(identity, sibling); !r) {
    discard();
    return failure(r.error());
  }
  transport::sync_folder(data_dir);
  // With no old folder to trade places with, the sibling's lock would move
  // into "identity" and outlive us there.
  if (!current_lock) sibling_lock->release();
  step(o, SwapStep::Committed);
  if (o.harden) {
    if (auto r = o.harden(data_dir); !r) {
      discard();
      return failure(r.error(), true);
    }
  }
  step(o, SwapStep::Hardened);

  // Hardening creates an empty "identity" where there was none.
  const bool has_current = fs::symlink_status(current, ec).type() != fs::file_type::not_found;
  const int rc = has_current ? exchange_paths(sibling, current, RENAME_EXCHANGE)
                             : exchange_paths(sibling, current, RENAME_NOREPLACE);
  if (rc != 0) {
    Error e = Error::from_errno(errno, "cannot swap " + sibling.string() + " and " + current.string());
    discard();
    return failure(e);
  }
  transport::sync_folder(data_dir);
  step(o, SwapStep::Exchanged);
  // The locks now name the new folder's and the old folder's lock files.
  current_lock.reset();
  sibling_lock->release();  // nothing when released above
  if (has_current) remove_old(sibling, o);
  transport::sync_folder(data_dir);
  return {};
}

}  // namespace corbel_gui
