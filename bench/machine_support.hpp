// What the file-moving benchmarks tell of the machine: CPU time spent by
// this process (both of our ends run in it) and by its waited-for children
// (the ssh tools), the load, and pinning the run to a number of cores.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace linkrill::bench {

inline double seconds_of(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}
// Every thread of this process.
inline double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime, u.ru_stime);
}
// The waited-for children of this process (a tool and the ssh it runs).
inline double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime, u.ru_stime);
}

inline double load_now() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

inline int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// Keeps this process to the first `n` of the cores it may use. Called
// before any thread or child starts: both inherit the set, so our two ends,
// the run's sshd with its sessions and every tool share the same cores.
inline bool pin_to_cores(int n, std::string& why) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&allowed);
  CPU_ZERO(&chosen);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return why = std::strerror(errno), false;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &chosen);
      ++taken;
    }
  if (n < 1 || taken < n) return why = "only " + std::to_string(CPU_COUNT(&allowed)) + " cores to be had", false;
  if (::sched_setaffinity(0, sizeof(chosen), &chosen) != 0) return why = std::strerror(errno), false;
  return true;
}

// The lines both benchmarks end their figures with: the cores, the load at
// the start and now, and a warning when the load exceeded the cores (wall
// times then follow the load, not the code).
inline void print_machine(double load_start) {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const double load_end = load_now();
  std::printf("cores: %ld\naffinity_cores: %d\n", cores, affinity_cores());
  std::printf("load_start: %.2f\nload_end: %.2f\n", load_start, load_end);
  if (std::max(load_start, load_end) > static_cast<double>(cores))
    std::printf("warning: the load exceeded the %ld cores; rates and vs_scp follow the load, CPU figures do not\n",
                cores);
}

}  // namespace linkrill::bench
