/*
 * Hardens real folder trees and checks owners, modes and ACLs afterwards, both by reading them
 * back and by trying access as an unprivileged user. The fixture builds a small data folder; each
 * test loosens it or plants an obstacle, calls harden_data_dir and compares the result or the
 * start of the error text. Refusal cases rely on a file with a deliberately wrong mode, which must
 * still be wrong after the call. The last test calls verify_item directly, because hardening would
 * repair the very deviations it looks for. All of it needs root and is skipped otherwise.
 */
#include "server/state/protection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "net/transport/test_support.hpp"
#include "server/state/protection_check.hpp"

namespace corbel_gui::protection {
namespace {

namespace fs = std::filesystem;
using linkrill::testing::run_command;
using TempDir = linkrill::transport::testing::ScratchDir;
using linkrill::transport::testing::write_text;

// The same number stands in as_nobody's setpriv command, so a file given to this owner belongs to
// the user those commands run as.
constexpr uid_t kNobody = 65534;

// Nothing is special inside single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: a'b becomes 'a'\''b'. The result can be quoted once
// more, which as_nobody relies on.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` as the user nobody; true when it succeeds.
bool as_nobody(const std::string& command) {
  // The command is quoted as a whole although its paths are quoted already: the outer shell strips
  // one level and the inner sh the other. Clearing the groups keeps root's supplementary groups
  // from granting access that the mode does not.
  return run_command("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shell_quoted(command)).status == 0;
}

// Looks at a link itself and not at its target, and includes the set-ID and sticky bits. A path
// that cannot be examined gives 0, which equals none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// `base` lives for the whole test while `data` is a folder inside it, so a test can delete and
// rebuild the data folder and still place things beside it.
class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test has to check for root
    // itself.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: changes owners and runs as nobody";
    // Users must be able to reach the data folder at all.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    // The blank and the quote in the name make any shell command with an unquoted path fail.
    data = base.path() / "Van'trel data";
    fs::create_directories(data / "identity");
    fs::create_directories(data / "sub" / "deep");
    for (const auto& f : {"identity/cert.der", "identity/key.pkcs8", "identity/identity.bundle", "service.log",
                          "sub/deep/notes.txt", "upload-temps.bin"})
      write_text(data / f, "secret-ish");
  }

  // Something that must stay as it was when a refusal leaves the tree alone.
  void plant_sentinel() {
    // Hardening would set this file to 0644, so 0666 afterwards shows that it was not reached.
    ASSERT_EQ(::chmod((data / "service.log").c_str(), 0666), 0);
  }
  void expect_untouched() { EXPECT_EQ(mode_of(data / "service.log"), 0666u); }

  TempDir base;
  fs::path data;
};

TEST_F(Protection, SetsOwnersModesAndRemovesAcls) {
  // Loose modes, another owner and planted ACLs, all to be undone.
  ASSERT_EQ(::chown((data / "identity/key.pkcs8").c_str(), kNobody, kNobody), 0);
  // Set after the change of owner, since chown may clear the set-user-ID bit. That bit must be
  // gone afterwards too, as the expected 0600 is compared under the mask 07777.
  ASSERT_EQ(::chmod((data / "identity/key.pkcs8").c_str(), 04777), 0);
  ASSERT_EQ(::chmod((data / "sub").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((data / "upload-temps.bin").c_str(), 0666), 0);
  // Same name as the protected record but one folder down, so it must end as an ordinary 0644
  // file.
  write_text(data / "sub/upload-temps.bin", "only the top-level record is the service's");
  ASSERT_EQ(run_command("setfacl -m u:nobody:r " + shell_quoted(data / "identity/identity.bundle")).status, 0);
  // A default ACL does not change access to the folder itself but is handed on to whatever is
  // created in it, so it has to be removed separately.
  ASSERT_EQ(run_command("setfacl -d -m u:nobody:rwx " + shell_quoted(data / "sub")).status, 0);
  ASSERT_EQ(run_command("setfacl -m u:nobody:r " + shell_quoted(data / "identity/key.pkcs8")).status, 0);
  // Shows that the key is readable before hardening; without this, the refusal checked further
  // down could have some other cause.
  ASSERT_TRUE(as_nobody("cat " + shell_quoted(data / "identity/key.pkcs8")));

  auto r = harden_data_dir(data);
  ASSERT_TRUE(r) << r.error().message();

  // The expected mode of each item by its path below the data folder; the empty path stands for
  // the data folder itself.
  const std::pair<const char*, mode_t> modes[] = {
      {"", 0755},           {"identity", 0711},         {"identity/cert.der", 0644}, {"identity/key.pkcs8", 0600},
      {"identity/identity.bundle", 0600}, {"service.log", 0644}, {"sub", 0755}, {"sub/deep", 0755},
      {"sub/deep/notes.txt", 0644}, {"upload-temps.bin", 0600}, {"sub/upload-temps.bin", 0644},
  };
  for (const auto& [rel, mode] : modes) {
    SCOPED_TRACE(rel);
    const fs::path p = data / rel;
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  // No extended ACL entries anywhere (getfacl -s lists only such files).
  auto acls = run_command("getfacl -R -s -p " + shell_quoted(data));
  EXPECT_EQ(acls.status, 0);
  EXPECT_EQ(acls.output, "");

  // A user reads the certificate by name, but not the key, nor the listing.
  EXPECT_TRUE(as_nobody("cat " + shell_quoted(data / "identity/cert.der")));
  EXPECT_FALSE(as_nobody("cat " + shell_quoted(data / "identity/key.pkcs8")));
  EXPECT_FALSE(as_nobody("cat " + shell_quoted(data / "identity/identity.bundle")));
  EXPECT_FALSE(as_nobody("ls " + shell_quoted(data / "identity")));
  EXPECT_TRUE(as_nobody("cat " + shell_quoted(data / "service.log")));
  EXPECT_FALSE(as_nobody("cat " + shell_quoted(data / "upload-temps.bin")));
  // Mode 0755 gives others no write permission on the folder, so they cannot create names in it.
  EXPECT_FALSE(as_nobody("touch " + shell_quoted(data / "new")));

  // A second run finds everything in order.
  EXPECT_TRUE(harden_data_dir(data));
}

TEST_F(Protection, CreatesTheIdentityFolder) {
  fs::remove_all(data / "identity");
  // The trailing slash is part of the test: a path written that way must be accepted as well.
  ASSERT_TRUE(harden_data_dir(data.string() + "/"));
  EXPECT_EQ(mode_of(data / "identity"), 0711u);
}

// Other programs write and remove their own files there meanwhile (an
// elevated run's result file): one gone between listing and looking is no
// failure.
TEST_F(Protection, FilesComingAndGoingDuringTheWalkAreNoFailure) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Eight names are used in turn, each for a file at the top and a folder in "sub" that exist
    // only briefly. The walk can therefore list a name whose item is gone by the time it is
    // opened.
    for (unsigned i = 0; !done; ++i) {
      const fs::path file = data / ("result-" + std::to_string(i % 8) + ".json");
      const fs::path folder = data / "sub" / ("part-" + std::to_string(i % 8));
      write_text(file, "{}");
      fs::create_directory(folder);
      std::error_code ec;
      fs::remove(file, ec);
      fs::remove(folder, ec);
    }
  });
  // Whether the two threads meet at the critical moment is a matter of timing, so the walk is
  // repeated many times.
  for (int run = 0; run < 300; ++run) {
    auto r = harden_data_dir(data);
    if (!r) {
      // Not an ASSERT, which would return from the test while the thread is still joinable and so
      // end the process.
      ADD_FAILURE() << "run " << run << ": " << r.error().message();
      break;
    }
  }
  // The thread uses `data`, so it has to be stopped and joined before the fixture goes away.
  done = true;
  churn.join();
}

TEST_F(Protection, RefusesLinksHardLinksAndSpecialFilesBeforeChangingAnything) {
  struct Case {
    const char* name;
    // Plants one obstacle and returns the path to hand to harden_data_dir, which in the first two
    // cases is not `data` itself.
    std::function<fs::path(const fs::path& base, const fs::path& data)> make;  // the folder to protect
    std::string_view text;
  };
  const Case cases[] = {
      {"data folder is a link",
       [](const fs::path& base, const fs::path& data) {
         fs::create_directory_symlink(data, base / "link");
         return base / "link";
       },
       kTextPathLink},
      {"a parent is a link",
       [](const fs::path& base, const fs::path& data) {
         // The path runs through the link back to the same data folder: its last component is a
         // real folder and only one in the middle is a link.
         fs::create_directory_symlink(base, data / "up");
         return data / "up" / data.filename();
       },
       kTextPathLink},
      {"link in the tree",
       [](const fs::path&, const fs::path& data) {
         fs::create_symlink("/etc/hostname", data / "sub" / "deep" / "l");
         return data;
       },
       kTextTreeLink},
      {"link as the identity folder",
       [](const fs::path& base, const fs::path& data) {
         // The real folder has to go first, since the link takes its name.
         fs::remove_all(data / "identity");
         fs::create_directory(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", data / "identity");
         return data;
       },
       kTextTreeLink},
      {"hard link to a file outside",
       [](const fs::path& base, const fs::path& data) {
         write_text(base / "outside", "x");
         fs::create_hard_link(base / "outside", data / "sub" / "h");
         return data;
       },
       kTextHardLink},
      {"hard link inside the tree",
       [](const fs::path&, const fs::path& data) {
         // The two names call for different modes, 0600 in "identity" and 0644 in "sub", which a
         // single file cannot have.
         fs::create_hard_link(data / "identity" / "key.pkcs8", data / "sub" / "key-copy");
         return data;
       },
       kTextHardLink},
      {"named pipe",
       [](const fs::path&, const fs::path& data) {
         ::mkfifo((data / "sub" / "fifo").c_str(), 0666);
         return data;
       },
       kTextSpecialFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls these only around the whole test, so the loop calls them itself to give
    // each case a fresh tree. The sentinel is planted before the obstacle is made.
    TearDown();
    SetUp();
    plant_sentinel();
    fs::path target = c.make(base.path(), data);
    auto r = harden_data_dir(target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
    expect_untouched();
    // Removing a tree deletes the links in it without following them, so the "up" link does not
    // take `base` along. The items beside `data` are removed too, since `base` is shared by all
    // the cases and the next one may need the names.
    fs::remove_all(data);
    fs::remove_all(base.path() / "link");
    fs::remove_all(base.path() / "elsewhere");
    fs::remove(base.path() / "outside");
  }
}

// `levels` folders one inside the other below `top`.
void make_deep(const fs::path& top, int levels) {
  // The path is built first and created in one call, which also makes the folders in between.
  fs::path p = top;
  for (int i = 0; i < levels; ++i) p /= "d";
  fs::create_directories(p);
}

// Peers fill the default root as they like; nothing they do there, nor a
// folder too large to walk, keeps the folder from being protected.
TEST_F(Protection, PeerContentAndOversizedFoldersDoNotFailTheWalk) {
  // With the limit at 64 this is 70 folders, too deep for the walk wherever it does look.
  make_deep(data / "share-default", static_cast<int>(kMaxDepth) + 6);
  // Anywhere else in the tree a link like this makes the whole call fail with kTextTreeLink.
  fs::create_symlink("/etc", data / "share-default" / "d" / "peer-link");
  ::chmod((data / "share-default").c_str(), 0777);
  // The excess lies below "sub/huge", but the whole top-level entry "sub" is passed over.
  make_deep(data / "sub" / "huge", static_cast<int>(kMaxDepth) + 6);
  plant_sentinel();
  ::chmod((data / "sub").c_str(), 0777);
  ASSERT_EQ(::chmod((data / "identity/key.pkcs8").c_str(), 0644), 0);

  auto r = harden_data_dir(data);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mode_of(data / "identity/key.pkcs8"), 0600u);
  // Here the sentinel is used the other way round: its change from 0666 shows that the rest of the
  // tree was still hardened.
  EXPECT_EQ(mode_of(data / "service.log"), 0644u);
  // The default root itself is protected, what the peers put in it is not looked at.
  EXPECT_EQ(mode_of(data / "share-default"), 0755u);
  EXPECT_TRUE(fs::is_symlink(data / "share-default" / "d" / "peer-link"));
  // The folder too deep to walk is left as it was.
  EXPECT_EQ(mode_of(data / "sub"), 0777u);

  // The identity folders are the point of it all: they must fit.
  make_deep(data / "identity" / "deep", static_cast<int>(kMaxDepth) + 6);
  // The same tree that passed a moment ago is now refused, and the depth below "identity" is the
  // only difference.
  auto refused = harden_data_dir(data);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(kTextTreeTooLarge)) << refused.error().message();
}

// Each step adds one deviation to an item that has just passed and expects the text for it. The
// file is put back in order before its next step, so that no failure has two causes.
TEST_F(Protection, VerificationCatchesWhatTheRulesForbid) {
  const fs::path file = data / "service.log";
  const fs::path folder = data / "sub";
  // Owner and mode are set outright, so the starting point does not depend on the umask.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto verify = [](const fs::path& p, mode_t mode) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = verify_item(fd, p, mode);
    ::close(fd);
    return r;
  };
  ASSERT_TRUE(verify(file, 0644));
  ASSERT_TRUE(verify(folder, 0755));

  // The named entry brings a mask entry with it, and the mask shows in the group bits, so the mode
  // reads 0664 as well. The expected text shows that the ACL is reported ahead of the mode.
  ASSERT_EQ(run_command("setfacl -m u:nobody:rw " + shell_quoted(file)).status, 0);
  auto acl = verify(file, 0644);
  ASSERT_FALSE(acl);
  EXPECT_TRUE(acl.error().message().starts_with(kTextEntryCount)) << acl.error().message();
  ASSERT_EQ(run_command("setfacl -b " + shell_quoted(file)).status, 0);

  // The folder's own mode stays 0755, so only a look at the default ACL can find this.
  ASSERT_EQ(run_command("setfacl -d -m u:nobody:r " + shell_quoted(folder)).status, 0);
  auto inherited = verify(folder, 0755);
  ASSERT_FALSE(inherited);
  EXPECT_TRUE(inherited.error().message().starts_with(kTextOwner)) << inherited.error().message();

  ASSERT_EQ(::chown(file.c_str(), kNobody, 0), 0);
  auto owner = verify(file, 0644);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().message().starts_with(kTextOwner));
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

  // One extra bit, write for the group, is enough to fail: the mode has to match exactly, not
  // merely be no looser in some respects.
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  auto rights = verify(file, 0644);
  ASSERT_FALSE(rights);
  EXPECT_TRUE(rights.error().message().starts_with(kTextRights));
}

}  // namespace
}  // namespace corbel_gui::protection
