// A scripted service for the manager's tests and benchmark. The first
// argument picks how it behaves:
//   clean         reports RUNNING, stops on STOP with STOP_PENDING then STOPPED
//   crash         reports RUNNING, then ends without reporting STOPPED
//   stop-pending  reports RUNNING, answers STOP with STOP_PENDING and stays there
//   start-pending stays START_PENDING until STOP, then reports STOPPED
//   gated         as clean, but stays START_PENDING until the file named by
//                 its fourth argument with ".run" appended exists
//   silent        never contacts the manager
//   no-stop       reports RUNNING without accepting STOP
//   orphan-status reports RUNNING, then ends; a forked copy of it reports
//                 STOP_PENDING once it has gone, then ends too
//   public-socket claims the service over the manager's public socket, not
//                 the socket it was handed, and ends when refused
//   probe NAME OP a client: runs OP (query, interrogate, start, stop, create,
//                 delete) on NAME and prints the resulting code
//   slow-control  as clean, but its handler takes 200 ms over INTERROGATE
//   hog N MS      a client: opens N manager connections, prints how many the
//                 manager took, waits MS, prints how many it has closed since,
//                 and waits to be killed
//   flood NAME N  a client: interrogates NAME on N connections at once, over
//                 and over; prints "ok" at its first answer that succeeded and
//                 "refused" at its first refusal (1061), and once SIGTERM
//                 comes "ok=A refused=B other=C"
// A third argument names a file that gets a line "start" at each start and
// "stopped" once the service has reported STOPPED.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/wire.hpp"

namespace sm = linkrill::service_manager;

namespace {

std::string g_mode;
std::string g_gate;
std::string g_log;
sm::StatusHandle g_handle;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;

void report(sm::ServiceState state, uint32_t accepted, uint32_t check_point = 0, uint32_t wait_hint = 0) {
  sm::ServiceStatus s;
  s.state = state;
  s.controls_accepted = accepted;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  (void)sm::set_service_status(g_handle, s);
}

void service_main(std::vector<std::string> args) {
  auto h = sm::register_service_ctrl_handler(args.at(0), [](uint32_t c) -> uint32_t {
    if (!sm::is_known_control(c)) return sm::code::kCallNotImplemented;
    if (c == sm::control::kInterrogate && g_mode == "slow-control")
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c == sm::control::kStop || c == sm::control::kShutdown) {
      std::lock_guard lock(g_mutex);
      g_stop = true;
      g_cv.notify_all();
    }
    return 0;
  });
  if (!h) std::exit(3);
  g_handle = *h;
  uint32_t accepted = g_mode == "no-stop" ? 0 : sm::kAcceptStop | sm::kAcceptShutdown;
  report(sm::ServiceState::StartPending, accepted, 1, 3000);
  if (g_mode == "gated") {
    while (::access((g_gate + ".run").c_str(), F_OK) != 0) ::usleep(2000);
  }
  if (g_mode != "start-pending") report(sm::ServiceState::Running, accepted);
  if (g_mode == "orphan-status") {
    if (::fork() == 0) {
      // The copy shares the manager's socket but not the process.
      ::usleep(300000);
      report(sm::ServiceState::StopPending, accepted, 1, 5000);
      ::usleep(100000);
      std::_Exit(0);
    }
    std::_Exit(7);
  }
  if (g_mode == "crash") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::_Exit(7);
  }
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [] { return g_stop; });
  lock.unlock();
  report(sm::ServiceState::StopPending, accepted, 1, 5000);
  if (g_mode == "stop-pending") {
    for (;;) ::pause();
  }
  report(sm::ServiceState::Stopped, accepted);
  if (FILE* f = g_log.empty() ? nullptr : std::fopen(g_log.c_str(), "a")) {
    std::fputs("stopped\n", f);
    std::fclose(f);
  }
}

}  // namespace

int probe(const std::string& name, const std::string& op) {
  auto code = [](auto r) { return r ? 0u : r.error().code; };
  if (op == "create") {
    std::printf("%u\n", code(sm::ScManager::connect(sm::access::kManagerCreateService)));
    return 0;
  }
  auto scm = sm::ScManager::connect();
  if (!scm) {
    std::printf("%u\n", scm.error().code);
    return 0;
  }
  uint32_t rights = op == "query" ? sm::access::kQueryStatus
                    : op == "interrogate" ? sm::access::kInterrogate
                    : op == "start" ? sm::access::kStart
                    : op == "stop" ? sm::access::kStop
                                   : sm::access::kDelete;
  auto h = scm->open_service(name, rights);
  if (!h) {
    std::printf("%u\n", h.error().code);
    return 0;
  }
  uint32_t c = op == "query" ? code(h->query_status())
               : op == "interrogate" ? code(h->control(sm::control::kInterrogate))
               : op == "start" ? code(h->start())
               : op == "stop" ? code(h->control(sm::control::kStop))
                              : code(h->delete_service());
  std::printf("%u\n", c);
  return 0;
}

int hog(int n, int pause_ms) {
  std::vector<int> taken;
  for (int i = 0; i < n; ++i) {
    auto fd = sm::wire::connect_socket();
    if (!fd) continue;
    auto sent = sm::wire::send_frame(*fd, sm::wire::json{{"op", sm::wire::kOpConnect}, {"rights", 1}});
    auto got = sent ? sm::wire::recv_frame(*fd, std::chrono::seconds(5)) : sm::ScResult<sm::wire::json>();
    if (sent && got && got->value("error", 1u) == 0) taken.push_back(*fd);
    else ::close(*fd);
  }
  std::printf("%zu\n", taken.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  int closed = 0;
  for (int fd : taken) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  std::printf("%d\n", closed);
  std::fflush(stdout);
  for (;;) ::pause();
}

int flood(const std::string& name, int n) {
  // Ended by SIGTERM, taken here rather than by any thread.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::atomic<bool> done{false};
  std::once_flag first_ok, first_refusal;
  auto say = [](const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      auto scm = sm::ScManager::connect();
      if (!scm) {
        ++other;
        return;
      }
      auto h = scm->open_service(name, sm::access::kInterrogate);
      if (!h) {
        ++other;
        return;
      }
      while (!done) {
        auto r = h->control(sm::control::kInterrogate);
        if (r) {
          ++ok;
          std::call_once(first_ok, say, "ok");
        } else if (r.error().code == sm::code::kServiceCannotAcceptControl) {
          ++refused;
          std::call_once(first_refusal, say, "refused");
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
          ++other;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  int signal = 0;
  sigwait(&term, &signal);
  done = true;
  for (auto& t : threads) t.join();
  std::printf("ok=%d refused=%d other=%d\n", ok.load(), refused.load(), other.load());
  return 0;
}

int claim_over_public_socket(const std::string& name) {
  auto fd = sm::wire::connect_socket();
  if (!fd) return 1;
  (void)sm::wire::send_frame(*fd, sm::wire::json{{"op", sm::wire::kOpDispatch}, {"name", name}});
  auto got = sm::wire::recv_frame(*fd, std::chrono::seconds(5));
  if (!got || got->value("error", 1u) != 0) return 1;
  // Taken: stay, as a service would.
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[1];
  if (g_mode == "probe") return argc == 4 ? probe(argv[2], argv[3]) : 2;
  if (g_mode == "hog") return argc == 4 ? hog(std::atoi(argv[2]), std::atoi(argv[3])) : 2;
  if (g_mode == "public-socket") return claim_over_public_socket(argv[2]);
  if (g_mode == "flood") return argc == 4 ? flood(argv[2], std::atoi(argv[3])) : 2;
  if (argc >= 5) g_gate = argv[4];
  if (argc >= 4) {
    g_log = argv[3];
    if (FILE* f = std::fopen(argv[3], "a")) {
      std::fputs("start\n", f);
      std::fclose(f);
    }
  }
  if (g_mode == "silent") {
    for (;;) ::pause();
  }
  auto r = sm::start_service_ctrl_dispatcher(argv[2], service_main);
  if (!r) {
    std::fprintf(stderr, "dispatcher: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
