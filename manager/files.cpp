/*
 * Turns each file command of the page into a remote call and its outcome into JSON. A command
 * takes the call timings from the app and gives run_with_failover a lambda that makes the request
 * on whichever session it is handed. An error becomes its message; a listing goes on to
 * listing_json, and the other four commands finish in answer_null.
 */
#include "manager/files.hpp"

#include "manager/connection.hpp"
#include "net/client/calls.hpp"
#include "net/common/runtime.hpp"
#include "net/proto/frame.hpp"

namespace ferrant_gui {

namespace {

using linkrill::Result;
using linkrill::Task;
using linkrill::client::Session;

// Listings of more entries than this get their columns on the blocking pool.
constexpr std::size_t kInlineListing = 1024;

// A changing command: null on success, the full failure text otherwise.
Task<CommandResult> answer_null(Task<Result<void>> done) {
  auto r = co_await std::move(done);
  if (!r) co_return std::unexpected(r.error().message());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

// Position i means the same entry in all four columns, so each pass of the loop must append to
// every one: a folder "a" followed by a file "b" gives names ["a","b"] and kinds "DF".
nlohmann::ordered_json listing_json(const std::vector<linkrill::proto::EntryMeta>& entries) {
  using nlohmann::ordered_json;
  ordered_json names = ordered_json::array();
  ordered_json sizes = ordered_json::array();
  ordered_json times = ordered_json::array();
  std::string kinds;
  // The JSON type has no reserve of its own, so get_ref reaches the vector inside. It throws
  // unless the value already is an array, which is why the columns start as array() and not as
  // null.
  names.get_ref<ordered_json::array_t&>().reserve(entries.size());
  sizes.get_ref<ordered_json::array_t&>().reserve(entries.size());
  times.get_ref<ordered_json::array_t&>().reserve(entries.size());
  kinds.reserve(entries.size());
  for (const auto& e : entries) {
    names.push_back(e.name);
    kinds.push_back(e.kind == linkrill::proto::EntryKind::Dir ? 'D' : 'F');
    sizes.push_back(e.size);
    // The page takes a signed count.
    times.push_back(static_cast<int64_t>(e.modified_ms));
  }
  ordered_json out = ordered_json::object();
  out["names"] = std::move(names);
  out["kinds"] = std::move(kinds);
  out["sizes"] = std::move(sizes);
  out["modified_ms"] = std::move(times);
  return out;
}

Task<CommandResult> list_command(App& app, std::string path) {
  auto calls = connect_timing(app).calls;
  // The path is passed on without a move, so it is still whole if the lambda is called again with
  // another session.
  auto listed = co_await run_with_failover(app.state, [&](Session s) {
    return linkrill::client::list_dir_rpc(std::move(s), path, calls);
  });
  if (!listed) co_return std::unexpected(listed.error().message());
  // The columns of a large folder take milliseconds to build: not on the
  // runtime's threads, which carry every other call.
  if (listed->size() <= kInlineListing) co_return listing_json(*listed);
  // Reached from 1025 entries on. The closure borrows the listing instead of copying it; `listed`
  // stays in this coroutine's frame until the await is over.
  const std::vector<linkrill::proto::EntryMeta>& entries = *listed;
  auto columns = [&entries] { return listing_json(entries); };
  co_return co_await linkrill::run_on_pool<nlohmann::ordered_json>(linkrill::proto::codec_pool(), columns);
}

Task<CommandResult> mkdir_command(App& app, std::string path) {
  auto calls = connect_timing(app).calls;
  // The lambda refers to path and calls in this frame, so the task has to be awaited before the
  // command returns, as answer_null does.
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

// Only the two paths go into the call, no file contents.
Task<CommandResult> copy_command(App& app, std::string from, std::string to) {
  auto calls = connect_timing(app).calls;
  auto run = run_with_failover(app.state, [&](Session s) {
    return linkrill::client::copy_rpc(std::move(s), from, to, calls);
  });
  co_return co_await answer_null(std::move(run));
}

}  // namespace ferrant_gui
