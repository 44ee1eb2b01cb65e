/*
 * Runs the identity and lock file code on real folders in a scratch directory. Two identities
 * generated once for the suite serve as the expected and the foreign one, and tests spoil copies
 * of them. Folder snapshots taken before and after a call show whether it wrote anything. Some
 * tests run openssl and b3sum as commands and need those tools; others fork children to get a dead
 * lock holder or two racing creators.
 */
#include "net/transport/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "net/transport/test_support.hpp"

namespace linkrill::transport {
namespace {

using namespace linkrill::transport::testing;

// The tail of the lock failure message; the tests put the lock's path in front of it.
const char* const kLockText = "（并发操作或未完成事务）";

// The bundle layout built here independently of the code under test.
Bytes bundle_of(const Bytes& cert, const Bytes& key) {
  // Spelled out instead of taken from identity.cpp, so that a change of the magic there makes
  // these tests fail.
  Bytes out{'P', '2', 'P', 'I', 'D', '0', '0', '1'};
  for (size_t len : {cert.size(), key.size()}) {
    // The cast keeps the low byte of each shifted length: 300 gives 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  out.insert(out.end(), cert.begin(), cert.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// The identities are shared by all tests of the suite, so they are handed out as const and altered
// only in copies. The scratch folder is a plain member, and since gtest builds a new fixture
// object for each test, no test sees another's files.
class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = generate_identity();
    auto b = generate_identity();
    // A failed ASSERT returns from this function, so the results below are dereferenced only when
    // both hold an identity.
    ASSERT_TRUE(a && b);
    a_ = new NodeIdentity(std::move(*a));
    b_ = new NodeIdentity(std::move(*b));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the setup stopped early.
    delete a_;
    delete b_;
  }
  static const NodeIdentity& A() { return *a_; }
  static const NodeIdentity& B() { return *b_; }

  ScratchDir dir_;

 private:
  static inline NodeIdentity* a_ = nullptr;
  static inline NodeIdentity* b_ = nullptr;
};

TEST_F(IdentityTest, FingerprintIsLowerCaseBlake3OfTheCertificate) {
  const auto fp = identity_fingerprint(A().certificate);
  // MatchesRegex has to match the whole string, so this fixes the length as well as the alphabet.
  EXPECT_THAT(fp, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(fp, A().fingerprint);
  // Known BLAKE3-256 digest of the empty input.
  EXPECT_EQ(identity_fingerprint({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_NE(identity_fingerprint(B().certificate), fp);
}

// Each spoiled copy passes the checks that come before the one it is meant to fail, so the error
// text shows which check refused it.
TEST_F(IdentityTest, KeypairChecks) {
  auto upper = A();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto swapped = A();
  swapped.key = B().key;
  auto garbage_key = A();
  garbage_key.key = Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
  auto garbage_cert = A();
  garbage_cert.certificate = Bytes(A().certificate.begin(), A().certificate.end() - 1);
  // Recomputed for the shortened bytes, so that the fingerprint fits and the unreadable
  // certificate is the only thing wrong.
  garbage_cert.fingerprint = identity_fingerprint(garbage_cert.certificate);

  const struct {
    const char* name;
    NodeIdentity identity;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {"generated", A(), nullptr},
      {"upper-case fingerprint", upper, "身份指纹不匹配"},
      {"key of another certificate", swapped, "身份 TLS 证书与私钥不匹配"},
      {"key not PKCS#8", garbage_key, "身份私钥无法用于 TLS 签名"},
      {"certificate not DER", garbage_cert, "身份 TLS 证书与私钥不匹配"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = check_identity_keypair(tc.identity);
    if (!tc.text) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // text() is the outermost message, here the context that the check adds, and not the
      // parser's own error below it.
      EXPECT_EQ(r.error().text(), tc.text) << r.error().message();
    }
  }
}

// Loaded identities may carry any key a TLS stack signs with; keys it cannot
// sign with, or not in PKCS#8, are refused.
TEST_F(IdentityTest, KeysMadeByOpenssl) {
  const struct {
    const char* genpkey;
    // When false, the key is converted with "openssl ec" instead, which writes the bare EC form
    // without the PKCS#8 wrapper.
    bool pkcs8;
    const char* text;
  } cases[] = {
      {"-algorithm ED25519", true, nullptr},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", true, nullptr},
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", true, nullptr},
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", false, "身份私钥无法用于 TLS 签名"},  // SEC1 DER
      {"-algorithm X25519", true, "身份私钥无法用于 TLS 签名"},  // key agreement only
  };
  // The rows share these three paths, and each row overwrites the files before it reads them.
  const std::string pem = (dir_ / "k.pem").string(), key = (dir_ / "k.der").string(), crt = (dir_ / "c.der").string();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.genpkey);
    ASSERT_EQ(run_command("openssl genpkey " + std::string(tc.genpkey) + " -out " + pem).status, 0);
    // An X25519 key cannot sign its own certificate; any certificate will do,
    // since the key is refused first.
    if (run_command("openssl req -x509 -new -key " + pem + " -subj /CN=x -outform der -out " + crt).status != 0) {
      write_bytes(crt, A().certificate);
    }
    const std::string convert = tc.pkcs8 ? "openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform der -out " + key
                                         : "openssl ec -in " + pem + " -outform der -out " + key;
    ASSERT_EQ(run_command(convert).status, 0);
    auto id = identity_from_parts(read_bytes(crt), read_bytes(key));
    if (!tc.text) {
      ASSERT_TRUE(id) << id.error().message();
      // Only the certificate enters the fingerprint, so the kind of key makes no difference to it.
      EXPECT_EQ(id->fingerprint, identity_fingerprint(read_bytes(crt)));
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), tc.text);
    }
  }
}

// Every row is a real folder; load_identity must give the row's result and
// leave the folder exactly as it was.
TEST_F(IdentityTest, LoadIdentityStateTable) {
  const Bytes bundle = bundle_of(A().certificate, A().key);
  // With an empty key the lengths still add up to the bundle's size, so it is the test for zero
  // that refuses it.
  Bytes k_zero = bundle_of(A().certificate, {});
  Bytes appended = bundle;
  // The lengths in the header now account for one byte less than the bundle holds.
  appended.push_back(0);
  Bytes other_magic = bundle;
  // Changes the last byte of the magic, which shows that all eight are compared.
  other_magic[7] = '2';
  Bytes cert_changed = A().certificate;
  // Flipping one bit always changes the byte, so the copy keeps its length and differs in exactly
  // one place.
  cert_changed[cert_changed.size() / 2] ^= 1;
  Bytes key_changed = A().key;
  key_changed.back() ^= 1;
  // load_identity does not look at the lock file, so it does not matter whether a process 123
  // exists.
  const Bytes lock{'1', '2', '3', '\n'};

  using Files = std::map<std::string, Bytes>;
  const Bytes& cert = A().certificate;
  const Bytes& key = A().key;
  const std::string half = "身份文件缺半对，拒绝重新生成";
  const std::string uncommitted = "身份事务未提交，拒绝把导出文件当作 legacy 或重新生成";
  const std::string exports = "身份 bundle 与 CLI 导出不一致或导出缺失";
  // Markers for the two outcomes that are no error; any other expectation is taken as an error
  // text.
  const std::string none = "<none>", a = "<A>";

  // Rows with several oddities pin the order of the checks. For example, cert.der alone beside a
  // bundle and a pending file reports the missing half, since that test comes before the bundle is
  // read. The bundle with a foreign key has exports that agree with it, so only the keypair check
  // can refuse it.
  const struct {
    const char* name;
    Files files;
    std::string expect;  // none, a, or the error text
  } rows[] = {
      {"empty folder", {}, none},
      {"only cert.der", {{"cert.der", cert}}, half},
      {"only key.pkcs8", {{"key.pkcs8", key}}, half},
      {"only cert.der beside bundle and pending",
       {{"cert.der", cert}, {"identity.bundle", bundle}, {"identity.bundle.pending", bundle}},
       half},
      {"pending alone", {{"identity.bundle.pending", bundle}}, uncommitted},
      {"pending and both exports",
       {{"identity.bundle.pending", bundle}, {"cert.der", cert}, {"key.pkcs8", key}},
       uncommitted},
      {"older layout", {{"cert.der", cert}, {"key.pkcs8", key}}, a},
      {"older layout under a lock", {{"cert.der", cert}, {"key.pkcs8", key}, {"identity.lock", lock}}, a},
      {"older layout, key of another identity",
       {{"cert.der", cert}, {"key.pkcs8", B().key}},
       "身份 TLS 证书与私钥不匹配"},
      {"bundle without exports", {{"identity.bundle", bundle}}, exports},
      {"bundle and exports", {{"identity.bundle", bundle}, {"cert.der", cert}, {"key.pkcs8", key}}, a},
      {"bundle, exports and leftover pending",
       {{"identity.bundle", bundle}, {"identity.bundle.pending", bundle}, {"cert.der", cert}, {"key.pkcs8", key}},
       a},
      {"bundle of 15 bytes",
       {{"identity.bundle", Bytes(bundle.begin(), bundle.begin() + 15)}, {"cert.der", cert}, {"key.pkcs8", key}},
       "身份 bundle 无效"},
      {"bundle with another magic",
       {{"identity.bundle", other_magic}, {"cert.der", cert}, {"key.pkcs8", key}},
       "身份 bundle 无效"},
      {"bundle with K = 0",
       {{"identity.bundle", k_zero}, {"cert.der", cert}, {"key.pkcs8", key}},
       "身份 bundle 长度无效"},
      {"bundle with a byte appended",
       {{"identity.bundle", appended}, {"cert.der", cert}, {"key.pkcs8", key}},
       "身份 bundle 长度无效"},
      {"bundle holding a foreign key",
       {{"identity.bundle", bundle_of(cert, B().key)}, {"cert.der", cert}, {"key.pkcs8", B().key}},
       "身份 TLS 证书与私钥不匹配"},
      {"cert.der differs in one byte",
       {{"identity.bundle", bundle}, {"cert.der", cert_changed}, {"key.pkcs8", key}},
       exports},
      {"key.pkcs8 differs in one byte",
       {{"identity.bundle", bundle}, {"cert.der", cert}, {"key.pkcs8", key_changed}},
       exports},
      {"exports of another identity",
       {{"identity.bundle", bundle}, {"cert.der", B().certificate}, {"key.pkcs8", B().key}},
       exports},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Numbered, because the row names contain spaces and commas.
    const fs::path folder = dir_ / ("row" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& [name, content] : row.files) write_bytes(folder / name, content);
    // Taken once the row's files are in place, so any later difference comes from load_identity.
    const auto before = snapshot(folder);

    // A lambda, so that a failed ASSERT ends this row only.
    [&] {
      auto r = load_identity(folder);
      if (row.expect == none) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->has_value());
      } else if (row.expect == a) {
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->has_value());
        // One star opens the Result and the other the optional; the comparison covers fingerprint,
        // certificate and key.
        EXPECT_EQ(**r, A());
      } else {
        ASSERT_FALSE(r) << "loaded instead of refusing";
        EXPECT_EQ(r.error().text(), row.expect) << r.error().message();
      }
    }();
    // Outside the lambda, so the folder is compared even when an assertion inside ended the row.
    EXPECT_EQ(snapshot(folder), before) << "load_identity changed the folder";
  }
  // A folder that does not exist holds no identity.
  auto missing = load_identity(dir_ / "missing");
  // A missing folder looks the same as an empty one, because path_exists turns ENOENT into false
  // for each file.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(IdentityTest, LoadOrCreateMakesOneIdentityAndKeepsIt) {
  // None of the levels below dir_ exists yet, so the call has to create the whole chain.
  const fs::path folder = dir_ / "data" / "VANTREL" / "identity";
  auto first = load_or_create_identity(folder);
  ASSERT_TRUE(first) << first.error().message();
  const auto files = snapshot(folder);
  std::set<std::string> names;
  for (const auto& [name, _] : files) names.insert(name);
  // The pending name is gone because the commit unlinks it last, and the lock because its guard is
  // destroyed when the call returns.
  EXPECT_EQ(names, (std::set<std::string>{"identity.bundle", "cert.der", "key.pkcs8"}));
  // Compared with the layout built in this file, so an encoder and a decoder that were wrong in
  // the same way would still be noticed.
  EXPECT_EQ(files.at("identity.bundle"), bundle_of(first->certificate, first->key));
  EXPECT_EQ(files.at("cert.der"), first->certificate);
  EXPECT_EQ(files.at("key.pkcs8"), first->key);
  // Files holding the private key are for the owner only.
  struct stat st;
  ASSERT_EQ(::stat((folder / "key.pkcs8").c_str(), &st), 0);
  // The mask selects the group and other bits. Mode 0600 sets none of them, and a umask can only
  // clear bits, so the result does not depend on the umask.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat((folder / "identity.bundle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto second = load_or_create_identity(folder);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(*second, *first);
  // Equal contents and names show that the second call loaded what the first one stored.
  EXPECT_EQ(snapshot(folder), files);
}

// The generated certificate as independent tools see it.
TEST_F(IdentityTest, GeneratedFilesCheckedByOpensslAndB3sum) {
  const fs::path folder = dir_ / "identity";
  auto id = load_or_create_identity(folder);
  ASSERT_TRUE(id) << id.error().message();
  const std::string cert = (folder / "cert.der").string();

  auto text = run_command("openssl x509 -inform der -in " + cert + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, ::testing::HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text.output, ::testing::HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  auto san = run_command("openssl x509 -inform der -in " + cert + " -noout -ext subjectAltName");
  // The whole output has to match, so a second name in the certificate would fail here.
  EXPECT_THAT(san.output, ::testing::MatchesRegex("X509v3 Subject Alternative Name: *\n *DNS:link-rill\n"));

  // With -noout the key is parsed but not printed; the exit status is the result.
  auto key = run_command("openssl pkey -inform der -in " + (folder / "key.pkcs8").string() + " -noout");
  EXPECT_EQ(key.status, 0) << key.output;

  auto b3 = run_command("b3sum --no-names " + cert);
  ASSERT_EQ(b3.status, 0) << b3.output;
  // With --no-names the tool prints the digest and a newline, without the path.
  EXPECT_EQ(b3.output, id->fingerprint + "\n");
}

// Process 1 counts as alive even for an unprivileged test: signalling it then fails with EPERM,
// and only ESRCH means that the process is gone. The lock file is newly written, so it is not
// older than the boot either.
TEST_F(IdentityTest, LockFilePresentBlocksCreationAndChangesNothing) {
  const fs::path folder = dir_ / "identity";
  fs::create_directories(folder);
  // Held by a live process (init).
  write_text(folder / "identity.lock", "1\n");
  const std::string lock_text = "无法独占锁 " + (folder / "identity.lock").string() + kLockText;

  // Empty folder and a folder holding an identity alike.
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "identity stored" : "empty");
    if (stored) {
      // The second pass adds a loadable pair to the same folder. It must not help, because the
      // lock is taken before the folder is read.
      write_bytes(folder / "cert.der", A().certificate);
      write_bytes(folder / "key.pkcs8", A().key);
    }
    const auto before = snapshot(folder);
    auto loaded = load_or_create_identity(folder);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), lock_text);
    // The kind of the original failure survives the added context, so callers can still test for
    // it.
    EXPECT_EQ(loaded.error().kind(), ErrorKind::AlreadyExists);
    auto created = create_identity(A(), folder);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), lock_text);
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(IdentityTest, CreateIdentityInstallsOnlyWhereNoneIsStored) {
  const fs::path folder = dir_ / "identity";
  auto path = create_identity(A(), folder);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder / "cert.der");
  auto loaded = load_identity(folder);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, A());
  const auto stored = snapshot(folder);
  // The bundle and the two exports; neither the lock nor the pending file remains.
  EXPECT_EQ(stored.size(), 3u);

  // The same identity again: success, nothing written.
  struct stat before, after;
  ASSERT_EQ(::stat((folder / "identity.bundle").c_str(), &before), 0);
  auto again = create_identity(A(), folder);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, folder / "cert.der");
  ASSERT_EQ(::stat((folder / "identity.bundle").c_str(), &after), 0);
  // A file replaced by one with equal bytes would pass the snapshot comparison but normally have
  // another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(snapshot(folder), stored);

  // A different one is refused, as is an inconsistent one, before any write.
  auto other = create_identity(B(), folder);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "拒绝覆盖现有身份");
  auto bad = B();
  // Certificate and key of B still fit each other, so only the fingerprint check can refuse this
  // one.
  bad.fingerprint = A().fingerprint;
  auto inconsistent = create_identity(bad, dir_ / "fresh");
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().text(), "身份指纹不匹配");
  EXPECT_EQ(snapshot(folder), stored);
  // create_identity makes the folder and takes the lock before it checks the identity, so the
  // folder is there, but the lock has been removed again.
  EXPECT_EQ(snapshot(dir_ / "fresh").size(), 0u);

  // An older-layout folder counts as holding an identity.
  const fs::path legacy = dir_ / "legacy";
  fs::create_directories(legacy);
  write_bytes(legacy / "cert.der", A().certificate);
  write_bytes(legacy / "key.pkcs8", A().key);
  ASSERT_TRUE(create_identity(A(), legacy));
  // Still only the exported pair: success for an identity already stored adds no bundle to an
  // older folder.
  EXPECT_EQ(snapshot(legacy).size(), 2u);
  auto replaced = create_identity(B(), legacy);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "拒绝覆盖现有身份");
}

TEST_F(IdentityTest, DamagedFolderIsNeverRegenerated) {
  const fs::path folder = dir_ / "identity";
  fs::create_directories(folder);
  // Half a pair, which load_identity refuses; both callers must pass that refusal on instead of
  // treating the folder as empty.
  write_bytes(folder / "cert.der", A().certificate);
  const auto before = snapshot(folder);
  auto r = load_or_create_identity(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "身份文件缺半对，拒绝重新生成");
  // Fails while loading, before the given identity is compared with anything.
  auto c = create_identity(B(), folder);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "身份文件缺半对，拒绝重新生成");
  EXPECT_EQ(snapshot(folder), before);  // the lock was released, nothing added
}

TEST_F(IdentityTest, CommitNeverOverwrites) {
  // A stray bundle makes the link step fail after the other files were written.
  const fs::path folder = dir_ / "identity";
  fs::create_directories(folder);
  // Its content does not matter: the commit does not read the bundle, and the link fails because
  // the name is taken.
  write_text(folder / "identity.bundle", "stray");
  auto r = commit_identity_bundle(A(), folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "原子提交身份 bundle 失败");
  EXPECT_EQ(read_text(folder / "identity.bundle"), "stray");
  EXPECT_TRUE(fs::exists(folder / "identity.bundle.pending"));  // no step is undone

  // An existing export stops the commit at that file.
  const fs::path folder2 = dir_ / "identity2";
  fs::create_directories(folder2);
  // The key is the third file to be written, so the pending bundle and cert.der are already there
  // when the exclusive create fails. The link step is not reached, hence no bundle.
  write_text(folder2 / "key.pkcs8", "old");
  auto r2 = commit_identity_bundle(A(), folder2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(folder2 / "key.pkcs8"), "old");
  EXPECT_FALSE(fs::exists(folder2 / "identity.bundle"));

  // An inconsistent identity writes nothing at all.
  auto bad = A();
  bad.key = B().key;
  auto r3 = commit_identity_bundle(bad, dir_ / "identity3");
  ASSERT_FALSE(r3);
  EXPECT_FALSE(fs::exists(dir_ / "identity3"));
}

TEST_F(IdentityTest, WriteFileSyncedCreatesNewFilesOnly) {
  const fs::path p = dir_ / "f";
  const Bytes data(100000, 0x5a);
  ASSERT_TRUE(write_file_synced(p, data));
  EXPECT_EQ(read_bytes(p), data);
  // O_EXCL makes the open fail before a byte is written, so the old content stays whole.
  auto again = write_file_synced(p, Bytes{1, 2, 3});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_bytes(p), data);
  // Parent folders are not created; the open fails with ENOENT, which arrives as NotFound.
  auto missing = write_file_synced(dir_ / "no" / "f", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // With no bytes the write loop is skipped, and the file is still created and flushed.
  ASSERT_TRUE(write_file_synced(dir_ / "empty", {}));
  EXPECT_TRUE(read_bytes(dir_ / "empty").empty());
}

TEST_F(IdentityTest, LockFileHoldsPidAndIsReleased) {
  const fs::path p = dir_ / "x.lock";
  {
    auto guard = acquire_lock_file(p);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(read_text(p), std::to_string(::getpid()) + "\n");
    // The lock is not reentrant: the id in the file is this process's own, which is alive, so the
    // attempt is refused. It does not hang either, because the lock on the folder lasts only as
    // long as the acquiring call.
    auto second = acquire_lock_file(p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "无法独占锁 " + p.string() + kLockText);
    // The I/O error stays below the message as its cause.
    ASSERT_NE(second.error().cause(), nullptr);
    EXPECT_TRUE(fs::exists(p));  // the failed attempt removed nothing

    // The move empties the path in the first guard, so its destructor later removes nothing; only
    // the new guard owns the file.
    LockFileGuard moved = std::move(*guard);
    EXPECT_TRUE(fs::exists(p));
    moved.release();
    EXPECT_FALSE(fs::exists(p));
  }
  {
    auto guard = acquire_lock_file(p);
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(fs::exists(p));  // released by destruction
  // The folder cannot be opened for locking, which is passed over, and creating the file then
  // reports the reason.
  auto nowhere = acquire_lock_file(dir_ / "no" / "x.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::NotFound);
}

// A lock left by a holder that is gone is taken over; the identity is then
// loaded or created as usual and the lock released.
TEST_F(IdentityTest, StaleLockIsTakenOver) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped: until then it is a zombie whose id still exists, and its lock would
  // count as held.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The rows cover the ways a holder counts as gone. For "12" the number parses, but the rest is
  // empty instead of a newline, so the id is taken as half written. An empty file gives the number
  // 0, which is no process id.
  const struct {
    const char* name;
    std::string content;
    bool before_boot;
  } rows[] = {
      {"holder ended", std::to_string(child) + "\n", false},
      {"no id written", "", false},
      {"half an id", "12", false},
      {"live id, but written before the boot", "1\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer difference is the row's index, which gives each row a folder of its own.
    const fs::path folder = dir_ / ("stale-" + std::to_string(&row - rows));
    fs::create_directories(folder);
    write_text(folder / "identity.lock", row.content);
    if (row.before_boot) {
      // Access time and modification time, in this order; the second is the one compared with the
      // machine's boot time.
      struct timespec times[2] = {{86400, 0}, {86400, 0}};  // 1970-01-02
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "identity.lock").c_str(), times, 0), 0);
    }
    auto created = load_or_create_identity(folder);
    ASSERT_TRUE(created) << created.error().message();
    // Succeeds only if the first call released the lock it took over, since this process is alive
    // and would count as its holder.
    auto again = load_or_create_identity(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, created->fingerprint);
    EXPECT_FALSE(fs::exists(folder / "identity.lock"));
  }
}

// Two processes creating into one empty folder at once: both that succeed
// see the same identity, and the folder ends up holding exactly that one.
TEST_F(IdentityTest, ConcurrentCreatorsAgreeOnOneIdentity) {
  // Each round uses a new folder, as the order in which the two processes run can differ from one
  // round to the next.
  for (int round = 0; round < 5; ++round) {
    const fs::path folder = dir_ / ("race" + std::to_string(round));
    // The first pipe holds the children back until both are forked; the second carries one line of
    // result from each.
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        ::close(go[1]);
        // No byte is ever sent: the read returns at end of file, once all write ends of the pipe
        // are closed. That is why each child closes its own copy first.
        char c;
        (void)::read(go[0], &c, 1);
        auto r = load_or_create_identity(folder);
        // A child that meets the other's live lock file fails at once instead of waiting, and
        // reports "-".
        std::string line = r ? r->fingerprint : "-";
        line += "\n";
        (void)::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);  // releases both at once
    int status;
    // Waiting before reading cannot block the children: a line is at most 65 bytes, and two of
    // them fit into a pipe.
    for (pid_t kid : kids) ::waitpid(kid, &status, 0);
    std::string got;
    char buf[256];
    // Reaches end of file because the children have exited and the parent has closed its own write
    // end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);

    // Read without the lock, which is fine here as both writers have ended.
    auto stored = load_identity(folder);
    ASSERT_TRUE(stored && stored->has_value()) << got;
    const std::string fp = (*stored)->fingerprint;
    std::istringstream lines(got);
    int successes = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line != "-") {
        EXPECT_EQ(line, fp);
        ++successes;
      }
    }
    // One success is enough: the second process either meets the lock and fails, or comes after
    // its release and loads what the first one stored.
    EXPECT_GE(successes, 1) << got;
    EXPECT_FALSE(fs::exists(folder / "identity.lock"));
  }
}

}  // namespace
}  // namespace linkrill::transport
