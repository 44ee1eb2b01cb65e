/*
 * Checks which folder each lookup yields for given environment variables, and when a root process
 * must ignore ProgramData. The tests work on the real process environment and on real folders, so
 * what they change has to be undone: ScopedEnv restores variables on destruction, and the root
 * test removes its temporary tree at the end. That test builds folders with chosen modes, owners
 * and links, then runs a table of values through program_data_folder, which in turn relies on
 * root_alone_writes.
 */
#include "net/common/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace linkrill {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ProgramDirHoldsThisTest) {
  auto dir = program_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  // The lookup is by file name, so the test executable must be built under this name.
  EXPECT_TRUE(fs::exists(*dir / "linkrill_common_tests"));
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, since a variable may be set twice: HOME is saved first with its
    // original value, then as "/home/someone", and the original must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Paths, EnvFoldersAndTheirDefaults) {
  ScopedEnv env;
  env.set("ProgramData", nullptr);
  // An empty value counts as unset, so the /opt default applies.
  env.set("ProgramFiles", "");
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", "/home/someone");
  env.set("SystemRoot", nullptr);
  EXPECT_EQ(*env_folder("ProgramData"), fs::path("/var/lib"));
  EXPECT_EQ(*env_folder("ProgramFiles"), fs::path("/opt"));
  EXPECT_EQ(*env_folder("LOCALAPPDATA"), fs::path("/home/someone/.local/share"));
  EXPECT_EQ(*roaming_app_data(), fs::path("/home/someone/.config"));
  EXPECT_TRUE(env_folder("SystemRoot").error().is(ErrorKind::NotFound));

  env.set("ProgramData", "/srv/data");
  env.set("XDG_DATA_HOME", "/xdg/data");
  // A relative XDG value is skipped, which leads back to HOME and .config.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(*env_folder("ProgramData"), fs::path("/srv/data"));
  EXPECT_EQ(*env_folder("LOCALAPPDATA"), fs::path("/xdg/data"));
  EXPECT_EQ(*roaming_app_data(), fs::path("/home/someone/.config"));

  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_FALSE(env_folder("LOCALAPPDATA").has_value());
  EXPECT_FALSE(roaming_app_data().has_value());
}

// A root process takes ProgramData only from a folder that root alone can
// change, all the way up: an elevated run's variables come from its caller.
TEST(Paths, RootTakesProgramDataOnlyFromFoldersRootAloneWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands folders to another user";
  std::string tmpl = (fs::temp_directory_path() / "linkrill-paths-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path base = tmpl;
  auto folder = [&](const char* name, mode_t mode, uid_t owner = 0) {
    fs::path p = base / name;
    fs::create_directories(p);
    // create_directories is subject to the umask; chmod sets the exact bits the case needs.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p;
  };
  const fs::path fine = folder("fine", 0755);
  const fs::path users = folder("users", 0755, 65534);
  // Owned by root itself, yet refused because its parent belongs to another user.
  folder("users/inner", 0755);
  folder("group-writable", 0775);
  // The sticky bit excuses a writable folder only above the last component; here it is the last
  // one.
  folder("sticky", 01777);
  folder("fine/below", 0700);
  fs::create_directory_symlink(fine, base / "link");
  // Text that reads as a root folder, a walk that ends in the user's.
  folder("users/deep", 0755, 65534);
  fs::create_directory_symlink(users / "deep", fine / "into-users");
  struct Case {
    std::string value;
    bool for_root;
    fs::path expected;
  };
  // Accepted values come back exactly as spelled, with a trailing slash or "." kept. With for_root
  // false nothing is checked, so the other user's folder passes.
  const Case cases[] = {
      {fine.string(), true, fine},
      {(fine / "below").string(), true, fine / "below"},
      {fine.string() + "/", true, fine.string() + "/"},
      {users.string(), true, "/var/lib"},
      {(users / "inner").string(), true, "/var/lib"},
      {(base / "group-writable").string(), true, "/var/lib"},
      {(base / "sticky").string(), true, "/var/lib"},
      {(base / "link").string(), true, "/var/lib"},
      {(base / "missing").string(), true, "/var/lib"},
      {(fine / ".." / "users").string(), true, "/var/lib"},
      {(fine / "into-users" / ".." / "below").string(), true, "/var/lib"},
      {(fine / "." / "below").string(), true, fine / "." / "below"},
      {"/dev/fd/../cwd/../pts", true, "/var/lib"},
      {"relative/data", true, "/var/lib"},
      {"", true, "/var/lib"},
      {users.string(), false, users},
      {"", false, "/var/lib"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_data_folder(c.value.c_str(), c.for_root), c.expected) << c.value;
  // Tested apart from the table, whose std::string cannot hold a null pointer.
  EXPECT_EQ(program_data_folder(nullptr, true), fs::path("/var/lib"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace linkrill
