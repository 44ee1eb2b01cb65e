// A FUSE file system of a test's own (tests/support/hang_fs.py) over a
// backing folder, whose calls the test makes hang or crawl: a network mount
// that stops answering, a USB stick that stalls. Needs root, /dev/fuse and
// python3-fusepy; everything goes with the object, released first, so no
// call of the program under test stays stuck after the test.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/common/test_command.hpp"

namespace linkrill::testing {

class HangFs {
 public:
  // Mounts a file system over `backing` (made if missing); nothing, and
  // (Debian's own python3: python3-fusepy is installed for it)
  // `why` says so, where it cannot be had here.
  static std::unique_ptr<HangFs> make(const std::filesystem::path& backing, std::string& why) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      why = "needs root: mounts a FUSE file system";
      return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no /dev/fuse";
      return nullptr;
    }
    const char* src = std::getenv("LINKRILL_SOURCE_DIR");
#ifdef LINKRILL_SOURCE_DIR
    // Test programs know their source tree; ctest runs them from the build tree.
    if (src == nullptr) src = LINKRILL_SOURCE_DIR;
#endif
    const fs::path script = fs::path(src ? src : ".") / "tests/support/hang_fs.py";
    if (run_command("/usr/bin/python3 -c 'import fusepy'").status != 0 || !fs::exists(script)) {
      why = "needs python3-fusepy and " + script.string();
      return nullptr;
    }
    std::error_code ec;
    std::string dir_template = (fs::temp_directory_path() / "linkrill-hangfs.XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) {
      why = "mkdtemp failed";
      return nullptr;
    }
    auto h = std::unique_ptr<HangFs>(new HangFs);
    h->dir_ = dir_template;
    h->mount_ = h->dir_ / "mnt";
    h->backing_ = backing;
    fs::create_directories(backing, ec);
    fs::create_directories(h->mount_, ec);
    fs::create_directories(h->dir_ / "control", ec);
    // Emplaced: a running process is moved, never assigned.
    if (auto started = BackgroundProcess::start({"/usr/bin/python3", script.string(), backing.string(),
                                                 h->mount_.string(), (h->dir_ / "control").string()},
                                                h->dir_ / "out.log", h->dir_ / "err.log"))
      h->process_.emplace(std::move(*started));
    if (!h->process_) {
      why = "could not start hang_fs.py";
      return nullptr;
    }
    for (int i = 0; i < 2000 && !fs::exists(h->dir_ / "control/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!fs::exists(h->dir_ / "control/ready")) {
      std::ifstream err(h->dir_ / "err.log");
      why = "the FUSE file system did not come up: " + std::string(std::istreambuf_iterator<char>(err), {});
      return nullptr;
    }
    h->mounted_ = true;
    return h;
  }

  ~HangFs() {
    release();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    if (process_) process_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The mounted root, and the folder under it.
  const std::filesystem::path& root() const { return mount_; }
  const std::filesystem::path& backing() const { return backing_; }

  // Makes the named calls ("readdir", "open", "create", "read", "write",
  // "getattr", ...) on paths at or below `paths` (relative to the root; ""
  // is all) wait until `release`. Each change holds for every call made
  // after it returns.
  void hang(const std::vector<std::string>& calls, const std::vector<std::string>& paths = {""}) {
    calls_ = calls;
    paths_ = paths;
    write_control();
  }
  // Reads and writes take len / bytes_per_second seconds; 0 ends it.
  void crawl(double bytes_per_second) {
    rate_ = bytes_per_second;
    write_control();
  }
  void release() {
    calls_.clear();
    rate_ = 0;
    if (mounted_) write_control();
  }

  // How many held calls are not yet carried out: they wait, or the release
  // has let them go and they are still at work.
  int waiting() const {
    std::ifstream in(dir_ / "control/waiting");
    int n = 0;
    in >> n;
    return n;
  }
  // Waits until at least `n` calls wait; false after `limit`.
  bool wait_for_waiting(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (waiting() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  HangFs() = default;

  static std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",";
      out += "\"";
      for (char c : items[i]) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += "\"";
    }
    return out + "]";
  }

  void write_control() {
    const auto tmp = dir_ / "control/control.tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "{\"hang\":" << json_list(calls_) << ",\"paths\":" << json_list(paths_) << ",\"rate\":" << rate_
          << ",\"serial\":" << ++serial_ << "}";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir_ / "control/control", ec);
    // The settings hold once the file system says it has read them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (applied() < serial_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  long applied() const {
    std::ifstream in(dir_ / "control/applied");
    long n = 0;
    in >> n;
    return n;
  }

  std::filesystem::path dir_, mount_, backing_;
  // Emplaced: a process cannot be assigned.
  std::optional<BackgroundProcess> process_;
  std::vector<std::string> calls_, paths_{""};
  double rate_ = 0;
  long serial_ = 0;
  bool mounted_ = false;
};

}  // namespace linkrill::testing
