// Tests only: runs a shell command and captures what it prints, for checks
// against independent tools (openssl, b3sum, ...).
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace linkrill::testing {

struct CommandResult {
  int status;
  std::string output;  // stdout and stderr
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(pipe);
  return r;
}

}  // namespace linkrill::testing
