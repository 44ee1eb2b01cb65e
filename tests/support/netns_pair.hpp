// Two network namespaces of a test's own joined by a veth pair, with an
// IPv4 and an IPv6 address on each end: a real link whose size a test can
// change (the link's MTU, or nftables dropping datagrams over a length)
// or make lose its short packets or packets at random, under sockets made inside. Needs root; everything goes with the object.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace linkrill::testing {

class NetnsPair {
 public:
  // The two ends: namespace, veth device and addresses.
  struct End {
    std::string ns, dev, v4, v6;
  };

  // A pair whose link carries `mtu`-byte frames; nothing (and `why` says
  // so) when not root or when the system refuses.
  static std::unique_ptr<NetnsPair> make(const std::string& tag, int mtu, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root: creates network namespaces";
      return nullptr;
    }
    static int counter = 0;
    const std::string id = tag + std::to_string(::getpid() % 100000) + static_cast<char>('a' + counter++ % 26);
    auto p = std::unique_ptr<NetnsPair>(new NetnsPair);
    p->a_ = End{id + "a", "va" + id, "10.77.0.1", "fd77::1"};
    p->b_ = End{id + "b", "vb" + id, "10.77.0.2", "fd77::2"};
    p->made_ = true;
    const auto& a = p->a_;
    const auto& b = p->b_;
    const std::string m = std::to_string(mtu);
    const std::string steps[] = {
        "ip netns add " + a.ns,
        "ip netns add " + b.ns,
        "ip link add " + a.dev + " netns " + a.ns + " mtu " + m + " type veth peer name " + b.dev + " netns " + b.ns +
            " mtu " + m,
        "ip -n " + a.ns + " addr add " + a.v4 + "/24 dev " + a.dev,
        "ip -n " + b.ns + " addr add " + b.v4 + "/24 dev " + b.dev,
        "ip -n " + a.ns + " addr add " + a.v6 + "/64 dev " + a.dev + " nodad",
        "ip -n " + b.ns + " addr add " + b.v6 + "/64 dev " + b.dev + " nodad",
        "ip -n " + a.ns + " link set " + a.dev + " up",
        "ip -n " + b.ns + " link set " + b.dev + " up",
        "ip -n " + a.ns + " link set lo up",
        "ip -n " + b.ns + " link set lo up",
    };
    for (const auto& step : steps) {
      if (!sh(step, why)) return nullptr;
    }
    return p;
  }

  ~NetnsPair() {
    if (!made_) return;
    std::string ignored;
    (void)sh("ip netns delete " + a_.ns, ignored);
    (void)sh("ip netns delete " + b_.ns, ignored);
  }

  const End& a() const { return a_; }
  const End& b() const { return b_; }

  // Sets the link's MTU on both ends: a datagram larger than it is refused
  // by the sender's own link (EMSGSIZE).
  bool set_mtu(int mtu, std::string& why) {
    const std::string m = std::to_string(mtu);
    return sh("ip -n " + a_.ns + " link set " + a_.dev + " mtu " + m, why) &&
           sh("ip -n " + b_.ns + " link set " + b_.dev + " mtu " + m, why);
  }

  // Drops, without a word, every IP packet longer than `bytes` that either
  // end receives, as a tunnel or router along a path might. A segmented
  // send is split before it leaves, so that the rule sees each datagram.
  bool drop_longer_than(int bytes, std::string& why) {
    return on_both_ends("sizecut", "meta length gt " + std::to_string(bytes) + " drop", why);
  }

  // Drops, and counts, `percent` % of the IP packets either end receives,
  // at random, as a bad link loses them, each datagram on its own.
  bool lose_at_random(int percent, std::string& why) {
    return on_both_ends("randloss", "numgen random mod 100 lt " + std::to_string(percent) + " counter drop", why);
  }
  // The packets lose_at_random has dropped at `end` so far.
  std::uint64_t lost_at_random(const End& end) { return counted(end, "randloss"); }

  // Drops, and counts, every IP packet shorter than `bytes` that `end`
  // receives: the small ones alone (acknowledgements, control frames) lost,
  // as a bad link loses them too. Undone by keep_short.
  bool drop_shorter_than(const End& end, int bytes, std::string& why) {
    const std::string nft = "ip netns exec " + end.ns + " nft ";
    return sh(nft + "add table inet shortcut", why) &&
           sh(nft + "'add chain inet shortcut in { type filter hook prerouting priority 0; }'", why) &&
           sh(nft + "add rule inet shortcut in meta length lt " + std::to_string(bytes) + " counter drop", why);
  }
  bool keep_short(const End& end, std::string& why) {
    return sh("ip netns exec " + end.ns + " nft delete table inet shortcut", why);
  }
  // The packets drop_shorter_than has dropped at `end` so far.
  std::uint64_t short_dropped(const End& end) { return counted(end, "shortcut"); }

  // Runs `fn` on a thread inside `end`'s namespace and returns its result:
  // sockets made there stay in that namespace.
  template <class F>
  static auto inside(const End& end, F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + end.ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) out.emplace(fn());
      if (fd >= 0) ::close(fd);
    });
    t.join();
    if (!out) return decltype(fn()){};
    return std::move(*out);
  }

 private:
  NetnsPair() = default;

  // Adds `rule` to the incoming chain of a table of its own at both ends,
  // with segmented sends split before they leave, so that the rule sees
  // each datagram.
  bool on_both_ends(const std::string& table, const std::string& rule, std::string& why) {
    for (const auto* e : {&a_, &b_}) {
      const std::string nft = "ip netns exec " + e->ns + " nft ";
      if (!sh("ip -n " + e->ns + " link set " + e->dev + " gso_max_segs 1", why) ||
          !sh(nft + "add table inet " + table, why) ||
          !sh(nft + "'add chain inet " + table + " in { type filter hook prerouting priority 0; }'", why) ||
          !sh(nft + "add rule inet " + table + " in " + rule, why))
        return false;
    }
    return true;
  }

  // The packet count of the one counter in `table`'s chain at `end`.
  static std::uint64_t counted(const End& end, const std::string& table) {
    std::string out, why;
    if (!sh("ip netns exec " + end.ns + " nft list chain inet " + table + " in", why, &out)) return 0;
    const auto at = out.find("counter packets ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 16, nullptr, 10);
  }

  static bool sh(const std::string& cmd, std::string& why, std::string* output = nullptr) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) {
      why = cmd + ": cannot run";
      return false;
    }
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    if (::pclose(f) != 0) {
      why = cmd + ": " + out;
      return false;
    }
    if (output) *output = std::move(out);
    return true;
  }

  End a_, b_;
  bool made_ = false;
};

}  // namespace linkrill::testing
