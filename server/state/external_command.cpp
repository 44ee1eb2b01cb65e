/*
 * Runs a tool to its end and turns the outcome into its output text or a single error. The program
 * is looked up, spawned, drained on both streams and only then waited for. Waiting first could
 * hang, since a tool blocked on a full pipe never exits.
 */
#include "server/state/external_command.hpp"

#include <filesystem>

#include "platform/process.hpp"
#include "server/state/text.hpp"

namespace corbel_gui {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::fail;
using linkrill::Result;
using linkrill::platform::Child;

namespace {

std::string trimmed(std::string text) { return std::string(trim_unicode_space(text)); }

}  // namespace

Result<std::string> run_hidden_command(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  // The system's own text, without the layers that spawning adds.
  auto start_failed = [&](const Error& error) {
    const Error* root = &error;
    while (root->cause() != nullptr) root = root->cause();
    // The kind comes from the outermost error, the text from the innermost.
    return fail(error.kind(), "执行 " + name + " 失败: " + root->text());
  };
  auto path = linkrill::platform::find_program(program);
  if (!path) return start_failed(path.error());
  auto child = Child::spawn({.program = *path, .args = args, .extra_env = {}});
  if (!child) return start_failed(child.error());

  std::string out, err;
  auto drained = linkrill::platform::drain_outputs(*child->take_stdout(), *child->take_stderr(), out, err,
                                                  kCommandOutputLimit);
  // Either reading failed or the limit was passed, so the tool may still be running: it is killed
  // before the wait, which then reaps it instead of blocking.
  if (!drained || !*drained) {
    (void)child->kill();
    (void)child->wait();
    if (!drained) return fail(drained.error().context(name + " 失败"));
    return fail(ErrorKind::InvalidData,
                name + " 失败: 输出超过 " + std::to_string(kCommandOutputLimit) + " 字节");
  }
  auto status = child->wait();
  if (!status) return fail(status.error().context(name + " 失败"));
  if (!status->success()) return fail(ErrorKind::Other, name + " 失败: " + trimmed(utf8_lossy(err)));
  return utf8_lossy(out);
}

}  // namespace corbel_gui
