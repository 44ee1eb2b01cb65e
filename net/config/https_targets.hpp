// The `https_signaling_servers` section of config.json and the expected
// cluster identity: the targets as read (an unreadable element becomes a
// target carrying the reader's error) and their check into the relay list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/common/error.hpp"
#include "net/common/json.hpp"

namespace linkrill::config {

inline constexpr std::size_t kMaxHttpsTargets = 8;
inline constexpr const char* kHttpsSectionShapeError = "https_signaling_servers must be an array with at most 8 targets";

struct HttpsSignalingTarget {
  std::string address;
  std::vector<std::string> pins;
  bool allow_remote = false;
  // Never read from JSON: the reader's error when the element was unreadable.
  std::optional<std::string> configuration_error;

  bool operator==(const HttpsSignalingTarget&) const = default;
};

struct ValidatedHttpsTarget {
  std::vector<std::string> pins;  // lower case, first appearance kept
  asio::ip::tcp::endpoint address;
  std::string path = "/v1/control";
};

// One target per element of the array; never fails.
std::vector<HttpsSignalingTarget> parse_https_target_values(const json& array, const JsonDocument* doc = nullptr);

// The section as config.json gives it (absent: empty list; not an array or
// longer than 8: one target carrying the shape error).
std::vector<HttpsSignalingTarget> read_https_section(const json* value, const JsonDocument* doc = nullptr);

Result<std::vector<ValidatedHttpsTarget>> check_https_targets(const std::vector<HttpsSignalingTarget>& targets,
                                                              const std::optional<std::string>& expected_cluster_id);

}  // namespace linkrill::config
