// Deployment configuration: finding, reading leniently and caching
// config.json into NetworkConfig, and the queries on it (rendezvous servers
// as texts, the certificate pins of one rendezvous server). The port-mapping
// and HTTPS-target sections are carried as read and checked by their users.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/config/https_targets.hpp"
#include "net/config/port_mapping_config.hpp"
#include "net/config/socket_addr.hpp"

namespace linkrill::config {

inline constexpr std::size_t kMaxStunEntries = 16;
inline constexpr std::size_t kMaxPredictionEntries = 8;
inline constexpr std::size_t kMaxConfirmationEntries = 8;
inline constexpr std::size_t kMaxPinsPerServer = 4;

// config.json as written; the two lenient sections are already read into
// their records (an unreadable one carries its error).
struct RawConfig {
  std::string rendezvous;
  std::vector<std::string> rendezvous_servers;
  std::vector<std::string> stun_servers;
  std::vector<std::string> update_servers;
  std::vector<std::string> prediction_stun_servers;
  std::map<std::string, std::vector<std::string>> signaling_pins;
  bool require_signaling_pin = false;
  std::optional<PortMappingConfig> port_mapping;
  std::vector<std::string> mapping_confirmation_stun_servers;
  std::vector<HttpsSignalingTarget> https_signaling_servers;
  std::optional<std::string> expected_cluster_id;
};

struct NetworkConfig {
  std::vector<SocketAddr> rendezvous_addrs;
  std::vector<std::string> rendezvous_hosts;
  std::vector<SocketAddr> stun_addrs;
  std::vector<std::string> stun_hosts;
  std::vector<SocketAddr> prediction_stun_addrs;
  std::vector<SocketAddr> mapping_confirmation_stun_addrs;
  std::vector<std::string> update_servers;
  std::vector<HttpsSignalingTarget> https_signaling_servers;
  std::optional<PortMappingConfig> port_mapping;
  std::optional<std::string> expected_cluster_id;
  std::map<std::string, std::vector<std::string>> signaling_pins;
  bool require_signaling_pin = false;

  // HTTPS targets do not count.
  bool has_rendezvous_servers() const { return !rendezvous_addrs.empty() || !rendezvous_hosts.empty(); }
  bool operator==(const NetworkConfig&) const = default;
};

// Where the look-up searches; the defaults are the running program's folder
// and the ProgramData folder of the file server's data folder, its default
// included.
struct ConfigLocations {
  std::optional<std::filesystem::path> program_dir;
  std::optional<std::filesystem::path> program_data;
  static ConfigLocations from_process();
};

// config.json beside the program, or the data folder's copy when the first
// names no rendezvous server and the second does. Never fails.
NetworkConfig load_config_with_fallback();
NetworkConfig load_config_with_fallback(const ConfigLocations& where);

// One file through the process-wide cache (one slot: path and last-write time).
NetworkConfig load_config_cached(const std::filesystem::path& path);
NetworkConfig read_config_file(const std::filesystem::path& path);
NetworkConfig load_library_config(std::string_view text);
Result<RawConfig> read_raw_config(std::string_view text);

void add_signaling_address(std::vector<SocketAddr>& addrs, std::vector<std::string>& hosts, std::string_view entry);
bool is_host_port(std::string_view text);

std::vector<std::string> signaling_server_strings(const NetworkConfig& config);

// The pins of one rendezvous server; none means it may be trusted on first use.
Result<std::optional<std::vector<std::string>>> trusted_signaling_pins(const NetworkConfig& config,
                                                                       std::string_view host);

}  // namespace linkrill::config
