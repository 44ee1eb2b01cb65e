/*
 * Turns a page call into a handler run by way of one static table, whose rows hold a command's
 * name, argument keys, threading choice and handler. The dispatcher finds the row, then takes the
 * arguments and runs the handler either on the calling thread or inside a task on the runtime.
 * Arguments are checked before a handler starts and reach it by position, so the key order of a
 * row and the indexes its handler uses must change together. Results travel back through the
 * call's responder, which tasks and dialog callbacks copy because they finish after the dispatcher
 * has returned. Tasks hold plain pointers to the application and the shell, so both must outlive
 * them.
 */
#include "manager/commands.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "manager/connect.hpp"
#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/diagnosis.hpp"
#include "manager/files.hpp"
#include "manager/transfers.hpp"
#include "manager/updates.hpp"

namespace ferrant_gui {

using linkrill::platform::Answer;
using linkrill::platform::DialogKind;
using linkrill::platform::DialogRequest;
using linkrill::platform::PageCall;
using linkrill::platform::Shell;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

enum class Kind { Text, U64, Bool };
// `absent` is returned before `kind` is looked at, so it belongs on `Bool` arguments only: on a
// `Text` one it would put a bool where `text()` expects a string.
struct Arg {
  std::string_view key;
  Kind kind;
  // The value of a boolean the page may leave out; unset: required.
  std::optional<bool> absent = std::nullopt;
};
using ArgValue = std::variant<std::string, uint64_t, bool>;

// One argument by key; a missing key or a value of another type is the
// shell's argument failure, naming the command and the key.
std::expected<ArgValue, std::string> extract(std::string_view command, const json& args, const Arg& arg) {
  // Ends in a space so that the reason can follow directly, as in "command `cancel_transfer`:
  // argument `id` is missing".
  auto prefix = "command `" + std::string(command) + "`: argument `" + std::string(arg.key) + "` ";
  auto it = args.find(arg.key);
  // The default covers a missing key only. An explicit null is found and then fails its type
  // check, so {"overwrite":null} is refused. Arguments that are not a JSON object also end here,
  // since `find` returns `end()` for them.
  if (it == args.end()) {
    if (arg.absent) return ArgValue(*arg.absent);
    return std::unexpected(prefix + "is missing");
  }
  switch (arg.kind) {
    case Kind::Text:
      if (it->is_string()) return ArgValue(it->get<std::string>());
      return std::unexpected(prefix + "must be a string");
    case Kind::Bool:
      if (it->is_boolean()) return ArgValue(it->get<bool>());
      return std::unexpected(prefix + "must be a boolean");
    case Kind::U64:
      // Only integer tokens: 1.5, 2^64 (read as a float), negatives and
      // strings are refused.
      if (it->is_number_unsigned()) return ArgValue(it->get<uint64_t>());
      // Covers values built in code from a signed integer, which the library stores as signed even
      // when they are not negative. The unsigned test has to come first: 18446744073709551615 read
      // as int64_t would come out as -1 and be refused.
      if (it->is_number_integer() && it->get<int64_t>() >= 0) return ArgValue(static_cast<uint64_t>(it->get<int64_t>()));
      return std::unexpected(prefix + "must be an unsigned 64-bit integer");
  }
  return std::unexpected(prefix + "has an unknown type");
}

// Values in the order of the command's `args`, defaults included. Asking for the wrong type throws
// std::bad_variant_access, and the index itself is not checked. `text` returns a reference into
// `v`, good only while this object lives.
struct Args {
  std::vector<ArgValue> v;
  const std::string& text(size_t i) const { return std::get<std::string>(v[i]); }
  uint64_t u64(size_t i) const { return std::get<uint64_t>(v[i]); }
  bool flag(size_t i) const { return std::get<bool>(v[i]); }
};

using Handler = std::function<void(App&, Shell&, const Args&, const linkrill::platform::Responder&)>;

// With `spawned` false the handler runs to its end inside `dispatch_command` and holds up the
// calling thread, so commands that wait belong in a task. The handler must see to it that the call
// gets answered; the dispatcher itself answers only for bad arguments.
struct Command {
  std::string_view name;
  std::vector<Arg> args;
  bool spawned;
  Handler handler;
};

// The call's arguments in table order; at the first bad one the call is
// answered with its failure and nothing else runs.
std::optional<Args> take_args(const Command& command, const PageCall& call);

// A failure's text is passed on as it is, while a value goes out as JSON.
void answer(const linkrill::platform::Responder& respond, const CommandResult& r) {
  respond(r ? Answer::value(*r) : Answer::failure(r.error()));
}

using ShellTaskBody = std::function<linkrill::Task<CommandResult>(App&, Shell&, const Args&)>;
using TaskBody = std::function<linkrill::Task<CommandResult>(App&, const Args&)>;

// A spawned command whose body is a task of its own: the page is answered
// when the body ends.
Handler shell_task_handler(ShellTaskBody body) {
  return [body](App& app, Shell& shell, const Args& a, const linkrill::platform::Responder& respond) {
    // This lambda captures nothing on purpose: a coroutine does not keep its closure alive, and
    // this one is gone when the handler returns. Parameters are copied into the coroutine's frame,
    // so the body, arguments and responder last until the task ends.
    auto run = [](ShellTaskBody body, App* app, Shell* shell, Args args,
                  linkrill::platform::Responder respond) -> linkrill::Task<void> {
      // `args` sits in this frame, so references the body took from it stay good across its waits.
      auto r = co_await body(*app, *shell, args);
      answer(respond, r);
    };
    // Returns without waiting, so the task that ran this handler may be over long before the page
    // is answered.
    linkrill::spawn(app.executor, run(body, &app, &shell, a, respond));
  };
}
Handler task_handler(TaskBody body) {
  // Drops the shell for bodies that don't need it; the task and the answer come from
  // `shell_task_handler`.
  return shell_task_handler([body](App& app, Shell&, const Args& a) { return body(app, a); });
}

// Dialogs answer when the user closes them; nothing waits for them here.
Handler dialog_handler(DialogKind kind) {
  return [kind](App&, Shell& shell, const Args& a, const linkrill::platform::Responder& respond) {
    DialogRequest request{kind, {}, {}};
    // Only the save command has an argument. The other two dialog rows take none, so reading index
    // 0 for them would run past an empty vector.
    if (kind == DialogKind::SaveFile) request.file_name = a.text(0);
    if (kind == DialogKind::OpenFile) request.filters = {{"所有文件", {"*"}}};
    // The callback keeps its own copy of `respond`, because the handler's reference ends before
    // the user closes the dialog. Closing it without a choice is a successful null, not a failure.
    shell.file_dialog(std::move(request), [respond](std::optional<std::string> path) {
      respond(Answer::value(path ? json(*path) : json(nullptr)));
    });
  };
}

const std::vector<Command>& commands() {
  using K = Kind;
  // Built once, on first use, and not changed afterwards. Tasks keep pointers to its rows and
  // `command_names` keeps views of its names, so the table must not be rebuilt or grown later.
  static const std::vector<Command> table = [] {
    std::vector<Command> t = {
        {"device_list", {}, false,
         [](App& app, Shell&, const Args&, const auto& respond) { answer(respond, device_list(app)); }},
        {"device_add", {{"fingerprint", K::Text}, {"note", K::Text}}, false,
         [](App& app, Shell&, const Args& a, const auto& respond) {
           answer(respond, device_add(app, a.text(0), a.text(1)));
         }},
        {"device_update_note", {{"id", K::U64}, {"note", K::Text}}, false,
         [](App& app, Shell&, const Args& a, const auto& respond) {
           answer(respond, device_update_note(app, a.u64(0), a.text(1)));
         }},
        {"device_remove", {{"id", K::U64}}, false,
         [](App& app, Shell&, const Args& a, const auto& respond) { answer(respond, device_remove(app, a.u64(0))); }},
        {"connect_device", {{"deviceId", K::U64}}, true,
         task_handler([](App& app, const Args& a) { return connect_device(app, a.u64(0)); })},
        {"client_disconnect", {}, true, task_handler([](App& app, const Args&) { return client_disconnect(app); })},
        {"connection_status", {}, false,
         [](App& app, Shell&, const Args&, const auto& respond) { respond(Answer::value(status_snapshot(app.state))); }},
        {"connection_metrics", {}, false,
         [](App& app, Shell&, const Args&, const auto& respond) { answer(respond, metrics_snapshot(app.state)); }},
        {"firewall_diagnostic", {}, true,
         task_handler([](App& app, const Args&) { return firewall_diagnostic(app); })},
        {"list", {{"path", K::Text}}, true,
         task_handler([](App& app, const Args& a) { return list_command(app, a.text(0)); })},
        {"mkdir", {{"path", K::Text}}, true,
         task_handler([](App& app, const Args& a) { return mkdir_command(app, a.text(0)); })},
        {"remove", {{"path", K::Text}, {"recursive", K::Bool}}, true,
         task_handler([](App& app, const Args& a) { return remove_command(app, a.text(0), a.flag(1)); })},
        {"move_entry", {{"from", K::Text}, {"to", K::Text}}, true,
         task_handler([](App& app, const Args& a) { return move_command(app, a.text(0), a.text(1)); })},
        {"copy_entry", {{"from", K::Text}, {"to", K::Text}}, true,
         task_handler([](App& app, const Args& a) { return copy_command(app, a.text(0), a.text(1)); })},
        {"upload", {{"local", K::Text}, {"remote", K::Text}}, true,
         shell_task_handler([](App& app, Shell& shell, const Args& a) {
           return upload_command(app, shell, a.text(0), a.text(1));
         })},
        {"upload_dir", {{"localDir", K::Text}, {"remoteDir", K::Text}}, true,
         [](App& app, Shell& shell, const Args& a, const auto& respond) {
           // The result is ready when the call returns, so no further task is needed; the row is
           // spawned, which keeps the work off the window's thread.
           answer(respond, upload_dir_command(app, shell, a.text(0), a.text(1)));
         }},
        // A single download replaces its target unless told not to (the
        // save dialog has asked); a folder download only when told to.
        {"download",
         {{"remote", K::Text}, {"savePath", K::Text}, {"expectedGeneration", K::U64}, {"overwrite", K::Bool, true}},
         true,
         shell_task_handler([](App& app, Shell& shell, const Args& a) {
           // Index 3 exists even when the page leaves out `overwrite`, because `extract` supplies
           // true for it; `download_dir` gets false the same way.
           return download_command(app, shell, a.text(0), a.text(1), a.u64(2), a.flag(3));
         })},
        {"download_dir",
         {{"remoteDir", K::Text}, {"saveDir", K::Text}, {"expectedGeneration", K::U64}, {"overwrite", K::Bool, false}},
         true,
         [](App& app, Shell& shell, const Args& a, const auto& respond) {
           answer(respond, download_dir_command(app, shell, a.text(0), a.text(1), a.u64(2), a.flag(3)));
         }},
        {"cancel_transfer", {{"id", K::U64}}, false,
         [](App& app, Shell&, const Args& a, const auto& respond) {
           respond(Answer::value(json(cancel_transfer(app.state, a.u64(0)))));
         }},
        {"pick_directory", {}, true, dialog_handler(DialogKind::PickFolder)},
        {"open_dialog", {}, true, dialog_handler(DialogKind::OpenFile)},
        {"save_dialog", {{"fileName", K::Text}}, true, dialog_handler(DialogKind::SaveFile)},
        {"open_website", {}, false,
         [](App& app, Shell&, const Args&, const auto& respond) {
           open_website(app);
           respond(Answer::value(json(nullptr)));
         }},
        {"check_update", {}, true,
         [](App& app, Shell&, const Args&, const auto& respond) {
           // Has its own coroutine because the outcome is not a `CommandResult`: a failure answers
           // with its text, a found release with its notes, and no release with null. Like the
           // others it captures nothing and takes what it needs as parameters.
           auto body = [](App* app, linkrill::platform::Responder respond) -> linkrill::Task<void> {
             auto found = co_await check_update(*app);
             if (!found) co_return respond(Answer::failure(found.error()));
             respond(Answer::value(*found ? updater::notes_json(**found) : ordered_json(nullptr)));
           };
           linkrill::spawn(app.executor, body(&app, respond));
         }},
        {"apply_update", {}, true,
         [](App& app, Shell& shell, const Args&, const auto& respond) {
           // The responder is handed over instead of a result being returned, so `apply_update`
           // itself decides when, and whether, to answer.
           linkrill::spawn(app.executor, apply_update(app, shell, respond));
         }},
    };
    return t;
  }();
  return table;
}

// Row order decides which mistake is reported: for `remove`, {"recursive":"yes"} fails on the
// missing `path` before `recursive` is looked at. Keys the row doesn't list are ignored.
std::optional<Args> take_args(const Command& command, const PageCall& call) {
  Args args;
  for (const auto& arg : command.args) {
    // Needs `call.args` to be set, which `dispatch_command` sees to for both paths.
    auto v = extract(command.name, *call.args, arg);
    if (!v) {
      call.respond(Answer::failure(v.error()));
      return std::nullopt;
    }
    args.v.push_back(std::move(*v));
  }
  return args;
}

// Runs a spawned command on the runtime: its arguments are taken there, and
// the call is answered when the handler ends.
void spawn_async_command(App& app, Shell& shell, const Command& command, PageCall call) {
  // The call is moved into the coroutine's frame, keeping its arguments and responder alive until
  // the task runs. `command` can be a bare pointer because it points into the static table.
  auto body = [](App* app, Shell* shell, const Command* command, PageCall call) -> linkrill::Task<void> {
    if (auto args = take_args(*command, call)) command->handler(*app, *shell, *args, call.respond);
    co_return;
  };
  linkrill::spawn(app.executor, body(&app, &shell, &command, std::move(call)));
}

}  // namespace

// Names come in table order. The span refers to a static vector, so callers may keep it.
std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& c : commands()) n.push_back(c.name);
    return n;
  }();
  return names;
}

// A false return leaves `call` untouched, so the caller can still handle it. True means the
// command was recognised, not that it succeeded: bad arguments also return true and are reported
// through the responder.
bool dispatch_command(App& app, Shell& shell, PageCall& call) {
  const Command* found = nullptr;
  for (const auto& c : commands()) {
    if (c.name == call.command) {
      found = &c;
      break;
    }
  }
  if (!found) return false;
  // A call without arguments is treated as {}: commands that take none still run, and the others
  // report their first required key as missing. This has to happen before either path reads
  // `*call.args`.
  if (!call.args) call.args = std::make_shared<const json>(json::object());
  if (found->spawned) {
    // `call` is moved from here, so the caller must not use its responder or arguments after a
    // true return.
    spawn_async_command(app, shell, *found, std::move(call));
    return true;
  }
  if (auto args = take_args(*found, call)) found->handler(app, shell, *args, call.respond);
  return true;
}

linkrill::platform::Dispatcher make_dispatcher(App& app) {
  return [&app](Shell& shell, PageCall& call) { return dispatch_command(app, shell, call); };
}

}  // namespace ferrant_gui
