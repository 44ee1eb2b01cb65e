/*
 * Builds the shell's replies to the page as JSON text and serves the page's files from Brotli data
 * embedded in the program. Files are found by exact path in a linear search.
 */
#include "platform/webview/shell.hpp"

#include <brotli/decode.h>

#include <nlohmann/json.hpp>

namespace linkrill::platform {

Answer Answer::value(const nlohmann::json& v) {
  // Invalid UTF-8 in a value becomes U+FFFD instead of an exception.
  return Answer{true, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Answer Answer::value(const nlohmann::ordered_json& v) {
  return Answer{true, v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// Decompresses anew on each call. The buffer has exactly the recorded size, so longer data fails
// in the decoder, and the size comparison catches data that comes out shorter. An unknown path
// gives NotFound, damaged data InvalidData.
Result<std::string> PageFiles::read(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path != path) continue;
    std::string out(f.size, '\0');
    size_t size = out.size();
    auto r = BrotliDecoderDecompress(f.brotli.size(), f.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.size) {
      return fail(ErrorKind::InvalidData, "embedded page file " + std::string(path) + " does not decompress");
    }
    return out;
  }
  return fail(ErrorKind::NotFound, "no page file " + std::string(path));
}

std::optional<std::string_view> PageFiles::mime(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return f.mime;
  }
  return std::nullopt;
}

}  // namespace linkrill::platform
