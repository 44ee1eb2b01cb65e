#include "server/elevation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "net/common/hash.hpp"
#include "net/common/paths.hpp"
#include "platform/process.hpp"
#include "server/roles.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

namespace {

// Enough for any role's error text; the elevated run prints nothing we use.
constexpr std::size_t kOutputLimit = 1 << 20;
// A result record is a few hundred bytes; a larger file is not ours.
constexpr std::size_t kResultLimit = 64 * 1024;

std::mutex g_exe_mutex;
std::optional<fs::path> g_exe;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The whole file when it exists and is small enough; nothing otherwise.
std::optional<std::string> read_result_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kResultLimit) return std::string("\x01");  // reads as a damaged record
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The outcome a read result file records; the file is removed once read
// (a caller that cannot write the folder leaves it to the next elevated run).
Outcome take_result(std::string_view id, const fs::path& path, const std::optional<std::string>& bytes) {
  ::unlink(path.c_str());
  return read_elevation_result(id, bytes);
}

// The first line of `text` with any text in it, at most 512 bytes (cut at a
// character boundary).
std::string first_line(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (!line.empty()) {
      std::size_t n = std::min<std::size_t>(line.size(), 512);
      while (n < line.size() && n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
      return std::string(line.substr(0, n));
    }
    at = end + 1;
  }
  return "(no message)";
}

// Whether a refusal status means what it says: always, unless the elevator
// has words for a refusal and said none of them.
bool said_refusal(const Elevator& elevator, std::string_view err) {
  if (elevator.refusal_words.empty()) return true;
  return std::any_of(elevator.refusal_words.begin(), elevator.refusal_words.end(),
                     [&](const std::string& w) { return err.find(w) != std::string_view::npos; });
}

}  // namespace

std::expected<fs::path, std::string> running_executable_path() {
  if (auto& s = elevation_settings(); s.executable) return *s.executable;
  std::lock_guard lock(g_exe_mutex);
  if (g_exe) return *g_exe;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("无法定位程序: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return exe;
}

Elevator elevator_from_text(std::string_view text) {
  Elevator e;
  e.prefix = words(text);
  if (e.prefix.empty()) return e;
  std::string name = fs::path(e.prefix.front()).filename().string();
  if (name == "sudo") {
    e.env = Elevator::Env::Kept;
    e.refused = {1};
  } else {
    e.env = Elevator::Env::Reset;
    if (name == "pkexec") {
      e.refused = {126, 127};
      // Its words for a dismissed prompt and for rules or a password that
      // said no; everything else it says with 127 is a failure to ask.
      e.refusal_words = {"Request dismissed", "Not authorized"};
    }
  }
  return e;
}

Elevator default_elevator() {
  if (const char* v = std::getenv("VANTREL_ELEVATOR")) return elevator_from_text(v);
  return ::geteuid() == 0 ? Elevator{} : elevator_from_text("pkexec");
}

ElevationSettings& elevation_settings() {
  static ElevationSettings s;
  return s;
}

void remember_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::lock_guard lock(g_exe_mutex);
  if (!g_exe) g_exe = exe;
}

fs::path elevated_data_dir_path(const Elevator& elevator) {
  // What distrust_callers_program_data leaves the elevated run.
  const char* value = elevator.env == Elevator::Env::Reset ? nullptr : std::getenv("ProgramData");
  bool as_root = elevator.env != Elevator::Env::Inherit || ::geteuid() == 0;
  return linkrill::program_data_folder(value, as_root) / "VANTREL";
}

Outcome run_elevated(std::string_view argument_text) {
  const ElevationSettings& settings = elevation_settings();
  const Elevator elevator = settings.elevator ? *settings.elevator : default_elevator();
  // Only the path: the caller may not be able to create the folder, and the
  // elevated run creates it.
  const fs::path dir = elevated_data_dir_path(elevator);
  auto raw = linkrill::random_array<16>();
  const std::string id = linkrill::to_hex(raw);
  const fs::path result_path = dir / ("install-result-" + id + ".json");
  auto exe = running_executable_path();
  if (!exe) return std::unexpected(exe.error());

  // The variables reach the elevated run only as the elevator's own rules
  // let them (sudo's env_keep); setting them on its command line would need
  // a rule that lets the caller set any variable, LD_PRELOAD included. No
  // shell is involved: every word stays one argument.
  std::vector<std::string> command = elevator.prefix;
  command.push_back(exe->string());
  for (auto& w : words(argument_text)) command.push_back(std::move(w));
  command.push_back("--request-id");
  command.push_back(id);

  // The text names what was tried, so that a missing pkexec or a wrong
  // VANTREL_ELEVATOR can be told apart and mended.
  std::string tried;
  for (const auto& w : elevator.prefix) tried += (tried.empty() ? "" : " ") + w;
  if (tried.empty()) tried = exe->string();
  else if (!settings.elevator && std::getenv("VANTREL_ELEVATOR")) tried += " (VANTREL_ELEVATOR)";
  else if (!settings.elevator) tried += " (VANTREL_ELEVATOR not set)";
  auto start_failed = [&tried](const linkrill::Error& error) {
    const linkrill::Error* root = &error;
    while (root->cause() != nullptr) root = root->cause();
    return std::unexpected("启动管理员权限失败: " + tried + ": " + root->text());
  };
  auto program = linkrill::platform::find_program(command.front());
  if (!program) return start_failed(program.error());
  std::vector<std::string> args(command.begin() + 1, command.end());
  auto child = linkrill::platform::Child::spawn({.program = *program, .args = args, .extra_env = {}});
  if (!child) return start_failed(child.error());
  std::string out, err;
  auto drained = linkrill::platform::drain_outputs(*child->take_stdout(), *child->take_stderr(), out, err, kOutputLimit);
  if (!drained || !*drained) (void)child->kill();
  auto status = child->wait();
  if (!status) return start_failed(status.error());

  // What the role recorded counts first, whatever the exit status: a failed
  // role's own text is more use than a guess about consent.
  if (!status->success()) {
    if (auto bytes = read_result_file(result_path)) return take_result(id, result_path, bytes);
    bool refused = status->code && std::find(elevator.refused.begin(), elevator.refused.end(), *status->code) !=
                                       elevator.refused.end();
    if (refused && !said_refusal(elevator, err))
      return std::unexpected(kTextElevatorCouldNotAsk + tried + ": " + first_line(err) + kTextElevatorOtherWay);
    if (refused) return std::unexpected(std::string("需要管理员权限——未确认授权"));
    return read_elevation_result(id, std::nullopt);
  }
  for (int i = 0; i < settings.result_reads; ++i) {
    if (auto bytes = read_result_file(result_path)) return take_result(id, result_path, bytes);
    std::this_thread::sleep_for(settings.read_pause);
  }
  return read_elevation_result(id, std::nullopt);
}

}  // namespace corbel_gui
