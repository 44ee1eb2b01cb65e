// Helpers for the tests of this folder: a scratch folder, whole-file reads
// and writes, a folder snapshot, and running a command-line tool.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/test_command.hpp"

namespace linkrill::transport::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "linkrill-transport-XXXXXX").string();
    // mkdtemp rewrites the six X in place, which is why the name sits in a writable string and
    // path_ is set afterwards. ASSERT_* cannot be used in a constructor, so a failure is recorded
    // with ADD_FAILURE.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// A file that cannot be opened yields no bytes, so a missing file and an empty one read the same.
inline Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& p) {
  Bytes b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

inline void write_bytes(const fs::path& p, const Bytes& b) {
  // Former content is dropped. The folder has to exist already, since a stream creates none.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void write_text(const fs::path& p, std::string_view s) { write_bytes(p, Bytes(s.begin(), s.end())); }

// Every file below `folder` (relative name -> content); folders map to "<dir>".
inline std::map<std::string, Bytes> snapshot(const fs::path& folder) {
  // The map sorts by name, so two snapshots can be compared whatever order the iteration gives.
  std::map<std::string, Bytes> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    if (e.is_directory()) {
      out[rel] = Bytes{'<', 'd', 'i', 'r', '>'};
    } else {
      out[rel] = read_bytes(e.path());
    }
  }
  return out;
}

using linkrill::testing::CommandResult;
using linkrill::testing::run_command;

}  // namespace linkrill::transport::testing
