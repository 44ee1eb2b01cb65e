// The self-updater both programs share: the release manifest fetched over
// HTTPS from an endpoint list, semantic version comparison, the package
// streamed to a temporary sibling of the executable and checked against a
// minisign signature before anything else happens, installed by renaming it
// over the executable, and the restart by re-running the recorded start path.
// curl and libsodium stay inside the .cpp files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::platform::updater {

// The key under `platforms` that this machine's packages are listed by.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// ---------------------------------------------------------------------------
// Versions: MAJOR.MINOR.PATCH with optional -pre.release and +build parts,
// ordered by the semantic-versioning rules (build metadata does not count).

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

Result<Version> parse_version(std::string_view text);
// <0, 0, >0 as a is older than, equal to, or newer than b.
int compare_versions(const Version& a, const Version& b);

// ---------------------------------------------------------------------------
// Signatures in the minisign format.

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The setting: standard Base64 (with or without its padding) of the
// two-line public-key file.
Result<PublicKey> parse_public_key(std::string_view setting);

struct Signature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};  // over the BLAKE2b-512 digest of the file
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The manifest's `signature`: standard Base64 of the four-line signature file.
Result<Signature> parse_signature(std::string_view setting);

// The BLAKE2b-512 digest that the signature covers.
std::array<uint8_t, 64> package_digest(std::span<const uint8_t> bytes);

// Key id, the file's signature and the trusted comment's signature.
Result<void> verify_signature(const PublicKey& key, const Signature& sig, const std::array<uint8_t, 64>& digest);

// What a release's signature vouches for, in its trusted comment: words
// "program:<name> platform:<key> version:<version>", each once, in any
// order; other words (minisign's own "timestamp:..." among them) count for
// nothing. Without it, any package ever signed with the key could be
// offered as any release.
struct ReleaseClaim {
  std::string program;
  std::string platform;
  std::string version;
};
Result<ReleaseClaim> parse_release_claim(std::string_view trusted_comment);
std::string release_claim_text(const ReleaseClaim& claim);

// ---------------------------------------------------------------------------
// The updater.

struct Limits {
  uint64_t max_manifest_bytes = 64 * 1024;
  uint64_t max_package_bytes = 512ull * 1024 * 1024;
  int max_redirects = 5;
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than 1 byte/s for this long is given up.
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds manifest_timeout{60000};
  // Past this grace a package download must have averaged at least
  // min_average_rate bytes a second since it began; with the size cap this
  // bounds the whole download.
  std::chrono::milliseconds rate_grace{60000};
  uint64_t min_average_rate = 16 * 1024;
  // The whole package download, however fast it goes.
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
};

struct UpdaterSettings {
  // This program's name in the signed claim of its releases.
  std::string program;
  std::string manifest_url;  // the built-in endpoint
  std::string public_key;    // see parse_public_key
  std::string current_version;
  std::string platform_key = std::string(kPlatformKey);
  // Extra trust anchors (PEM) on top of the system's, for private
  // deployments and tests; verification always stays on.
  std::optional<std::filesystem::path> ca_file;
  // The executable to replace; the recorded start path when unset.
  std::optional<std::filesystem::path> target;
  Limits limits;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Bytes received so far and the announced length, if any.
using ProgressFn = std::function<void(uint64_t downloaded, std::optional<uint64_t> total)>;

// A downloaded and verified package in its temporary file beside the
// target; removed when dropped uninstalled.
class StagedPackage {
 public:
  StagedPackage(std::filesystem::path temp, std::filesystem::path target) : temp_(std::move(temp)), target_(std::move(target)) {}
  StagedPackage(StagedPackage&& o) noexcept : temp_(std::move(o.temp_)), target_(std::move(o.target_)) { o.temp_.clear(); }
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

  // Flushes the file, gives it the target's permissions and renames it over
  // the target.
  Result<void> install() &&;

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

class Updater {
 public:
  // Fails on a bad public key or current version, or an endpoint that is
  // not an https URL.
  static Result<Updater> build(UpdaterSettings settings, std::vector<std::string> endpoints);

  const std::vector<std::string>& endpoints() const { return endpoints_; }

  // Tries the endpoints in order; the first that answers decides. An
  // endpoint answering 204 has no release. Nothing when the offered version
  // is not newer.
  Task<Result<std::optional<Release>>> check() const;

  // Streams the package beside the target, calling `progress` after every
  // block, and verifies it: the signature, and that its signed claim names
  // this program, this platform and the release's version, newer than the
  // running one. On failure nothing is left behind.
  Task<Result<StagedPackage>> download(const Release& release, ProgressFn progress) const;

 private:
  Updater() = default;
  Result<std::optional<Release>> check_blocking() const;
  Result<StagedPackage> download_blocking(const Release& release, const ProgressFn& progress) const;
  Result<void> check_claim(const Signature& sig, const Release& release) const;
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  PublicKey key_;
  Version current_;
};

// The release manifest's fields for `platform_key`, with the version checked.
Result<Release> parse_manifest(std::string_view text, std::string_view platform_key);

// True when `text` parses as an absolute URL (any scheme).
bool parses_as_url(std::string_view text);

// ---------------------------------------------------------------------------
// Start path and restart.

// Remembers the running executable and the arguments, and removes the
// packages that downloads into its folder left behind; call first in main.
void record_start(int argc, char** argv);
// Removes the staged packages beside `target` (".<name>.update-<pid>") whose
// process is gone: a download that was killed leaves up to the size cap.
void remove_stale_packages(const std::filesystem::path& target);
// The recorded executable, else the running one.
Result<std::filesystem::path> start_path();
// Replaces the process image with the recorded start path and arguments;
// returns only on failure.
Result<void> restart_program();

// ---------------------------------------------------------------------------
// What both programs build around the updater.

struct UpdateNotes {
  std::string version;
  std::optional<std::string> notes;
};

// The build's settings: the program's name, its release base URL joined
// with `manifest_path`, its release public key, and the program's version.
UpdaterSettings configured_settings(std::string_view program, std::string_view manifest_path,
                                    std::string_view version);

// Failure texts go to the page as they are.
template <class T>
using Outcome = std::expected<T, std::string>;

// The updater from the settings, with the `update_servers` entries that
// parse as URLs (trimmed, in order) replacing the built-in endpoint.
Outcome<Updater> build_updater(const UpdaterSettings& settings, const std::vector<std::string>& update_servers);

using BuildFn = std::function<Outcome<Updater>()>;

Task<Outcome<std::optional<UpdateNotes>>> check_for_update(BuildFn build);

}  // namespace linkrill::platform::updater
