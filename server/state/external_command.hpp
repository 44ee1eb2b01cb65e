// Runs a system tool by its bare name (looked up on PATH) with separate
// arguments, no input, and both output streams captured.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

namespace corbel_gui {

// Each captured stream is bounded; a tool that prints more is ended.
inline constexpr std::size_t kCommandOutputLimit = 16 * 1024 * 1024;

// The tool's standard output (invalid UTF-8 replaced) when it exits with 0.
// Failures: "执行 {program} 失败: {system error}" when it cannot be started,
// "{program} 失败: {standard error, trimmed}" when it exits otherwise.
linkrill::Result<std::string> run_hidden_command(std::string_view program, const std::vector<std::string>& args);

}  // namespace corbel_gui
