#include "server/state/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "server/state/service_log.hpp"
#include "server/state/share_config.hpp"
#include "server/state/status.hpp"

namespace corbel_gui::folder {
namespace {

namespace fs = std::filesystem;
using linkrill::testing::run_command;
using linkrill::testing::shell_quoted;
using linkrill::transport::testing::read_text;
using linkrill::transport::testing::write_text;
using TempDir = linkrill::transport::testing::ScratchDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the umask it replaced.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Every file that root writes into the data folder, each with the name it
// writes.
struct Writer {
  const char* name;
  std::function<void(const fs::path& dir)> write;
};
const Writer kWriters[] = {
    {"service-status.json", [](const fs::path& d) { (void)status::write_service_status(d, {}); }},
    {"service-status.json", [](const fs::path& d) { status::mark_status_error(d, "失败"); }},
    {"service.log",
     [](const fs::path& d) { (void)service_log::RotatingLogWriter(d / "service.log").write_line("x\n"); }},
    {"server-config.json", [](const fs::path& d) { (void)share_config::write_server_config(d, {}); }},
    {"restart-service.flag",
     [](const fs::path& d) {
       auto dir = open_data_folder(d);
       ASSERT_TRUE(dir);
       EXPECT_EQ(replace_file_at(dir->get(), "restart-service.flag", "1", 0644, false), 0);
     }},
};

class DataFolderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rules are root's";
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    data = base.path() / "VANTREL";
    fs::create_directory(data);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    secret = base.path() / "secret";
    write_text(secret, "root's own");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  }
  TempDir base;
  fs::path data, secret;
};

// A name planted in the folder (the file itself, or the temporary names of
// earlier versions) is replaced or left alone, never followed; the file gets
// the mode the window needs whatever the umask, and no temporary stays.
TEST_F(DataFolderFiles, PlantedNamesAreNeverFollowedAndModesIgnoreTheUmask) {
  Umask strict(077);
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    fs::remove_all(data);
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    const std::string name = w.name;
    const bool appends = name == "service.log";
    fs::create_symlink(secret, data / (name + ".tmp"));
    fs::create_symlink(secret, data / name);
    w.write(data);
    EXPECT_EQ(read_text(secret), "root's own");
    EXPECT_EQ(mode_of(secret), 0600u);
    if (appends) {
      // A link in the log's place is refused rather than written through.
      EXPECT_TRUE(fs::is_symlink(data / name));
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(data / name));
    EXPECT_EQ(mode_of(data / name), 0644u);
    EXPECT_EQ(names_in(data), (std::vector<std::string>{name, name + ".tmp"}));
  }
  fs::remove_all(data);
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  kWriters[2].write(data);
  EXPECT_EQ(mode_of(data / "service.log"), 0644u);
}

// Nothing goes into a folder that someone else could change, or that is
// reached through a link.
TEST_F(DataFolderFiles, NothingIsWrittenIntoAFolderOthersCanChange) {
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the data folder to write into
  };
  const Case cases[] = {
      {"owned by another user", [&] { return ::chown(data.c_str(), 65534, 65534) == 0 ? data : fs::path(); }},
      {"writable by others", [&] { return ::chmod(data.c_str(), 0777) == 0 ? data : fs::path(); }},
      {"sticky and writable by others", [&] { return ::chmod(data.c_str(), 01777) == 0 ? data : fs::path(); }},
      {"an access list granting more",
       [&] {
         auto r = run_command("setfacl -m u:nobody:rwx " + shell_quoted(data.string()));
         return r.status == 0 ? data : fs::path();
       }},
      {"reached through a link",
       [&] {
         fs::create_directory_symlink(data, base.path() / "via");
         return base.path() / "via";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::remove(base.path() / "via");
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    const fs::path target = c.make();
    ASSERT_FALSE(target.empty());
    auto opened = open_data_folder(target);
    ASSERT_FALSE(opened);
    for (const auto& w : kWriters) {
      if (std::string_view(w.name) == "restart-service.flag") continue;
      w.write(target);
    }
    EXPECT_TRUE(fs::is_empty(data));
  }
  // As it should be: root's, 0755.
  fs::remove_all(data);
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  EXPECT_TRUE(open_data_folder(data));
}

TEST(ReplaceFileAt, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken");
  auto folder = open_data_folder(dir.path());
  ASSERT_TRUE(folder);
  // A folder where the file should go: the rename fails.
  EXPECT_EQ(replace_file_at(folder->get(), "taken", "x", 0644, true), EISDIR);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(replace_file_at(folder->get(), "fine", "abc", 0640, true), 0);
  EXPECT_EQ(read_text(dir.path() / "fine"), "abc");
  EXPECT_EQ(mode_of(dir.path() / "fine"), 0640u);
}

}  // namespace
}  // namespace corbel_gui::folder
