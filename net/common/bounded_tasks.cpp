/*
 * Admits tasks into one locked list, checking in turn that the set is open, that the total is
 * under the limit and that the key is under its share. spawn passes through adopt, so both follow
 * the same rule, and the counting methods read the list under the same lock. close sets the flag
 * and takes the list in one locked step, so no task can be admitted in between and miss its abort.
 */
#include "net/common/bounded_tasks.hpp"

#include <algorithm>

namespace linkrill {

namespace {

template <class Tasks>
void let_go_finished(Tasks& tasks) {
  std::erase_if(tasks, [](const auto& e) { return e.handle.is_finished(); });
}

}  // namespace

Result<TaskHandle<void>> BoundedTaskSet::spawn(const TaskBound& bound, Task<void> task) {
  // The task is moved only when adopt calls this lambda, so a refused task is never started.
  return adopt(bound, [&]() -> Result<TaskHandle<void>> { return linkrill::spawn(ex_, std::move(task)); });
}

Result<TaskHandle<void>> BoundedTaskSet::adopt(const TaskBound& bound,
                                               const std::function<Result<TaskHandle<void>>()>& start) {
  return state_.with([&](State& s) -> Result<TaskHandle<void>> {
    if (s.closed) return fail(ErrorKind::Cancelled, std::string(bound.closed_text));
    // Must come before both counts, or finished tasks would still take up room.
    let_go_finished(s.tasks);
    if (s.tasks.size() >= bound.limit) return fail(ErrorKind::WouldBlock, std::string(bound.full_text));
    const auto mine = std::count_if(s.tasks.begin(), s.tasks.end(), [&](const Entry& e) { return e.key == bound.key; });
    if (static_cast<std::size_t>(mine) >= bound.share) return fail(ErrorKind::WouldBlock, std::string(bound.share_text));
    // Starting before push_back means a failed start leaves no entry.
    LR_TRY_ASSIGN(TaskHandle<void> handle, start());
    s.tasks.push_back(Entry{std::string(bound.key), handle});
    return handle;
  });
}

std::size_t BoundedTaskSet::running() const {
  return state_.with([](const State& s) {
    return static_cast<std::size_t>(
        std::count_if(s.tasks.begin(), s.tasks.end(), [](const Entry& e) { return !e.handle.is_finished(); }));
  });
}

std::size_t BoundedTaskSet::running(std::string_view key) const {
  return state_.with([&](const State& s) {
    return static_cast<std::size_t>(std::count_if(s.tasks.begin(), s.tasks.end(), [&](const Entry& e) {
      return e.key == key && !e.handle.is_finished();
    }));
  });
}

std::optional<TaskHandle<void>> BoundedTaskSet::oldest(std::string_view key) const {
  return state_.with([&](const State& s) -> std::optional<TaskHandle<void>> {
    // Entries are appended and erasing keeps their order, so the first match is the earliest.
    for (const auto& e : s.tasks)
      if (e.key == key && !e.handle.is_finished()) return e.handle;
    return std::nullopt;
  });
}

void BoundedTaskSet::close() {
  auto tasks = state_.with([](State& s) {
    s.closed = true;
    return std::move(s.tasks);
  });
  // Runs after the lock is released, on handles the set no longer holds.
  for (auto& e : tasks) e.handle.abort();
}

}  // namespace linkrill
