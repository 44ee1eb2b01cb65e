// A wire between two namespaces of a lab with a delay and a loss rate, as a
// long, lossy path would have them: a tap device in each namespace, and
// every frame read from one written to the other after the delay, unless it
// is lost. The kernel here has no delaying queue discipline, so the wire is
// a program of its own.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: linkrill_lab_wire NS_A NAME_A NS_B NAME_B DELAY_MS LOSS_PERCENT\n"
    "                         [REORDER_PERCENT REORDER_MS]\n"
    "\n"
    "Makes the tap device NAME_A in the network namespace NS_A and NAME_B in\n"
    "NS_B and carries every frame between them after DELAY_MS milliseconds,\n"
    "dropping each one (either way) with the chance LOSS_PERCENT, and holding\n"
    "each one with the chance REORDER_PERCENT for REORDER_MS more, so that the\n"
    "frames behind it overtake it. Prints \"ready\" once both devices exist;\n"
    "runs until it is ended, and the devices go with it.\n";

using Clock = std::chrono::steady_clock;

// At most this many frames wait in either direction; more are dropped, as a
// full queue of a router would drop them.
constexpr std::size_t kMaxWaiting = 8192;
constexpr std::size_t kMaxFrame = 65536;

struct Frame {
  Clock::time_point due;
  std::vector<char> bytes;
};

int make_tap(const std::string& ns, const std::string& name) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "linkrill_lab_wire: cannot enter %s: %s\n", ns.c_str(), std::strerror(errno));
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "linkrill_lab_wire: cannot make %s in %s: %s\n", name.c_str(), ns.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  (void)::setns(home, CLONE_NEWNET);
  ::close(home);
  ::close(target);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoll(argv[5]));
  const double loss = std::atof(argv[6]) / 100.0;
  const double reorder = argc == 9 ? std::atof(argv[7]) / 100.0 : 0;
  const auto held = std::chrono::milliseconds(argc == 9 ? std::atoll(argv[8]) : 0);
  if (delay.count() < 0 || loss < 0 || loss >= 1 || reorder < 0 || reorder >= 1 || held.count() < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int fds[2] = {make_tap(argv[1], argv[2]), make_tap(argv[3], argv[4])};
  if (fds[0] < 0 || fds[1] < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);

  std::mt19937_64 random(std::random_device{}());
  std::bernoulli_distribution lost(loss);
  std::bernoulli_distribution late(reorder);
  // waiting[i]: frames read from fds[i], due to be written to the other.
  std::deque<Frame> waiting[2];
  std::vector<char> buf(kMaxFrame);
  for (;;) {
    const auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      auto& q = waiting[i];
      while (!q.empty() && q.front().due <= now) {
        // A frame the other side cannot take now is lost, as on a wire.
        (void)!::write(fds[1 - i], q.front().bytes.data(), q.front().bytes.size());
        q.pop_front();
      }
    }
    int timeout = -1;
    for (auto& q : waiting)
      if (!q.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::read(fds[i], buf.data(), buf.size());
        if (n <= 0) break;
        if (lost(random) || waiting[i].size() >= kMaxWaiting) continue;
        Frame f{Clock::now() + delay + (late(random) ? held : Clock::duration::zero()),
                std::vector<char>(buf.begin(), buf.begin() + n)};
        // In the order they are due: a held frame goes behind those that
        // overtake it.
        auto& q = waiting[i];
        auto at = std::upper_bound(q.begin(), q.end(), f.due, [](Clock::time_point due, const Frame& w) {
          return due < w.due;
        });
        q.insert(at, std::move(f));
      }
    }
  }
}
