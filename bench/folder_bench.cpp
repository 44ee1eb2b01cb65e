// Whole folders moved through the manager's own commands (`upload_dir`,
// `download_dir`, waiting for the final "transfer-progress" event) against
// the real request server on loopback: 10,000 files of 4 KiB, and one
// folder holding one 1 GiB file. Then scp -r and rsync -r both ways over
// the run's own loopback sshd. Prints files per second and MB/s of each,
// the CPU time both ends spent (milliseconds per small file, seconds per GB
// of the big one; ours: this process, which runs both ends, each on a
// runtime of its own as the two programs run them; each ssh tool:
// the client with its ssh and the run's sshd with its sessions), the load at
// the start and the end, vs_scp (the smallest of our four rates divided by
// scp's) and last many_files_vs_scp, the smaller of our two small-file rates
// over scp's. --cores N keeps the whole run to N cores; --ours-only 1 stops
// after our own figures (for quick comparisons of our own changes).
//
//   bench_folder [--files N] [--big-mib N] [--dir PATH] [--cores N] [--ours-only 1]
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "bench/machine_support.hpp"
#include "bench/ssh_support.hpp"
#include "bench/transfer_support.hpp"
#include "manager/connection.hpp"
#include "manager/transfers.hpp"
#include "net/common/log.hpp"
#include "net/server/context.hpp"
#include "net/server/serve.hpp"

using namespace linkrill;
using namespace linkrill::bench;
namespace fs = std::filesystem;

namespace {

// Keeps only the final event of each transfer.
struct FinalShell : platform::Shell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<nlohmann::json> last;
  void emit(std::string_view, const nlohmann::json& p) override {
    if (!p["finished"].get<bool>()) return;
    std::lock_guard g(mu);
    last = p;
    cv.notify_all();
  }
  void file_dialog(platform::DialogRequest, platform::DialogDone done) override { done(std::nullopt); }
  nlohmann::json wait() {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return last.has_value(); });
    auto out = *last;
    last.reset();
    return out;
  }
};

// Files and MB per second, and the CPU seconds both ends spent.
struct Sample {
  double files = 0, bytes = 0, cpu = 0;
};

void make_tree(const std::string& root, std::size_t files, std::uint64_t size) {
  fs::create_directories(root);
  for (std::size_t i = 0; i < files; ++i) {
    // 100 files a folder, as a photo or source tree would have them.
    const std::string dir = root + "/d" + std::to_string(i / 100);
    fs::create_directories(dir);
    make_file(dir + "/f" + std::to_string(i) + ".bin", size);
  }
}

std::uint64_t tree_bytes(const std::string& root, std::size_t* files) {
  std::uint64_t total = 0;
  *files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      total += e.file_size();
      ++*files;
    }
  return total;
}

void expect_tree(const std::string& root, std::size_t files, std::uint64_t bytes) {
  std::size_t n = 0;
  if (tree_bytes(root, &n) != bytes || n != files) die(root + " is not a whole copy");
}

}  // namespace

int main(int argc, char** argv) {
  // The server logs every request; the comparison is of the transfers.
  log::set_log_sinks({});
  std::size_t files = 10'000;
  std::uint64_t big_mib = 1024;
  std::string dir = "/dev/shm/linkrill-bench-folder-" + std::to_string(::getpid());
  int cores = 0;
  bool ours_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--big-mib") == 0) big_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--cores") == 0) cores = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--ours-only") == 0) ours_only = std::strcmp(argv[i + 1], "0") != 0;
  }
  if (std::string why; cores > 0 && !pin_to_cores(cores, why)) die("--cores " + std::to_string(cores) + ": " + why);
  const double load_start = load_now();
  fs::remove_all(dir);
  const std::string share = dir + "/share", local = dir + "/local";
  fs::create_directories(local);
  struct Case {
    const char* name;
    std::size_t files;
    std::uint64_t bytes;
  };
  make_tree(share + "/many", files, 4096);
  make_tree(share + "/big", 1, big_mib << 20);
  const Case cases[] = {{"many", files, files * 4096ull}, {"big", 1, big_mib << 20}};

  // Ours: down into local/ours-<case>, back up as <case>-up.
  Sample ours_down[2], ours_up[2];
  {
    // Each end on a runtime of its own, as the two programs run them.
    Runtime server_rt, rt;
    ServedShare served(server_rt, rt, share);
    client::Session& session = served.session;
    ferrant_gui::AppState state;
    ferrant_gui::App app{state, rt.executor(), std::nullopt, {}, {}};
    state.connection.with([&](std::optional<ferrant_gui::ActiveConnection>& slot) {
      slot = ferrant_gui::ActiveConnection{session, "127.0.0.1", "direct", std::nullopt, nullptr};
    });
    FinalShell shell;
    auto check = [](const nlohmann::json& last, const char* what) {
      if (!last["error"].is_null()) die(std::string(what) + ": " + last["error"].get<std::string>());
    };
    for (int c = 0; c < 2; ++c) {
      const std::string mine = local + "/ours-" + cases[c].name;
      fs::create_directories(mine);
      auto t0 = Steady::now();
      double cpu0 = own_cpu_seconds();
      auto started = ferrant_gui::download_dir_command(app, shell, cases[c].name, mine, 0);
      if (!started) die("download_dir: " + started.error());
      check(shell.wait(), "download_dir");
      double secs = seconds_since(t0);
      ours_down[c] = {cases[c].files / secs, cases[c].bytes / 1e6 / secs, own_cpu_seconds() - cpu0};
      expect_tree(mine + "/" + cases[c].name, cases[c].files, cases[c].bytes);

      t0 = Steady::now();
      cpu0 = own_cpu_seconds();
      started = ferrant_gui::upload_dir_command(app, shell, mine + "/" + cases[c].name, cases[c].name + std::string("-up"));
      if (!started) die("upload_dir: " + started.error());
      check(shell.wait(), "upload_dir");
      secs = seconds_since(t0);
      ours_up[c] = {cases[c].files / secs, cases[c].bytes / 1e6 / secs, own_cpu_seconds() - cpu0};
      expect_tree(share + "/" + cases[c].name + "-up", cases[c].files, cases[c].bytes);
      fs::remove_all(mine);
      fs::remove_all(share + "/" + cases[c].name + "-up");
    }
    state.connection.with([](auto& slot) { slot.reset(); });
    served.close();
    rt.shutdown();
    server_rt.shutdown();
  }

  std::printf("files: %zu of 4096 bytes; big_mib: %llu\n", files, static_cast<unsigned long long>(big_mib));
  const double big_gb = static_cast<double>(big_mib << 20) / 1e9;
  auto line = [&](const char* who, const char* way, const Sample (&s)[2]) {
    std::printf("%s_%s_many_files_s: %.1f\n%s_%s_many_mb_s: %.1f\n%s_%s_big_mb_s: %.1f\n", who, way, s[0].files, who,
                way, s[0].bytes, who, way, s[1].bytes);
    std::printf("%s_%s_many_cpu_ms_per_file: %.3f\n%s_%s_big_cpu_s_per_gb: %.2f\n", who, way,
                s[0].cpu * 1000 / static_cast<double>(files), who, way, s[1].cpu / big_gb);
  };
  line("ours", "download", ours_down);
  line("ours", "upload", ours_up);
  if (ours_only) {
    print_machine(load_start);
    fs::remove_all(dir);
    return 0;
  }

  Sshd sshd(dir + "/ssh");
  struct Tool {
    const char* name;
    std::function<double(const std::string& here, const std::string& there)> down, up;
    Sample down_rate[2], up_rate[2];
  };
  std::vector<Tool> tools{
      {"scp", [&](auto& here, auto& there) { return sshd.scp(sshd.remote(there), here, true); },
       [&](auto& here, auto& there) { return sshd.scp(here, sshd.remote(there), true); }, {}, {}},
      {"rsync", [&](auto& here, auto& there) { return sshd.rsync(sshd.remote(there), here, true); },
       [&](auto& here, auto& there) { return sshd.rsync(here, sshd.remote(there), true); }, {}, {}},
  };
  for (auto& t : tools) {
    for (int c = 0; c < 2; ++c) {
      // Both tools make the named folder inside an absent target.
      const std::string here = local + "/" + t.name + "-" + cases[c].name;
      const std::string there = share + "/" + cases[c].name;
      const std::string back = share + "/" + t.name + "-" + cases[c].name + "-up";
      auto cpu = [&] { return children_cpu_seconds() + sshd.server_cpu_seconds(); };
      double cpu0 = cpu();
      double secs = t.down(here, there + (std::strcmp(t.name, "rsync") == 0 ? "/" : ""));
      t.down_rate[c] = {cases[c].files / secs, cases[c].bytes / 1e6 / secs, cpu() - cpu0};
      expect_tree(here, cases[c].files, cases[c].bytes);
      cpu0 = cpu();
      secs = t.up(here + (std::strcmp(t.name, "rsync") == 0 ? "/" : ""), back);
      t.up_rate[c] = {cases[c].files / secs, cases[c].bytes / 1e6 / secs, cpu() - cpu0};
      expect_tree(back, cases[c].files, cases[c].bytes);
      fs::remove_all(here);
      fs::remove_all(back);
    }
  }

  for (auto& t : tools) {
    line(t.name, "download", t.down_rate);
    line(t.name, "upload", t.up_rate);
  }
  const Tool& scp = tools[0];
  const double ratios[] = {ours_down[0].files / scp.down_rate[0].files, ours_up[0].files / scp.up_rate[0].files,
                           ours_down[1].bytes / scp.down_rate[1].bytes, ours_up[1].bytes / scp.up_rate[1].bytes};
  print_machine(load_start);
  std::printf("vs_scp: %.3f\n", *std::min_element(std::begin(ratios), std::end(ratios)));
  std::printf("many_files_vs_scp: %.3f\n", std::min(ratios[0], ratios[1]));
  fs::remove_all(dir);
  return 0;
}
