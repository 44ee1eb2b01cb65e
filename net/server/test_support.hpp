// Temporary folder trees for the file-service tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "net/server/context.hpp"

namespace linkrill::server::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp dir, deleted (without following links)
// at the end of the test.
class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("linkrill-server-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  std::string dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return at(rel);
  }
  std::string file(const std::string& rel, const std::string& content = "x") const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    return at(rel);
  }
  std::string link(const std::string& rel, const std::string& target) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_directory_symlink(target, root_ / rel);
    return at(rel);
  }

 private:
  fs::path root_;
};

// How many descriptors this process holds open.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The BLAKE3 digest of a file as the b3sum tool computes it.
inline std::string b3sum(const std::string& path) {
  FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r");
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A record of upload temporaries kept in the file `file` (replaced by a
// rename, as the service's own store does).
inline TempRecordStore file_record_store(const fs::path& file) {
  TempRecordStore store;
  store.load = [file]() -> Result<std::string> {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  store.save = [file](std::string_view bytes) -> Result<void> {
    const fs::path tmp = file.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) return fail(Error::from_error_code(ec, "save"));
    return {};
  };
  return store;
}

inline std::shared_ptr<FileServiceContext> make_context(const std::string& default_dir, std::vector<Share> shares,
                                                        std::vector<std::string> read_only = {}) {
  return build_file_service_context(default_dir, std::move(shares), read_only, nullptr);
}

}  // namespace linkrill::server::testing
