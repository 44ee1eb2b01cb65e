#include "server/commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/elevation.hpp"
#include "server/service_commands.hpp"
#include "server/service_control.hpp"

namespace corbel_gui {

namespace {

using linkrill::platform::Answer;
using linkrill::platform::PageCall;
using linkrill::platform::Responder;
using linkrill::platform::Shell;
using nlohmann::json;

using Handler = std::function<void(Shell&, const json& args, const Responder&)>;

struct Command {
  std::string_view name;
  Handler handler;  // empty: not built yet
};

std::string arg_text(std::string_view command, std::string_view key, std::string_view what) {
  return "command `" + std::string(command) + "`: argument `" + std::string(key) + "` " + std::string(what);
}

Answer outcome_answer(const Outcome& r, const json& value = nullptr) {
  return r ? Answer::value(value) : Answer::failure(r.error());
}

// Runs `work` off the dispatcher's thread and answers with its result.
void run_task(const Responder& respond, std::function<Answer()> work) {
  static std::atomic<int> running{0};
  if (running.fetch_add(1) >= kMaxCommandTasks) {
    running.fetch_sub(1);
    respond(Answer::failure("后台操作过多，请稍后重试"));
    return;
  }
  std::thread([respond, work = std::move(work)] {
    Answer a = work();
    running.fetch_sub(1);
    respond(std::move(a));
  }).detach();
}

// The install and uninstall commands: nothing to do when the state asked
// for already holds; otherwise the elevated role.
Answer elevated_change(bool want_installed, const char* already, const char* role, const char* done) {
  auto state = query_service_state();
  if (!state) return Answer::failure(state.error());
  if (state->has_value() == want_installed) return Answer::value(json(already));
  if (auto r = run_elevated(role); !r) return Answer::failure(r.error());
  return Answer::value(json(done));
}

void svc_status_command(Shell&, const json&, const Responder& respond) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto view = svc_status(static_cast<uint64_t>(now.count()));
  respond(view ? Answer::value(*view) : Answer::failure(view.error()));
}

void svc_control_command(Shell&, const json& args, const Responder& respond) {
  auto it = args.find("action");
  if (it == args.end()) return respond(Answer::failure(arg_text("svc_control", "action", "is missing")));
  if (!it->is_string()) return respond(Answer::failure(arg_text("svc_control", "action", "must be a string")));
  const std::string action = it->get<std::string>();
  if (action == "start") return respond(outcome_answer(start_service()));
  if (action == "stop") {
    Outcome r = stop_service();
    if (r) r = wait_service_stopped(kWindowStopBudget);
    return respond(outcome_answer(r));
  }
  if (action == "restart") {
    auto was_running = stop_for_maintenance(kWindowStopBudget);
    if (!was_running) return respond(Answer::failure(was_running.error()));
    return respond(outcome_answer(*was_running ? finish_maintenance(true, {}) : start_service()));
  }
  respond(Answer::failure("未知操作"));
}

void svc_log_command(Shell&, const json& args, const Responder& respond) {
  auto dir = ensure_data_dir();
  auto from = args.find("from");
  if (from == args.end()) return respond(Answer::value(dir ? json(service_log_tail(*dir)) : json::array()));
  if (!from->is_null() && !from->is_string())
    return respond(Answer::failure(arg_text("svc_log", "from", "must be a string or null")));
  std::optional<std::string> position;
  if (from->is_string()) position = from->get<std::string>();
  LogPage page = dir ? service_log_since(*dir, position) : LogPage{{}, position.value_or("")};
  nlohmann::ordered_json out;
  out["lines"] = page.lines;
  out["next"] = page.next;
  respond(Answer::value(out));
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"svc_status", svc_status_command},
      {"svc_install",
       [](Shell&, const json&, const Responder& respond) {
         run_task(respond, [] {
           return elevated_change(true, "服务已安装", "--install-service", "文件服务器服务已安装并启动（开机自动运行）");
         });
       }},
      {"svc_uninstall",
       [](Shell&, const json&, const Responder& respond) {
         run_task(respond, [] { return elevated_change(false, "服务未安装", "--uninstall-service", "文件服务器服务已卸载"); });
       }},
      {"svc_control", svc_control_command},
      {"svc_log", svc_log_command},
      {"save_config", {}},
      {"load_config", {}},
      {"fingerprint", {}},
      {"regen_identity", {}},
      {"pick_directory", {}},
      {"firewall_diagnostic", {}},
      {"open_website", {}},
      {"check_update", {}},
      {"apply_update", {}},
  };
  return table;
}

}  // namespace

std::span<const std::string_view> server_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& c : commands()) n.push_back(c.name);
    return n;
  }();
  return names;
}

bool dispatch_server_command(Shell& shell, PageCall& call) {
  auto it = std::ranges::find(commands(), call.command, &Command::name);
  if (it == commands().end()) return false;
  if (!it->handler) {
    call.respond(Answer::failure("此功能尚未实现: " + call.command));
    return true;
  }
  it->handler(shell, *call.args, call.respond);
  return true;
}

}  // namespace corbel_gui
