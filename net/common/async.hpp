// The asynchronous toolkit in one include: tasks (task.hpp), the runtime
// and the pool for blocking work (runtime.hpp), spawned tasks with abort
// and join (tasks.hpp), deadlines (timeout.hpp), channels (channels.hpp)
// and the synchronisation primitives (sync.hpp). A file that needs only a
// part includes that part.
#pragma once

#include "net/common/channels.hpp"
#include "net/common/runtime.hpp"
#include "net/common/sync.hpp"
#include "net/common/task.hpp"
#include "net/common/tasks.hpp"
#include "net/common/timeout.hpp"
