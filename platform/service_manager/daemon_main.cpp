// linkrill-service-manager: the service manager daemon (see daemon.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/service_manager/daemon.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace sm = linkrill::service_manager;

namespace {

// Turns the command line into DaemonOptions and runs the daemon with them until it ends. The
// defaults go in first, so an option replaces only its own field and a repeated one takes its last
// value, while each --env adds another pair. A bad command line ends with status 2 before the
// daemon starts, a failed run_daemon with 1, and an ordinary end with 0.
int usage() {
  std::fputs(
      "usage: linkrill-service-manager [--socket PATH] [--state FILE] [--contact-timeout-ms N]\n"
      "                                [--control-timeout-ms N] [--idle-timeout-ms N] [--env NAME=VALUE]...\n",
      stderr);
  return 2;
}

// The whole text must be a number: "5s" stops at the s and an empty text leaves end at its start.
// A value too large for strtoll comes back as the largest long long and fails the max test. On
// failure out keeps its old value.
bool parse_ms(const char* text, std::chrono::milliseconds& out,
              std::chrono::milliseconds max = std::chrono::hours(24)) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max.count()) return false;
  out = std::chrono::milliseconds(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sm::DaemonOptions options;
  options.socket = sm::socket_path();
  options.state_file = sm::kDefaultStateFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a lone last argument is a usage error whatever it says.
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--socket") options.socket = v;
    else if (a == "--state") options.state_file = v;
    else if (a == "--contact-timeout-ms") {
      if (!parse_ms(v, options.contact_timeout, sm::kMaxServiceWait)) return usage();
    } else if (a == "--control-timeout-ms") {
      if (!parse_ms(v, options.control_timeout, sm::kMaxServiceWait)) return usage();
    } else if (a == "--idle-timeout-ms") {
      if (!parse_ms(v, options.idle_timeout) || options.idle_timeout.count() == 0) return usage();
    } else if (a == "--env") {
      std::string_view kv = v;
      auto eq = kv.find('=');
      // Only the first '=' splits: "A=b=c" sets A to "b=c", "A=" sets it empty, and "=x" is
      // refused.
      if (eq == 0 || eq == std::string_view::npos) return usage();
      options.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    } else {
      return usage();
    }
  }
  auto r = sm::run_daemon(options);
  if (!r) {
    std::fprintf(stderr, "服务管理器启动失败: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
