// What the page's configuration, identity and tool commands compute: the
// share configuration the service reads, the server number, its
// replacement, and the firewall check of the installed service program.
// The two writing commands try the write themselves and repeat it through
// an elevated run when the data folder refuses them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "server/data_dir.hpp"
#include "server/state/share_config.hpp"

namespace corbel_gui {

// The configuration an elevated run can be handed on its command line: the
// system takes one argument of at most 128 KiB, and the text goes as two
// hexadecimal digits a byte.
inline constexpr std::size_t kMaxElevatedConfigBytes = 60'000;

// "save_config": writes the configuration, elevated when the window may not.
Outcome save_server_config(const share_config::StoredConfig& config);

// The "--apply-config" role: writes the configuration text it was handed.
Outcome apply_config_text(const std::string& config_json);

// "load_config": the stored configuration, its entries as stored; the
// defaults whenever it cannot be read.
nlohmann::ordered_json load_config_json();

// "fingerprint": the server number from the identity folder's certificate.
std::expected<std::string, std::string> read_server_fingerprint();

// "regen_identity": a new identity while the service is stopped or not
// installed; the new server number.
std::expected<std::string, std::string> regen_identity();

// The "--regen-identity" role: generates, stores and protects on its own.
Outcome regen_identity_role();

// "firewall_diagnostic": the report of the installed service program.
std::expected<nlohmann::json, std::string> firewall_diagnostic();

}  // namespace corbel_gui
