// The asynchronous toolkit in one include: tasks (task.hpp), the runtime
// and the pool for blocking work (runtime.hpp), spawned tasks with abort
// and join (tasks.hpp), deadlines (timeout.hpp), channels (channels.hpp)
// and the synchronisation primitives (sync.hpp). A file that needs only a
// part includes that part.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/common/channels.hpp"
#include "net/common/runtime.hpp"
#include "net/common/sync.hpp"
#include "net/common/task.hpp"
#include "net/common/tasks.hpp"
#include "net/common/timeout.hpp"
