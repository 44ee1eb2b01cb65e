#include "manager/files.hpp"

#include "manager/connection.hpp"
#include "net/client/calls.hpp"

namespace ferrant_gui {

namespace {

using linkrill::Result;
using linkrill::Task;
using linkrill::client::Session;

// A changing command: null on success, the full failure text otherwise.
Task<CommandResult> answer_null(Task<Result<void>> done) {
  auto r = co_await std::move(done);
  if (!r) co_return std::unexpected(r.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json entries_json(const std::vector<linkrill::proto::EntryMeta>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["kind"] = e.kind == linkrill::proto::EntryKind::Dir ? "Dir" : "File";
    j["size"] = e.size;
    // The page takes a signed count.
    j["modified_ms"] = static_cast<int64_t>(e.modified_ms);
    out.push_back(std::move(j));
  }
  return out;
}

Task<CommandResult> list_command(App& app, std::string path) {
  auto calls = connect_timing(app).calls;
  auto listed = co_await run_with_failover(app.state, [&](Session s) {
    return linkrill::client::list_dir_rpc(std::move(s), path, calls);
  });
  if (!listed) co_return std::unexpected(listed.error().message());
  co_return entries_json(*listed);
}

Task<CommandResult> mkdir_command(App& app, std::string path) {
  auto calls = connect_timing(app).calls;
  auto run = run_with_failover(app.state, [&](Session s) {
    return linkrill::client::mkdir_rpc(std::move(s), path, calls);
  });
  co_return co_await answer_null(std::move(run));
}

Task<CommandResult> remove_command(App& app, std::string path, bool recursive) {
  auto calls = connect_timing(app).calls;
  auto run = run_with_failover(app.state, [&](Session s) {
    return linkrill::client::remove_rpc(std::move(s), path, recursive, calls);
  });
  co_return co_await answer_null(std::move(run));
}

Task<CommandResult> move_command(App& app, std::string from, std::string to) {
  auto calls = connect_timing(app).calls;
  auto run = run_with_failover(app.state, [&](Session s) {
    return linkrill::client::move_rpc(std::move(s), from, to, calls);
  });
  co_return co_await answer_null(std::move(run));
}

Task<CommandResult> copy_command(App& app, std::string from, std::string to) {
  auto calls = connect_timing(app).calls;
  auto run = run_with_failover(app.state, [&](Session s) {
    return linkrill::client::copy_rpc(std::move(s), from, to, calls);
  });
  co_return co_await answer_null(std::move(run));
}

}  // namespace ferrant_gui
