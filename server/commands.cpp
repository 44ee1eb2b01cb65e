/*
 * Looks up page commands by name in one table and runs their handlers for the server's window.
 * dispatch_server_command passes the arguments and the responder to the handler, which answers in
 * one of three ways: directly on the dispatcher's thread, from a detached thread started by
 * run_task, or from a coroutine on the executor in the shared context. That context is set from
 * outside under a mutex and must be present before the update commands can work. Failures travel
 * as answers with a text, not as exceptions.
 */
#include "server/commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/common/tasks.hpp"
#include "platform/process.hpp"
#include "platform/updater/notifier.hpp"
#include "server/config_commands.hpp"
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

// The name is a view, so it must point at text that lasts as long as the table, such as the
// literals used there.
struct Command {
  std::string_view name;
  Handler handler;
};

std::mutex g_context_mutex;
std::optional<ServerCommandContext> g_context;

// Returns a copy, so the lock is not held while a command runs. The updates pointer inside is
// copied as a pointer: its target must outlive the tasks started with it.
std::optional<ServerCommandContext> command_context() {
  std::lock_guard lock(g_context_mutex);
  return g_context;
}

// Gives texts such as: command svc_control: argument action is missing, with both names in
// backquotes.
std::string arg_text(std::string_view command, std::string_view key, std::string_view what) {
  return "command `" + std::string(command) + "`: argument `" + std::string(key) + "` " + std::string(what);
}

// A success without a value of its own answers JSON null.
Answer outcome_answer(const Outcome& r, const json& value = nullptr) {
  return r ? Answer::value(value) : Answer::failure(r.error());
}

// Runs `work` off the dispatcher's thread and answers with its result.
void run_task(const Responder& respond, std::function<Answer()> work) {
  // One count shared by the commands that use run_task, not one per command.
  static std::atomic<int> running{0};
  // fetch_add returns the count before the addition. With a limit of 4, callers that get 0 to 3 go
  // on; the fifth gets 4, takes its addition back and is refused.
  if (running.fetch_add(1) >= kMaxCommandTasks) {
    running.fetch_sub(1);
    respond(Answer::failure("后台操作过多，请稍后重试"));
    return;
  }
  // The thread outlives this call, so it holds its own copy of the responder and not the
  // reference.
  std::thread([respond, work = std::move(work)] {
    Answer a = work();
    // The slot is freed before the answer goes out, so a page that sends its next command on
    // receiving the answer is not refused because of this one.
    running.fetch_sub(1);
    respond(std::move(a));
  }).detach();
}

// The install and uninstall commands: nothing to do when the state asked
// for already holds; otherwise the elevated role.
Answer elevated_change(bool want_installed, const char* already, const char* role, const char* done) {
  // Two layers: the outer result says whether the query worked, the inner optional whether the
  // service is installed. Wanting it installed when it is gives true == true, and the command ends
  // with the already text without asking for elevation.
  auto state = query_service_state();
  if (!state) return Answer::failure(state.error());
  if (state->has_value() == want_installed) return Answer::value(json(already));
  if (auto r = run_elevated(role); !r) return Answer::failure(r.error());
  return Answer::value(json(done));
}

// save_config's arguments: `sharedDirs` entries by the file's own rules.
std::expected<share_config::StoredConfig, std::string> config_from_args(const json& args) {
  // Both arguments are required, and the first fault found is the one reported.
  auto dirs = args.find("sharedDirs");
  if (dirs == args.end()) return std::unexpected(arg_text("save_config", "sharedDirs", "is missing"));
  if (!dirs->is_array()) return std::unexpected(arg_text("save_config", "sharedDirs", "must be an array"));
  auto keep = args.find("preventSleep");
  if (keep == args.end()) return std::unexpected(arg_text("save_config", "preventSleep", "is missing"));
  if (!keep->is_boolean()) return std::unexpected(arg_text("save_config", "preventSleep", "must be a boolean"));
  share_config::StoredConfig config;
  config.prevent_sleep = keep->get<bool>();
  for (const auto& d : *dirs) {
    // Each entry is turned back into JSON text because the parser takes text. One bad entry
    // rejects the whole list, so no partial configuration comes out.
    auto dir = share_config::parse_shared_dir(d.dump());
    if (!dir) return std::unexpected(arg_text("save_config", "sharedDirs", "holds a bad entry: " + dir.error().message()));
    config.shared_dirs.push_back(std::move(*dir));
  }
  return config;
}

// Nothing is saved unless the arguments passed in full.
void save_config_command(Shell&, const json& args, const Responder& respond) {
  auto config = config_from_args(args);
  if (!config) return respond(Answer::failure(config.error()));
  respond(outcome_answer(save_server_config(*config)));
}

template <class T>
Answer text_answer(const std::expected<T, std::string>& r) {
  return r ? Answer::value(json(*r)) : Answer::failure(r.error());
}

// Returns as soon as the dialog is requested; the answer comes when it closes. The responder is
// captured by copy for that reason. A cancel answers null, not a failure.
void pick_directory_command(Shell& shell, const json&, const Responder& respond) {
  shell.file_dialog({linkrill::platform::DialogKind::PickFolder, {}, {}}, [respond](std::optional<std::string> path) {
    respond(Answer::value(path ? json(*path) : json(nullptr)));
  });
}

void open_website_command(Shell&, const json&, const Responder& respond) {
  // Whether a browser opens is the desktop's affair.
  (void)linkrill::platform::open_in_browser(std::string(linkrill::platform::product_site_url()));
  respond(Answer::value(json(nullptr)));
}

// The update commands run on the window's runtime with its updater settings.
void check_update_command(Shell&, const json&, const Responder& respond) {
  auto ctx = command_context();
  if (!ctx) return respond(Answer::failure("更新功能不可用"));
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would live in body, which is gone once this handler returns.
  auto body = [](const ServerUpdates* updates, Responder respond) -> linkrill::Task<void> {
    auto found = co_await check_update(*updates);
    if (!found) co_return respond(Answer::failure(found.error()));
    // Two layers again: an error was handled above, and an empty optional answers null, so the
    // page can tell no update from a failed check.
    respond(Answer::value(*found ? updater::notes_json(**found) : nlohmann::ordered_json(nullptr)));
  };
  linkrill::spawn(ctx->executor, body(ctx->updates, respond));
}

void apply_update_command(Shell& shell, const json&, const Responder& respond) {
  auto ctx = command_context();
  if (!ctx) return respond(Answer::failure("更新功能不可用"));
  auto body = [](const ServerUpdates* updates, Shell* shell, Responder respond) -> linkrill::Task<void> {
    auto r = co_await apply_update(*updates, *shell);
    respond(r ? Answer::value(json(nullptr)) : Answer::failure(r.error()));
  };
  // The shell goes in as a pointer and must outlive the task, which may still be running when this
  // handler has returned.
  linkrill::spawn(ctx->executor, body(ctx->updates, &shell, respond));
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
  // These branches run on the dispatcher's thread, and that thread is held until the service calls
  // return.
  if (action == "start") return respond(outcome_answer(start_service()));
  if (action == "stop") {
    Outcome r = stop_service();
    // Waits only if the stop request succeeded. The page's answer then tells how the wait ended,
    // not merely that the stop was asked for.
    if (r) r = wait_service_stopped(kWindowStopBudget);
    return respond(outcome_answer(r));
  }
  if (action == "restart") {
    auto was_running = stop_for_maintenance(kWindowStopBudget);
    if (!was_running) return respond(Answer::failure(was_running.error()));
    // The last argument is evaluated first. If the service was not running, start_service runs
    // here and its outcome is passed on; if it was running, a default Outcome is passed and the
    // flag tells finish_maintenance so.
    return respond(outcome_answer(finish_maintenance(*was_running, *was_running ? Outcome{} : start_service())));
  }
  respond(Answer::failure("未知操作"));
}

// The answer has two shapes: without a from argument it is a plain array of lines, with one it is
// an object holding lines and next. A null from is accepted and means no position yet.
void svc_log_command(Shell&, const json& args, const Responder& respond) {
  auto dir = ensure_data_dir();
  auto from = args.find("from");
  if (from == args.end()) return respond(Answer::value(dir ? json(service_log_tail(*dir)) : json::array()));
  if (!from->is_null() && !from->is_string())
    return respond(Answer::failure(arg_text("svc_log", "from", "must be a string or null")));
  std::optional<std::string> position;
  if (from->is_string()) position = from->get<std::string>();
  // Without a data directory the page gets no lines and its own position back, or an empty text
  // for null, so polling can go on from the same place.
  LogPage page = dir ? service_log_since(*dir, position) : LogPage{{}, position.value_or("")};
  nlohmann::ordered_json out;
  out["lines"] = page.lines;
  out["next"] = page.next;
  respond(Answer::value(out));
}

// Built on first use and constant afterwards, so views of its names stay valid. Commands that ask
// for elevation or run the firewall check go through run_task, to keep the dispatcher's thread
// free.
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
      {"save_config", save_config_command},
      {"load_config",
       [](Shell&, const json&, const Responder& respond) { respond(Answer::value(load_config_json())); }},
      {"fingerprint",
       [](Shell&, const json&, const Responder& respond) { respond(text_answer(read_server_fingerprint())); }},
      {"regen_identity",
       [](Shell&, const json&, const Responder& respond) { respond(text_answer(regen_identity())); }},
      {"pick_directory", pick_directory_command},
      {"firewall_diagnostic",
       [](Shell&, const json&, const Responder& respond) {
         run_task(respond, [] {
           auto report = firewall_diagnostic();
           return report ? Answer::value(*report) : Answer::failure(report.error());
         });
       }},
      {"open_website", open_website_command},
      {"check_update", check_update_command},
      {"apply_update", apply_update_command},
  };
  return table;
}

}  // namespace

// Passing nullopt makes later update commands answer that updating is unavailable. Tasks already
// spawned keep the pointer they were given.
void set_server_command_context(std::optional<ServerCommandContext> context) {
  std::lock_guard lock(g_context_mutex);
  g_context = std::move(context);
}

std::span<const std::string_view> server_command_names() {
  // Derived from the table, so a new command shows up here by itself. The vector is static because
  // the returned span does not own it.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& c : commands()) n.push_back(c.name);
    return n;
  }();
  return names;
}

// True means that a handler took the call, even if it answers with a failure. On false nothing has
// been answered, which leaves the unknown-command reply to the shell. Names must match exactly,
// and args must not be null.
bool dispatch_server_command(Shell& shell, PageCall& call) {
  auto it = std::ranges::find(commands(), call.command, &Command::name);
  if (it == commands().end()) return false;
  it->handler(shell, *call.args, call.respond);
  return true;
}

}  // namespace corbel_gui
