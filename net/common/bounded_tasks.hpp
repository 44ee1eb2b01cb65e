// The bounded task set: every place where what a peer sends can start tasks
// keeps them here, so that each such place counts its tasks by one rule.
//
// A task counts from the moment the set admits it until it has finished;
// finished tasks are let go when the next one asks for room. Each admission
// states the bound it needs: the limit on all tasks of the set and, for a set
// shared by peers, the share of one key (a peer). A closed set admits nothing
// more, and closing it (or destroying it) aborts every task it still holds.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"

namespace linkrill {

struct TaskBound {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::string_view full_text = "task limit reached";  // WouldBlock
  std::string_view closed_text = "task set closed";   // Cancelled
  // The key the task is counted under, and how many of its tasks may run.
  std::string_view key = {};
  std::size_t share = std::numeric_limits<std::size_t>::max();
  std::string_view share_text = "task share reached";  // WouldBlock
};

class BoundedTaskSet {
 public:
  explicit BoundedTaskSet(Executor ex) : ex_(std::move(ex)) {}
  BoundedTaskSet(const BoundedTaskSet&) = delete;
  BoundedTaskSet& operator=(const BoundedTaskSet&) = delete;
  ~BoundedTaskSet() { close(); }

  // Starts `task` when the bound leaves room for it.
  Result<TaskHandle<void>> spawn(const TaskBound& bound, Task<void> task);
  // Under the set's lock: when the bound leaves room, `start` runs and the
  // handle it gives is kept; its failure is returned as it is.
  Result<TaskHandle<void>> adopt(const TaskBound& bound, const std::function<Result<TaskHandle<void>>()>& start);

  // Tasks not yet finished: all of them, or those counted under `key`.
  std::size_t running() const;
  std::size_t running(std::string_view key) const;
  // The earliest admitted task counted under `key` that has not finished.
  std::optional<TaskHandle<void>> oldest(std::string_view key) const;

  void close();

 private:
  struct Entry {
    std::string key;
    TaskHandle<void> handle;
  };
  struct State {
    std::vector<Entry> tasks;
    bool closed = false;
  };
  Executor ex_;
  Locked<State> state_;
};

}  // namespace linkrill
