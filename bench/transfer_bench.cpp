// One file (2 GiB by default) in a tmpfs folder, moved on loopback in one
// run: our download and upload against the real request server (file
// server on the node's demultiplexed socket, client on the transport's own
// socket, each on a runtime of its own, as the programs run them), then
// scp, sftp and rsync both ways over an sshd started for the run (loopback
// port, throwaway host and user keys and configuration), and a plain TCP
// copy. Prints each one's MB/s, the CPU seconds per GB that both ends of
// ours and of scp spent, the machine's load at the start and the end (with
// a warning when it exceeds the cores: the ratio of wall times then follows
// the load, not the code), then download_vs_scp, upload_vs_scp and last the
// smaller of the two. --cores N keeps the whole run (both of our ends, the
// sshd and the tools) to N cores, where CPU per byte sets the speed.
//
//   bench_transfer [--size-mib N] [--dir PATH] [--ours-only 1] [--cores N]
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "bench/machine_support.hpp"
#include "bench/ssh_support.hpp"
#include "bench/transfer_support.hpp"
#include "net/client/download.hpp"
#include "net/client/upload.hpp"
#include "net/server/context.hpp"
#include "net/server/serve.hpp"

extern char** environ;

using namespace linkrill;
using namespace linkrill::bench;
namespace fs = std::filesystem;

namespace {

// Where the time of one of our transfers went: until the first progress
// report (stat, version, part file or local hash), until the last byte was
// reported, and the rest (whole-file check, version call, rename).
struct Phases {
  Steady::time_point start, first, last;
  std::mutex mu;
  void begin() { start = first = last = Steady::now(); }
  client::ProgressFn progress() {
    return [this](std::uint64_t done, std::uint64_t total) {
      const auto now = Steady::now();
      std::lock_guard g(mu);
      if (first == start) first = now;
      if (done == total && last == start) last = now;
    };
  }
};

// Our side of the comparison: the client library's own resumable transfers,
// whole-file version check included.
Task<Result<void>> our_download(client::Session session, std::string remote, std::string local, Phases* phases) {
  LR_CO_TRY_ASSIGN(auto tc, client::build_transfer_client(std::move(session), std::nullopt));
  auto r = co_await client::download_file(tc, remote, local, phases->progress());
  LR_CO_TRY(r);
  co_return Result<void>{};
}

Task<Result<void>> our_upload(client::Session session, std::string local, std::string remote, Phases* phases) {
  LR_CO_TRY_ASSIGN(auto tc, client::build_transfer_client(std::move(session), std::nullopt));
  auto r = co_await client::upload_file(tc, local, remote, phases->progress());
  LR_CO_TRY(r);
  co_return Result<void>{};
}

void print_phases(const char* what, const Phases& p, Steady::time_point end) {
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("ours_%s_setup_s: %.3f\n", what, secs(p.start, p.first));
  std::printf("ours_%s_data_s: %.3f\n", what, secs(p.first, p.last));
  std::printf("ours_%s_finish_s: %.3f\n", what, secs(p.last, end));
}

void expect_size(const std::string& path, std::uint64_t size) {
  if (!fs::exists(path) || fs::file_size(path) != size) die(path + " has the wrong size");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 2048;
  bool ours_only = false;  // for quick comparisons of our own changes
  int cores = 0;           // all that may be used
  std::string dir = "/dev/shm/linkrill-bench-transfer-" + std::to_string(::getpid());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--ours-only") == 0) ours_only = std::strcmp(argv[i + 1], "0") != 0;
    else if (std::strcmp(argv[i], "--cores") == 0) cores = std::atoi(argv[i + 1]);
  }
  if (std::string why; cores > 0 && !pin_to_cores(cores, why)) die("--cores " + std::to_string(cores) + ": " + why);
  const std::uint64_t size = size_mib << 20;
  const double load_start = load_now();
  fs::remove_all(dir);
  const std::string share = dir + "/share", local = dir + "/local";
  fs::create_directories(share);
  fs::create_directories(local);
  const std::string src = share + "/src.bin";
  make_file(src, size);
  const double mb = static_cast<double>(size) / 1e6;
  auto rate = [&](double secs) { return mb / secs; };
  auto per_gb = [&](double cpu_s) { return cpu_s / (mb / 1000.0); };
  double ours_down_s = 0, ours_up_s = 0, ours_down_cpu = 0, ours_up_cpu = 0;
  Phases down_phases, up_phases;
  Steady::time_point down_end, up_end;
  {
    // Each end on a runtime of its own, as the two programs run them.
    Runtime server_rt, rt;
    ServedShare served(server_rt, rt, share);
    client::Session& session = served.session;

    double cpu0 = own_cpu_seconds();
    down_phases.begin();
    must(rt.block_on(our_download(session, "src.bin", local + "/ours.bin", &down_phases)), "download");
    down_end = Steady::now();
    ours_down_s = std::chrono::duration<double>(down_end - down_phases.start).count();
    ours_down_cpu = own_cpu_seconds() - cpu0;
    cpu0 = own_cpu_seconds();
    up_phases.begin();
    must(rt.block_on(our_upload(session, local + "/ours.bin", "ours_up.bin", &up_phases)), "upload");
    up_end = Steady::now();
    ours_up_s = std::chrono::duration<double>(up_end - up_phases.start).count();
    ours_up_cpu = own_cpu_seconds() - cpu0;
    fs::remove(local + "/ours.bin");
    fs::remove(share + "/ours_up.bin");
    served.close();
    rt.shutdown();
    server_rt.shutdown();
  }

  auto print_ours = [&] {
    std::printf("ours_download_mb_s: %.1f\nours_upload_mb_s: %.1f\n", rate(ours_down_s), rate(ours_up_s));
    std::printf("ours_download_cpu_s_per_gb: %.2f\nours_upload_cpu_s_per_gb: %.2f\n", per_gb(ours_down_cpu),
                per_gb(ours_up_cpu));
    print_phases("download", down_phases, down_end);
    print_phases("upload", up_phases, up_end);
  };
  if (ours_only) {
    print_ours();
    print_machine(load_start);
    fs::remove_all(dir);
    return 0;
  }
  Sshd sshd(dir + "/ssh");
  // Each tool fetches the source and sends its copy back; both are checked.
  struct Tool {
    const char* name;
    std::function<double(const std::string& here, const std::string& there)> down, up;
    double down_s = 0, up_s = 0;
    double down_cpu = 0, up_cpu = 0;  // client and server side together
  };
  std::vector<Tool> tools{
      {"scp", [&](auto& here, auto& there) { return sshd.scp(sshd.remote(there), here); },
       [&](auto& here, auto& there) { return sshd.scp(here, sshd.remote(there)); }},
      {"sftp", [&](auto& here, auto& there) { return sshd.sftp("get " + there + " " + here); },
       [&](auto& here, auto& there) { return sshd.sftp("put " + here + " " + there); }},
      {"rsync", [&](auto& here, auto& there) { return sshd.rsync(sshd.remote(there), here); },
       [&](auto& here, auto& there) { return sshd.rsync(here, sshd.remote(there)); }},
  };
  for (auto& t : tools) {
    const std::string here = local + "/" + t.name + ".bin", back = share + "/" + t.name + "_up.bin";
    // Client side: the tool and the ssh it ran, both waited for; server
    // side: the run's sshd and the sessions it reaped.
    auto cpu = [&] { return children_cpu_seconds() + sshd.server_cpu_seconds(); };
    double c0 = cpu();
    t.down_s = t.down(here, src);
    t.down_cpu = cpu() - c0;
    expect_size(here, size);
    c0 = cpu();
    t.up_s = t.up(here, back);
    t.up_cpu = cpu() - c0;
    expect_size(back, size);
    fs::remove(here);
    fs::remove(back);
  }
  const double scp_down = tools[0].down_s, scp_up = tools[0].up_s;

  const CopyTimes tcp = tcp_copy(src, local + "/tcp.bin");
  expect_size(local + "/tcp.bin", size);

  std::printf("size_mib: %llu\n", static_cast<unsigned long long>(size_mib));
  print_ours();
  for (auto& t : tools) {
    std::printf("%s_download_mb_s: %.1f\n", t.name, rate(t.down_s));
    std::printf("%s_upload_mb_s: %.1f\n", t.name, rate(t.up_s));
    std::printf("%s_download_cpu_s_per_gb: %.2f\n", t.name, per_gb(t.down_cpu));
    std::printf("%s_upload_cpu_s_per_gb: %.2f\n", t.name, per_gb(t.up_cpu));
  }
  std::printf("tcp_copy_mb_s: %.1f\n", rate(tcp.transfer_s + tcp.fsync_s));
  print_machine(load_start);
  const double down_vs = scp_down / ours_down_s, up_vs = scp_up / ours_up_s;
  std::printf("download_vs_scp: %.3f\n", down_vs);
  std::printf("upload_vs_scp: %.3f\n", up_vs);
  std::printf("vs_scp: %.3f\n", std::min(down_vs, up_vs));
  fs::remove_all(dir);
  return 0;
}
