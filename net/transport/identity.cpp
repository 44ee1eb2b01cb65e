/*
 * Builds, checks and stores a node's certificate and key. Both parts pass through
 * identity_from_parts, whether generated or read from disk, so a mismatched pair is refused before
 * it is returned. On disk a bundle holds both parts and two export files repeat them; loading
 * demands that all three agree. Creating runs in a fixed order under the lock file: load first,
 * and commit only if nothing is stored.
 */
#include "net/transport/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "net/common/crypto.hpp"
#include "net/common/hash.hpp"

namespace linkrill::transport {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBundleMagic = "P2PID001";
// Eight bytes of magic and two 4-byte lengths, certificate first; the certificate and the key
// follow in the same order.
constexpr size_t kBundleHeader = 16;

// The tests compare these texts literally, so a change here must be made there too.
constexpr const char* kKeyUnusable = "身份私钥无法用于 TLS 签名";
constexpr const char* kKeyMismatch = "身份 TLS 证书与私钥不匹配";
constexpr const char* kFingerprintMismatch = "身份指纹不匹配";
constexpr const char* kHalfPair = "身份文件缺半对，拒绝重新生成";
constexpr const char* kUncommitted = "身份事务未提交，拒绝把导出文件当作 legacy 或重新生成";
constexpr const char* kBundleInvalid = "身份 bundle 无效";
constexpr const char* kBundleLength = "身份 bundle 长度无效";
constexpr const char* kExportsDiffer = "身份 bundle 与 CLI 导出不一致或导出缺失";
constexpr const char* kLinkFailed = "原子提交身份 bundle 失败";
constexpr const char* kRefuseReplace = "拒绝覆盖现有身份";

// Most significant byte first: 300 is appended as 0, 0, 1, 44.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or more
// would be shifted into the sign bit. The caller must provide four readable bytes.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

Result<Bytes> encode_bundle(const NodeIdentity& identity) {
  // The lengths are stored in 32 bits, and the casts below would silently cut off a larger size.
  constexpr size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (identity.certificate.size() > kMax || identity.key.size() > kMax) {
    return fail(ErrorKind::InvalidInput, "identity certificate or key too large for the bundle");
  }
  Bytes out(kBundleMagic.begin(), kBundleMagic.end());
  out.reserve(kBundleHeader + identity.certificate.size() + identity.key.size());
  put_be32(out, static_cast<std::uint32_t>(identity.certificate.size()));
  put_be32(out, static_cast<std::uint32_t>(identity.key.size()));
  out.insert(out.end(), identity.certificate.begin(), identity.certificate.end());
  out.insert(out.end(), identity.key.begin(), identity.key.end());
  return out;
}

Result<NodeIdentity> decode_bundle(const Bytes& bundle) {
  // The size test comes first, so that the comparison and the two length reads stay inside the
  // buffer.
  if (bundle.size() < kBundleHeader || std::memcmp(bundle.data(), kBundleMagic.data(), kBundleMagic.size()) != 0) {
    return fail(ErrorKind::InvalidData, kBundleInvalid);
  }
  // Held in 64 bits so that the sum below cannot wrap, even with both lengths at the 32-bit
  // maximum.
  const std::uint64_t c = get_be32(bundle.data() + 8);
  const std::uint64_t k = get_be32(bundle.data() + 12);
  // The size must match exactly, which refuses truncated and extended bundles alike: lengths 300
  // and 138 are accepted only in a bundle of 454 bytes.
  if (c == 0 || k == 0 || bundle.size() != kBundleHeader + c + k) {
    return fail(ErrorKind::InvalidData, kBundleLength);
  }
  const auto cert_begin = bundle.begin() + kBundleHeader;
  const auto key_begin = cert_begin + static_cast<std::ptrdiff_t>(c);
  // The bundle stores no fingerprint. It is computed here from the certificate, and the key is
  // checked against it as well.
  return identity_from_parts(Bytes(cert_begin, key_begin), Bytes(key_begin, bundle.end()));
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error for create_directories.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec, folder.string()));
  return {};
}

}  // namespace

std::string identity_fingerprint(std::span<const std::uint8_t> certificate_der) {
  return to_hex(blake3_256(certificate_der));
}

// The checks run from key to certificate to fingerprint, and the first failure decides the
// message. A certificate that does not parse and one that holds another key both report
// kKeyMismatch; the wrapped error tells them apart.
Result<void> check_identity_keypair(const NodeIdentity& identity) {
  auto key = crypto::PrivateKey::from_pkcs8_der(identity.key);
  if (!key) return fail(std::move(key).error().context(kKeyUnusable));
  // A key can parse as PKCS#8 and still be unable to sign, such as an X25519 key, which serves key
  // agreement only.
  if (!key->usable_for_tls()) {
    return fail(Error(ErrorKind::Unsupported, kKeyUnusable,
                      Error(ErrorKind::Unsupported, std::string(crypto::key_algorithm_name(key->algorithm())) +
                                                        " keys cannot sign TLS 1.3 handshakes")));
  }
  auto certificate = crypto::Certificate::from_der(identity.certificate);
  if (!certificate) return fail(std::move(certificate).error().context(kKeyMismatch));
  auto matches = crypto::check_key_matches_certificate(*key, *certificate);
  if (!matches) return fail(std::move(matches).error().context(kKeyMismatch));
  if (identity_fingerprint(identity.certificate) != identity.fingerprint) {
    return fail(ErrorKind::InvalidData, kFingerprintMismatch);
  }
  return {};
}

Result<NodeIdentity> identity_from_parts(std::vector<std::uint8_t> certificate, std::vector<std::uint8_t> key) {
  // Braced initialisers are evaluated left to right, so the fingerprint is computed before the
  // certificate is moved away. Reordering the struct's fields would break this.
  NodeIdentity identity{identity_fingerprint(certificate), std::move(certificate), std::move(key)};
  LR_TRY(check_identity_keypair(identity));
  return identity;
}

std::array<std::uint8_t, 32> stateless_reset_secret(const NodeIdentity& identity) {
  blake3_hasher h;
  // The label is an input of the derivation: changing it changes the secret of every identity, and
  // a restarted node could no longer reset connections of its predecessor.
  blake3_hasher_init_derive_key(&h, "link-rill 2026-12 QUIC stateless reset secret");
  blake3_hasher_update(&h, identity.key.data(), identity.key.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Result<NodeIdentity> generate_identity() {
  const std::string names[] = {"link-rill"};
  LR_TRY_ASSIGN(auto made, crypto::generate_self_signed(names));
  return identity_from_parts(std::move(made.certificate_der), std::move(made.key_pkcs8_der));
}

// The link step is the point of commitment. Before it, load_identity refuses what a broken-off
// commit left behind; after it, the bundle counts even if the pending file is still there. Each
// file is created exclusively, so an existing name stops the commit, and files written up to then
// stay.
Result<void> commit_identity_bundle(const NodeIdentity& identity, const fs::path& folder) {
  LR_TRY(check_identity_keypair(identity));
  LR_TRY_ASSIGN(Bytes bundle, encode_bundle(identity));
  const fs::path pending = folder / kIdentityPendingFile;
  const fs::path final_bundle = folder / kIdentityBundleFile;
  // The bundle and the key file hold the private key: owner only.
  LR_TRY(write_file_synced(pending, bundle, FileAccess::OwnerOnly));
  LR_TRY(write_file_synced(folder / kIdentityCertFile, identity.certificate, FileAccess::Shared));
  LR_TRY(write_file_synced(folder / kIdentityKeyFile, identity.key, FileAccess::OwnerOnly));
  // A link fails when the target name exists, whereas a rename would replace the bundle.
  if (::link(pending.c_str(), final_bundle.c_str()) != 0) {
    return fail(Error::from_errno(errno, final_bundle.string()).context(kLinkFailed));
  }
  // Flushes the new name before the pending one is removed; otherwise a crash could keep the
  // removal and lose the link.
  sync_folder(folder);
  // Only a name goes away, the data stays reachable as the bundle. An error here is reported
  // although the bundle is already in place.
  if (::unlink(pending.c_str()) != 0) return fail(Error::from_errno(errno, pending.string()));
  sync_folder(folder);
  return {};
}

Result<std::optional<NodeIdentity>> load_identity(const fs::path& folder) {
  const fs::path cert_path = folder / kIdentityCertFile;
  const fs::path key_path = folder / kIdentityKeyFile;
  LR_TRY_ASSIGN(const bool has_cert, path_exists(cert_path));
  LR_TRY_ASSIGN(const bool has_key, path_exists(key_path));
  // Comes before any look at the bundle, so half a pair is refused even beside an intact bundle.
  if (has_cert != has_key) return fail(ErrorKind::InvalidData, kHalfPair);

  const fs::path bundle_path = folder / kIdentityBundleFile;
  LR_TRY_ASSIGN(const bool has_bundle, path_exists(bundle_path));
  if (has_bundle) {
    LR_TRY_ASSIGN(Bytes bundle, read_file_bytes(bundle_path));
    LR_TRY_ASSIGN(NodeIdentity identity, decode_bundle(bundle));
    // has_cert equals has_key from here on, so testing one covers both.
    if (!has_cert) return fail(ErrorKind::InvalidData, kExportsDiffer);
    LR_TRY_ASSIGN(Bytes cert, read_file_bytes(cert_path));
    if (cert != identity.certificate) return fail(ErrorKind::InvalidData, kExportsDiffer);
    LR_TRY_ASSIGN(Bytes key, read_file_bytes(key_path));
    if (key != identity.key) return fail(ErrorKind::InvalidData, kExportsDiffer);
    // A pending file left beside a complete bundle is the tail of a commit
    // that was interrupted after its link step: the bundle is authoritative.
    return std::optional<NodeIdentity>(std::move(identity));
  }

  // A pending file without a bundle means that a commit stopped before its link step, so the
  // exports beside it are not taken for the older layout.
  LR_TRY_ASSIGN(const bool has_pending, path_exists(folder / kIdentityPendingFile));
  if (has_pending) return fail(ErrorKind::InvalidData, kUncommitted);
  if (!has_cert) return std::optional<NodeIdentity>();
  // The older layout: the exported pair alone. Loaded as it is; no bundle is
  // added to such a folder.
  LR_TRY_ASSIGN(Bytes cert, read_file_bytes(cert_path));
  LR_TRY_ASSIGN(Bytes key, read_file_bytes(key_path));
  LR_TRY_ASSIGN(NodeIdentity identity, identity_from_parts(std::move(cert), std::move(key)));
  return std::optional<NodeIdentity>(std::move(identity));
}

Result<NodeIdentity> load_or_create_identity(const fs::path& folder) {
  LR_TRY(create_folder(folder));
  LR_TRY_ASSIGN(LockFileGuard lock, acquire_lock_file(folder / kIdentityLockFile));
  // Loading happens under the lock, which is held until return, so another process that takes the
  // same lock cannot commit between this look and the commit below.
  LR_TRY_ASSIGN(std::optional<NodeIdentity> stored, load_identity(folder));
  if (stored) return std::move(*stored);
  LR_TRY_ASSIGN(NodeIdentity fresh, generate_identity());
  LR_TRY(commit_identity_bundle(fresh, folder));
  return fresh;
}

Result<fs::path> create_identity(const NodeIdentity& identity, const fs::path& folder) {
  LR_TRY(create_folder(folder));
  LR_TRY_ASSIGN(LockFileGuard lock, acquire_lock_file(folder / kIdentityLockFile));
  // Checked before the folder is read, so an inconsistent identity is refused whatever is stored.
  LR_TRY(check_identity_keypair(identity));
  LR_TRY_ASSIGN(std::optional<NodeIdentity> stored, load_identity(folder));
  // An existing identity is compared by certificate and key; the fingerprint follows from the
  // certificate and needs no comparison.
  if (!stored) {
    LR_TRY(commit_identity_bundle(identity, folder));
  } else if (stored->certificate != identity.certificate || stored->key != identity.key) {
    return fail(ErrorKind::AlreadyExists, kRefuseReplace);
  }
  return folder / kIdentityCertFile;
}

}  // namespace linkrill::transport
