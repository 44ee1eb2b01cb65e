/*
 * Queues blocking jobs and runs them on detached threads that share one State under one mutex.
 * submit() counts a job in and queues it; a thread in serve() moves it to the running list, calls
 * it unlocked and counts it out. A watcher thread marks late running jobs stuck, drops expired
 * waiting ones and tops up the threads. Run and drop callbacks are called with the mutex released,
 * so they may call back into the lane. The destructor closes the queue first and then waits until
 * the workers and the watcher are gone.
 */
#include "net/common/lane.hpp"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace linkrill {

// Threads hold a shared_ptr to this, so the mutex outlives the Lane while the last thread is still
// unlocking it. The helpers that touch the lists or tables expect the mutex to be held.
struct Lane::State : std::enable_shared_from_this<State> {
  struct Entry {
    Id id = 0;
    LaneJob job;
    Run run;
    Drop drop;
    std::stop_source stop;
    std::chrono::steady_clock::time_point deadline;
    bool stuck = false;
  };
  struct Count {
    std::size_t jobs = 0;
    std::size_t running = 0;
  };

  explicit State(LaneLimits l) : limits(std::move(l)) {}

  const LaneLimits limits;
  mutable std::mutex mutex;
  std::condition_variable work;   // idle threads
  std::condition_variable watch;  // the watcher of deadlines
  std::condition_variable ended;  // the lane's end waits for its threads
  std::list<Entry> waiting;       // in arrival order
  std::list<Entry> running;
  // Only keys with a job are kept, so the tables hold no more keys than jobs.
  std::map<std::string, Count, std::less<>> peers;
  std::map<std::string, Count, std::less<>> paths;
  // Holds a plain job count, as no limit on running threads applies to a peer and path together.
  std::map<std::pair<std::string, std::string>, std::size_t> peer_paths;
  std::size_t threads = 0;
  std::size_t stuck = 0;
  Id next_id = 1;
  bool watching = false;
  bool closing = false;

  // Cannot wrap below zero: a stuck job occupies a live thread, and serve() lowers `stuck` before
  // it lowers `threads`.
  std::size_t ready() const { return threads - stuck; }

  static std::size_t at(const std::map<std::string, Count, std::less<>>& m, std::string_view key, bool run) {
    auto it = m.find(key);
    if (it == m.end()) return 0;
    return run ? it->second.running : it->second.jobs;
  }

  // Counts waiting and running jobs alike. With the default limits, a peer with 8 jobs on one path
  // has its ninth refused with the path's text, even if the path has room for other peers.
  std::optional<std::string_view> refusal(const LaneJob& job) const {
    const LaneTexts& t = limits.texts;
    if (threads >= limits.max_threads && stuck >= threads) return t.jammed;
    if (waiting.size() + running.size() >= limits.jobs) return t.lane_full;
    if (at(peers, job.peer, false) >= limits.peer_jobs) return t.peer_full;
    if (job.path.empty()) return std::nullopt;
    if (at(paths, job.path, false) >= limits.path_jobs) return t.path_full;
    auto pp = peer_paths.find({job.peer, job.path});
    if (pp != peer_paths.end() && pp->second >= limits.peer_path_jobs) return t.path_full;
    return std::nullopt;
  }

  void count_in(const LaneJob& job) {
    ++peers[job.peer].jobs;
    if (job.path.empty()) return;
    ++paths[job.path].jobs;
    ++peer_paths[{job.peer, job.path}];
  }
  void count_out(const LaneJob& job) {
    auto p = peers.find(job.peer);
    if (--p->second.jobs == 0) peers.erase(p);
    if (job.path.empty()) return;
    auto q = paths.find(job.path);
    if (--q->second.jobs == 0) paths.erase(q);
    auto pp = peer_paths.find({job.peer, job.path});
    if (--pp->second == 0) peer_paths.erase(pp);
  }
  // The table entries must exist, so this runs after count_in() and, at the job's end, before
  // count_out(), which may erase them.
  void count_running(const LaneJob& job, bool start) {
    auto step = [start](std::size_t& n) { start ? ++n : --n; };
    step(peers.find(job.peer)->second.running);
    if (!job.path.empty()) step(paths.find(job.path)->second.running);
  }

  // The first waiting job whose peer and path have a thread to spare.
  std::list<Entry>::iterator next_job() {
    // A job whose share is used up is stepped over, not waited for: with peer_running 2 and two
    // jobs of one peer running, its third stays queued while another peer's later job starts.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (at(peers, it->job.peer, true) >= limits.peer_running) continue;
      if (!it->job.path.empty() && at(paths, it->job.path, true) >= limits.path_running) continue;
      return it;
    }
    return waiting.end();
  }

  // Keeps `threads` ready ones, as far as the hard cap allows.
  void staff() {
    while (ready() < limits.threads && threads < limits.max_threads) {
      try {
        // The new thread blocks on the mutex the caller holds, so it cannot run before `threads`
        // includes it.
        std::thread([self = shared_from_this()] { self->serve(); }).detach();
      } catch (const std::system_error&) {
        return;  // no thread to be had now: the ones there are carry on
      }
      ++threads;
    }
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      auto it = next_job();
      if (it != waiting.end()) {
        // Splicing moves the node without invalidating `it`, so the watcher and withdraw() can
        // still reach the entry while the job runs.
        running.splice(running.end(), waiting, it);
        count_running(it->job, true);
        // Both ends of the job leave the lock's reach: they hold the caller.
        Run run = std::move(it->run);
        Drop unused = std::move(it->drop);
        std::stop_token stop = it->stop.get_token();
        lock.unlock();
        run(std::move(stop));
        // Both callables are destroyed before relocking, so destructors of what they captured do
        // not run under the mutex.
        run = nullptr;
        unused = nullptr;
        lock.lock();
        // Read after relocking, since the watcher may have set it during the call. With 4 base
        // threads and one replacement, ready() becomes 5 once this one is no longer stuck, and the
        // thread ends.
        const bool was_stuck = it->stuck;
        if (was_stuck) --stuck;
        count_running(it->job, false);
        count_out(it->job);
        running.erase(it);
        // A share this job held may let a waiting one start.
        if (!waiting.empty()) work.notify_all();
        // A thread that another took the place of ends once its call returns.
        if (closing || (was_stuck && ready() > limits.threads)) break;
        continue;
      }
      if (closing) break;
      if (ready() > limits.threads) {
        // The condition asks for a job that may start, not just a non-empty queue; otherwise jobs
        // held back by their share would keep idle threads spinning.
        const bool woke = work.wait_for(lock, limits.idle_linger,
                                        [&] { return closing || next_job() != waiting.end(); });
        if (!woke && ready() > limits.threads) break;
        continue;
      }
      work.wait(lock, [&] { return closing || next_job() != waiting.end(); });
    }
    --threads;
    ended.notify_all();
  }

  // Marks the running jobs past their deadline stuck (and puts fresh threads
  // in their place), drops the waiting ones past theirs, and sleeps until
  // the next deadline.
  void watch_deadlines() {
    std::unique_lock lock(mutex);
    while (!closing) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      auto sooner = [&](std::chrono::steady_clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      for (Entry& e : running) {
        if (e.stuck) continue;
        // The deadline runs from submit(), so with 30 seconds a job that waited 29 has one second
        // left before it counts as stuck.
        if (e.deadline <= now) {
          e.stuck = true;
          ++stuck;
        } else {
          sooner(e.deadline);
        }
      }
      std::vector<Drop> late;
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (!it->job.expires) {
          ++it;
        } else if (it->deadline <= now) {
          late.push_back(std::move(it->drop));
          count_out(it->job);
          it = waiting.erase(it);
        } else {
          sooner(it->deadline);
          ++it;
        }
      }
      // Comes after the marking, which lowers ready(). The first pass also starts the base
      // threads, before any job arrives.
      staff();
      if (!late.empty()) {
        lock.unlock();
        for (Drop& d : late) d(Error(ErrorKind::TimedOut, std::string(limits.texts.expired)));
        late.clear();
        lock.lock();
        // Notifications sent while unlocked had no sleeper to wake, so the deadlines and `closing`
        // are looked at afresh before sleeping.
        continue;
      }
      if (next) {
        watch.wait_until(lock, *next);
      } else {
        watch.wait(lock);
      }
    }
    watching = false;
    ended.notify_all();
  }
};

Lane::Lane(LaneLimits limits) : state_(std::make_shared<State>(std::move(limits))) {
  std::lock_guard lock(state_->mutex);
  std::thread([s = state_] { s->watch_deadlines(); }).detach();
  state_->watching = true;
}

Lane::~Lane() {
  std::vector<Drop> dropped;
  std::unique_lock lock(state_->mutex);
  // Set before the drops are called, so a drop that submits again is refused instead of queueing
  // work nobody would run.
  state_->closing = true;
  for (State::Entry& e : state_->waiting) {
    dropped.push_back(std::move(e.drop));
    state_->count_out(e.job);
  }
  state_->waiting.clear();
  state_->work.notify_all();
  state_->watch.notify_all();
  lock.unlock();
  for (Drop& d : dropped) d(Error(ErrorKind::Cancelled, std::string(state_->limits.texts.closed)));
  lock.lock();
  // Running jobs are not asked to stop, so this lasts as long as the slowest of them, stuck ones
  // included.
  state_->ended.wait(lock, [this] { return state_->threads == 0 && !state_->watching; });
}

Result<Lane::Id> Lane::submit(const LaneJob& job, Run run, Drop drop) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closing) return fail(ErrorKind::Cancelled, std::string(s.limits.texts.closed));
  // An unchecked job skips the refusals but is still counted, so it uses up room for checked ones.
  if (job.checked) {
    if (auto why = s.refusal(job)) return fail(ErrorKind::WouldBlock, std::string(*why));
  }
  State::Entry e;
  const Id id = s.next_id++;
  e.id = id;
  e.job = job;
  e.run = std::move(run);
  e.drop = std::move(drop);
  e.deadline = std::chrono::steady_clock::now() + s.limits.deadline;
  s.count_in(e.job);
  s.waiting.push_back(std::move(e));
  s.staff();
  s.work.notify_one();
  // The watcher may be asleep with no deadline to wait for, so it has to look again.
  s.watch.notify_one();
  return id;
}

// An id whose job has already ended matches nothing and is ignored, so a late cancellation does no
// harm.
void Lane::withdraw(Id id) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
    if (it->id != id) continue;
    Drop drop = std::move(it->drop);
    s.count_out(it->job);
    s.waiting.erase(it);
    lock.unlock();
    drop(cancelled_error());
    return;
  }
  for (State::Entry& e : s.running) {
    // Stop callbacks registered by the job run inside this call with the mutex held, so they must
    // not call the lane.
    if (e.id == id) e.stop.request_stop();
  }
}

LaneStats Lane::stats() const {
  std::lock_guard lock(state_->mutex);
  // Taken under one lock so the numbers agree with each other; `running` includes the stuck jobs.
  return LaneStats{state_->threads, state_->stuck, state_->running.size(), state_->waiting.size()};
}

const LaneLimits& Lane::limits() const { return state_->limits; }

}  // namespace linkrill
