/*
 * Runs replace_identity against real folders in a scratch directory and reads the outcome back
 * through the identity loader. One test forks a child that dies at a chosen step, then inspects in
 * the parent what the child left on disk. The others run in-process and cover a missing folder, a
 * refused one, file modes and a failing access-rule callback. The fixture's two paths name the
 * folders that trade places, so checking both shows which identity won and whether leftovers were
 * cleared.
 */
#include "server/identity_swap.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/transport/test_support.hpp"
#include "server/state/protection.hpp"

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;
namespace transport = linkrill::transport;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

transport::NodeIdentity fresh_identity() {
  auto id = transport::generate_identity();
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return *id;
}

class IdentitySwapTest : public ::testing::Test {
 protected:
  fs::path identity() const { return dir_ / "identity"; }
  fs::path sibling() const { return dir_ / "identity.swap"; }

  // Loading can fail, or succeed with nothing stored, hence the two levels of dereference. Either
  // case records a failure and yields an empty identity, so the caller's comparison still runs.
  transport::NodeIdentity loaded() {
    auto stored = transport::load_identity(identity());
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message());
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? **stored : transport::NodeIdentity{};
  }

  linkrill::transport::testing::ScratchDir scratch_;
  // Initialized from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
};

// A child process stops dead at each step; afterwards the folder holds the
// old identity until the exchange and the new one from then on, and the
// next replacement and the service's own loader both work.
TEST_F(IdentitySwapTest, AReplacementKilledAtAnyStepLeavesOneLoadableIdentity) {
  const SwapStep steps[] = {SwapStep::SiblingCleared, SwapStep::SiblingCreated, SwapStep::Committed,
                            SwapStep::Hardened,       SwapStep::Exchanged,      SwapStep::OldPartlyRemoved};
  for (SwapStep kill_at : steps) {
    SCOPED_TRACE(static_cast<int>(kill_at));
    fs::remove_all(identity());
    fs::remove_all(sibling());
    auto old = transport::load_or_create_identity(identity());
    ASSERT_TRUE(old);
    // Made before the fork so that the parent knows the fingerprint the child installs.
    const auto fresh = fresh_identity();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by signal or _exit, so the fixture's destructors never run in it and the
    // scratch folder stays for the parent.
    if (pid == 0) {
      SwapOptions o;
      o.harden = [](const fs::path& d) { return protection::harden_data_dir(d); };
      o.at_step = [kill_at](SwapStep s) {
        if (s == kill_at) ::raise(SIGKILL);
      };
      (void)replace_identity(dir_, fresh, o);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A step that is never reached lets the child exit with 0, which fails here instead of passing
    // unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const bool exchanged = kill_at == SwapStep::Exchanged || kill_at == SwapStep::OldPartlyRemoved;
    EXPECT_EQ(loaded().fingerprint, exchanged ? fresh.fingerprint : old->fingerprint);
    // Whatever the dead run left is cleared by the next one.
    const auto third = fresh_identity();
    auto again = replace_identity(dir_, third);
    ASSERT_TRUE(again) << again.error().error.message();
    EXPECT_FALSE(fs::exists(sibling()));
    // This loader creates an identity when none is stored, so only the fingerprint comparison
    // proves that the third one was found.
    auto service_view = transport::load_or_create_identity(identity());
    ASSERT_TRUE(service_view) << service_view.error().message();
    EXPECT_EQ(service_view->fingerprint, third.fingerprint);
  }
}

TEST_F(IdentitySwapTest, ReplacesMissingAndRefusedFoldersAndKeepsTheKeyClosed) {
  // No identity yet: the sibling simply becomes it.
  const auto first = fresh_identity();
  ASSERT_TRUE(replace_identity(dir_, first));
  EXPECT_EQ(loaded(), first);
  // With no old folder to exchange, the sibling's lock is released before the rename; otherwise
  // its file would have moved in here.
  EXPECT_FALSE(fs::exists(identity() / transport::kIdentityLockFile));

  // A folder the loader refuses for good (half a pair) is replaced too.
  fs::remove(identity() / transport::kIdentityKeyFile);
  ASSERT_FALSE(transport::load_identity(identity()));
  const auto second = fresh_identity();
  SwapOptions o;
  o.harden = [](const fs::path& d) { return protection::harden_data_dir(d); };
  ASSERT_TRUE(replace_identity(dir_, second, o));
  EXPECT_EQ(loaded(), second);
  // 0711 lets others reach the certificate by name without listing the folder, while 0600 keeps
  // the key to its owner.
  EXPECT_EQ(mode_of(identity()), 0711u);
  EXPECT_EQ(mode_of(identity() / transport::kIdentityKeyFile), 0600u);
  EXPECT_EQ(mode_of(identity() / transport::kIdentityCertFile), 0644u);

  // A sibling that outlived a run gets the identity folder's rules, not
  // the data folder's.
  fs::create_directory(sibling());
  std::ofstream(sibling() / transport::kIdentityKeyFile) << "secret";
  ASSERT_TRUE(protection::harden_data_dir(dir_));
  EXPECT_EQ(mode_of(sibling()), 0711u);
  EXPECT_EQ(mode_of(sibling() / transport::kIdentityKeyFile), 0600u);
}

TEST_F(IdentitySwapTest, AFailedHardeningReplacesNothing) {
  const auto first = fresh_identity();
  ASSERT_TRUE(replace_identity(dir_, first));
  SwapOptions o;
  // Called once the new identity is complete in the sibling but before the exchange, so the
  // failure must discard a finished folder.
  o.harden = [](const fs::path&) -> linkrill::Result<void> {
    return linkrill::fail(linkrill::ErrorKind::PermissionDenied, "cannot set the owner of x");
  };
  auto r = replace_identity(dir_, fresh_identity(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hardening);
  EXPECT_TRUE(permission_denied(r.error().error));
  EXPECT_EQ(loaded(), first);
  EXPECT_FALSE(fs::exists(sibling()));
}

}  // namespace
}  // namespace corbel_gui
