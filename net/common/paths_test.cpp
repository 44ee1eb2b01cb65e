#include "net/common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace linkrill {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ProgramDirHoldsThisTest) {
  auto dir = program_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_TRUE(fs::exists(*dir / "linkrill_common_tests"));
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Paths, EnvFoldersAndTheirDefaults) {
  ScopedEnv env;
  env.set("ProgramData", nullptr);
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
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(*env_folder("ProgramData"), fs::path("/srv/data"));
  EXPECT_EQ(*env_folder("LOCALAPPDATA"), fs::path("/xdg/data"));
  EXPECT_EQ(*roaming_app_data(), fs::path("/home/someone/.config"));

  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_FALSE(env_folder("LOCALAPPDATA").has_value());
  EXPECT_FALSE(roaming_app_data().has_value());
}

}  // namespace
}  // namespace linkrill
