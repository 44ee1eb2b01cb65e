#include "server/log_filter.hpp"

#include "server/state/text.hpp"

namespace corbel_gui {

std::optional<std::string> parse_log_line(std::string_view line) {
  // The first tag of this list that occurs at all wins, wherever the others are.
  static constexpr std::string_view kTags[] = {" INFO ", " WARN ", "ERROR ", "DEBUG ", "TRACE "};
  for (std::string_view tag : kTags) {
    auto at = line.find(tag);
    if (at == std::string_view::npos) continue;
    std::string text = utf8_lossy(line.substr(at + tag.size()));
    std::string_view kept = trim_unicode_space(text);
    if (kept.empty()) return std::nullopt;
    for (std::string_view word : kLogFilterWords) {
      if (kept.find(word) != std::string_view::npos) return std::nullopt;
    }
    return std::string(kept);
  }
  return std::nullopt;
}

}  // namespace corbel_gui
