// Small text and file helpers shared by the data-folder files: lossy UTF-8
// decoding, Unicode white-space trimming, whole writes and bounded reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/utf8.hpp"

namespace corbel_gui {

// Texts with every invalid UTF-8 part replaced by U+FFFD.
using linkrill::utf8_lossy;

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Writes all of `bytes` to `fd`, repeating after interrupted or partial
// writes; a write that accepts nothing fails with WriteZero.
linkrill::Result<void> write_all_fd(int fd, std::string_view bytes, const std::filesystem::path& shown);

// The whole file, or InvalidData when it holds more than `max_bytes`.
linkrill::Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corbel_gui
