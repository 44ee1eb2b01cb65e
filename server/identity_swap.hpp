// Replacing the server's identity. Identity folders are never rewritten in
// place (their files are created once and a damaged folder is refused for
// good), so the new identity is built whole in the sibling folder
// "identity.swap", flushed and given its access rules, and the two folders
// then trade places in one step. A crash at any point leaves "identity"
// holding exactly one loadable identity, the old or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "net/common/error.hpp"
#include "net/transport/identity.hpp"

namespace corbel_gui {

// Points at which a test may stop the process.
enum class SwapStep {
  SiblingCleared,   // a sibling left by an earlier run is gone
  SiblingCreated,   // the empty sibling exists
  Committed,        // the new identity is complete and flushed in the sibling
  Hardened,         // the data folder's access rules hold for both folders
  Exchanged,        // "identity" is the new one; the old one is the sibling
  OldPartlyRemoved, // one file of the old identity is gone
};

struct SwapOptions {
  // Applies the data folder's access rules; nothing when unset.
  std::function<linkrill::Result<void>(const std::filesystem::path& data_dir)> harden;
  std::function<void(SwapStep)> at_step;
};

struct SwapFailure {
  linkrill::Error error;
  bool hardening = false;  // the access rules failed, not the storing
};

// Installs `identity` as "identity" of `data_dir`, whatever that folder
// held. On failure nothing was replaced.
std::expected<void, SwapFailure> replace_identity(const std::filesystem::path& data_dir,
                                                  const linkrill::transport::NodeIdentity& identity,
                                                  const SwapOptions& options = {});

// Whether the chain of causes holds a permission refusal.
bool permission_denied(const linkrill::Error& error);

}  // namespace corbel_gui
