// One file (2 GiB by default) in a tmpfs folder, moved on loopback in one
// run: our download and upload against the real request server (file
// server on the node's demultiplexed socket, client on the transport's own
// socket, as the programs run them), then scp, sftp and rsync both ways
// over an sshd started for the run (loopback port, throwaway host and user
// keys and configuration), and a plain TCP copy. Prints each one's MB/s,
// the CPU seconds per GB that both ends of ours and of scp spent, the
// machine's load at the start and the end (with a warning when it exceeds
// the cores: the ratio of wall times then follows the load, not the code),
// then download_vs_scp, upload_vs_scp and last the smaller of the two.
//
//   bench_transfer [--size-mib N] [--dir PATH] [--ours-only 1]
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

// ---- CPU time and load ----

double seconds_of(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}
// Both of our ends run in this process.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime, u.ru_stime);
}
// The waited-for children of this process: scp and the ssh it runs.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime, u.ru_stime);
}

std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; fields count from after it.
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}
// A process's own CPU time and that of its waited-for descendants.
double tree_cpu_seconds(pid_t pid) {
  const auto f = proc_stat_fields(pid);
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i : {11, 12, 13, 14}) ticks += std::strtod(f[static_cast<std::size_t>(i)].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
bool has_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string any;
  return static_cast<bool>(in >> any);
}

struct Load {
  double one = 0;
};
Load load_now() {
  double l[1] = {0};
  if (::getloadavg(l, 1) != 1) return {};
  return {l[0]};
}
int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

void print_phases(const char* what, const Phases& p, Steady::time_point end) {
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("ours_%s_setup_s: %.3f\n", what, secs(p.start, p.first));
  std::printf("ours_%s_data_s: %.3f\n", what, secs(p.first, p.last));
  std::printf("ours_%s_finish_s: %.3f\n", what, secs(p.last, end));
}

// ---- the ssh side ----

int run(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool can_connect(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The run's sshd, stopped by its pid however the run ends.
pid_t g_sshd = -1;
void stop_sshd() {
  if (g_sshd > 0) {
    ::kill(g_sshd, SIGTERM);
    ::waitpid(g_sshd, nullptr, 0);
    g_sshd = -1;
  }
}

// An sshd of the run's own, on a loopback port with keys made for the run;
// stopped when this goes.
class Sshd {
 public:
  explicit Sshd(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");  // sshd's privilege separation folder
    for (const char* key : {"host_key", "user_key"})
      if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key}) != 0) die("ssh-keygen");
    fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
    port_ = free_tcp_port();
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_key\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\nPidFile " << dir_ << "/sshd.pid\n"
        << "StrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nSubsystem sftp internal-sftp\n";
    cfg.close();
    std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
      die(std::string("cannot start sshd: ") + std::strerror(rc));
    g_sshd = pid_;
    std::atexit(stop_sshd);
    for (int i = 0; i < 100 && !can_connect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!can_connect(port_)) die("sshd did not start");
    const passwd* pw = ::getpwuid(::getuid());
    user_ = pw ? pw->pw_name : "root";
  }
  ~Sshd() { stop_sshd(); }

  // The options every client command shares.
  std::vector<std::string> ssh_options() const {
    return {"-F", "/dev/null", "-i", dir_ + "/user_key", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
  }
  // The CPU time of the server side so far: the listener and every session
  // it has reaped. Waits (up to 10 s) until the last session is gone, so a
  // finished copy's server side is counted whole.
  double server_cpu_seconds() const {
    for (int i = 0; i < 200 && has_children(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tree_cpu_seconds(pid_);
  }

  std::string remote(const std::string& path) const { return user_ + "@127.0.0.1:" + path; }
  std::string port() const { return std::to_string(port_); }

  double scp(const std::string& from, const std::string& to) const {
    std::vector<std::string> argv{"scp", "-q", "-P", port()};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.push_back(from);
    argv.push_back(to);
    return timed(argv, "scp");
  }
  double sftp(const std::string& command) const {
    const std::string batch = dir_ + "/sftp_batch";
    std::ofstream(batch) << command << "\n";
    std::vector<std::string> argv{"sftp", "-q", "-P", port(), "-b", batch};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.push_back(user_ + "@127.0.0.1");
    return timed(argv, "sftp");
  }
  double rsync(const std::string& from, const std::string& to) const {
    std::string e = "ssh -p " + port();
    for (auto& o : ssh_options()) e += " " + o;
    return timed({"rsync", "-e", e, from, to}, "rsync");
  }

 private:
  static double timed(const std::vector<std::string>& argv, const char* what) {
    auto t0 = Steady::now();
    if (run(argv) != 0) die(std::string(what) + " failed");
    return seconds_since(t0);
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string user_;
};

void expect_size(const std::string& path, std::uint64_t size) {
  if (!fs::exists(path) || fs::file_size(path) != size) die(path + " has the wrong size");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 2048;
  bool ours_only = false;  // for quick comparisons of our own changes
  std::string dir = "/dev/shm/linkrill-bench-transfer-" + std::to_string(::getpid());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--ours-only") == 0) ours_only = std::strcmp(argv[i + 1], "0") != 0;
  }
  const std::uint64_t size = size_mib << 20;
  const Load load_start = load_now();
  fs::remove_all(dir);
  const std::string share = dir + "/share", local = dir + "/local";
  fs::create_directories(share);
  fs::create_directories(local);
  const std::string src = share + "/src.bin";
  make_file(src, size);
  const double mb = static_cast<double>(size) / 1e6;
  auto rate = [&](double secs) { return mb / secs; };
  auto per_gb = [&](double cpu_s) { return cpu_s / (mb / 1000.0); };
  // Printed first and last: wall-time ratios are only meaningful when the
  // machine had a core free for every busy thread.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  auto print_load = [&](const Load& start) {
    const Load end = load_now();
    std::printf("cores: %ld\naffinity_cores: %d\n", cores, affinity_cores());
    std::printf("load_start: %.2f\nload_end: %.2f\n", start.one, end.one);
    if (std::max(start.one, end.one) > static_cast<double>(cores))
      std::printf("warning: the load exceeded the %ld cores; MB/s and vs_scp follow the load, CPU-s/GB does not\n",
                  cores);
  };

  double ours_down_s = 0, ours_up_s = 0, ours_down_cpu = 0, ours_up_cpu = 0;
  Phases down_phases, up_phases;
  Steady::time_point down_end, up_end;
  {
    Runtime rt(4);
    LoopbackPair pair(rt.executor(), SocketKind::Demux, SocketKind::Plain);
    auto ctx = server::build_file_service_context(share, {}, {}, nullptr);
    spawn(rt.executor(), accept_all(pair.server, [ctx](std::shared_ptr<quic::Connection> c) {
            server::ConnectionCloser close = [c](std::uint64_t code, std::string_view reason) { c->close(code, reason); };
            return server::accept_request_streams(c, "bench", ctx, std::move(close));
          }));
    client::Session session;
    session.remote = pair.server_addr;
    session.connection = must(rt.block_on(pair.client->connect(pair.server_addr, "bench")), "connect");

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
    session.connection->close(0, "done");
    pair.server->close(0, "done");
    rt.shutdown();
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
    print_load(load_start);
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
  print_load(load_start);
  const double down_vs = scp_down / ours_down_s, up_vs = scp_up / ours_up_s;
  std::printf("download_vs_scp: %.3f\n", down_vs);
  std::printf("upload_vs_scp: %.3f\n", up_vs);
  std::printf("vs_scp: %.3f\n", std::min(down_vs, up_vs));
  fs::remove_all(dir);
  return 0;
}
