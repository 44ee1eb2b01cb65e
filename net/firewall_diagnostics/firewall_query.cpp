#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "net/common/utf8.hpp"
#include "net/firewall_diagnostics/firewall_diagnostics.hpp"

namespace linkrill::firewall_diagnostics {

namespace {

// Read-only: lists the profiles and the rules whose application filter names
// the target program, one compact JSON line on standard output.
constexpr std::string_view kScript = R"ps(
$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
function Get-Tristate($value) {
  $text = "$value"
  if ($text -ieq 'True') { return $true }
  if ($text -ieq 'False') { return $false }
  return $null
}
try {
  $target = $env:P2P_DIAGNOSTIC_PROGRAM
  $profiles = @(Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object {
    [ordered]@{
      name = "$($_.Name)"
      enabled = ("$($_.Enabled)" -ieq 'True')
      allow_local_rules = (Get-Tristate $_.AllowLocalFirewallRules)
      allow_inbound_rules = (Get-Tristate $_.AllowInboundRules)
      default_inbound = "$($_.DefaultInboundAction)"
    }
  })
  $count = 0
  $rules = New-Object System.Collections.ArrayList
  $filters = @(Get-NetFirewallApplicationFilter -PolicyStore ActiveStore)
  foreach ($filter in $filters) {
    if (-not [string]::Equals("$($filter.Program)", $target, [System.StringComparison]::OrdinalIgnoreCase)) { continue }
    foreach ($rule in @(Get-NetFirewallRule -PolicyStore ActiveStore -AssociatedNetFirewallApplicationFilter $filter)) {
      $count++
      if ($count -gt 512) { throw 'matching_rule_limit' }
      foreach ($port in @($rule | Get-NetFirewallPortFilter)) {
        [void]$rules.Add([ordered]@{
          program = "$($filter.Program)"
          enabled = ("$($rule.Enabled)" -ieq 'True')
          direction = "$($rule.Direction)"
          action = "$($rule.Action)"
          profile = "$($rule.Profile)"
          protocol = "$($port.Protocol)"
          policy_source = "$($rule.PolicyStoreSourceType)"
        })
      }
    }
  }
  [ordered]@{ profiles = @($profiles); rules = @($rules.ToArray()); error = $null } | ConvertTo-Json -Depth 6 -Compress
  exit 0
} catch {
  [ordered]@{ profiles = @(); rules = @(); error = 'firewall_query_failed' } | ConvertTo-Json -Depth 6 -Compress
  exit 1
}
)ps";

std::unexpected<Error> key(ErrorKind kind, const char* k) { return fail(kind, k); }

using Overflow = std::shared_ptr<std::atomic<bool>>;

// One reader thread and what it produced. The thread owns its state with
// the caller, so a reader whose pipe a stray process keeps open can be left
// behind at the deadline instead of holding the query up.
class Reader {
 public:
  void start(platform::Fd pipe, Overflow overflow) {
    std::thread([st = state_, pipe = std::move(pipe), overflow = std::move(overflow)]() mutable {
      Result<std::string> r = fail(ErrorKind::Other, "reader ended abnormally");
      try {
        r = read_pipe_capped(std::move(pipe), overflow);
      } catch (...) {
      }
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
      st->done = true;
      st->cv.notify_all();
    }).detach();
  }
  // True once the reader has ended; false when `until` came first.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_until(lk, until, [&] { return state_->done; });
  }
  // Only after wait_until said true.
  const Result<std::string>& result() const { return state_->result; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::string> result = fail(ErrorKind::Other, "reader did not finish");
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::string_view firewall_query_script() { return kScript; }

Result<std::string> read_pipe_capped(platform::Fd pipe, const std::shared_ptr<std::atomic<bool>>& overflow) {
  auto bytes = platform::read_up_to(std::move(pipe), kOutputCap + 1);
  if (bytes && bytes->size() > kOutputCap) overflow->store(true);
  return bytes;
}

Result<FirewallReport> run_firewall_query(std::string_view program, const QueryTiming& timing) {
  // Whether there is a firewall shell to ask comes first: where there is
  // none (any machine but Windows) that is the reason the query fails,
  // whatever the program's path looks like.
  const char* root = std::getenv("SystemRoot");
  // A relative (or empty) value would start whatever sits below the current folder.
  if (root == nullptr || !is_utf8(root) || !std::filesystem::path(root).is_absolute())
    return key(ErrorKind::NotFound, "system_root_unknown");
  const std::filesystem::path shell = std::filesystem::path(root) / "System32/WindowsPowerShell/v1.0/powershell.exe";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(shell, ec)) return key(ErrorKind::Io, "query_spawn_failed");
  LR_TRY_ASSIGN(std::string normalised, check_program_path(program));

  platform::SpawnRequest request{
      shell,
      {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(kScript)},
      {{"P2P_DIAGNOSTIC_PROGRAM", normalised}}};
  auto child = platform::Child::spawn(request);
  if (!child) return key(ErrorKind::Io, "query_spawn_failed");
  auto out = child->take_stdout();
  if (!out) return key(ErrorKind::Io, "stdout_unavailable");
  auto err = child->take_stderr();
  if (!err) return key(ErrorKind::Io, "stderr_unavailable");

  auto overflow = std::make_shared<std::atomic<bool>>(false);
  Reader out_reader, err_reader;
  // Ending the child's whole process group closes every write end its
  // descendants hold, so the readers see the end of their pipes; one that a
  // process outside the group keeps open is not waited for past `until`.
  auto end_group = [&](std::chrono::steady_clock::time_point until) {
    (void)child->kill();
    (void)child->wait();
    bool out_done = out_reader.wait_until(until);
    bool err_done = err_reader.wait_until(until);
    return out_done && err_done;
  };
  try {
    out_reader.start(std::move(*out), overflow);
    err_reader.start(std::move(*err), overflow);
  } catch (const std::system_error& e) {
    end_group(std::chrono::steady_clock::now() + timing.drain);
    return fail(ErrorKind::Other, std::string("防火墙诊断读取线程无法启动: ") + e.what());
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timing.limit;

  std::optional<platform::ExitStatus> status;
  for (;;) {
    if (overflow->load()) break;
    if (std::chrono::steady_clock::now() - started >= timing.limit) break;
    auto polled = child->try_wait();
    if (!polled) {
      end_group(std::chrono::steady_clock::now() + timing.drain);
      return key(ErrorKind::Io, "query_wait_failed");
    }
    if (*polled) {
      status = **polled;
      break;
    }
    std::this_thread::sleep_for(timing.poll);
  }
  if (!status) {
    end_group(std::chrono::steady_clock::now() + timing.drain);
    if (overflow->load()) return key(ErrorKind::InvalidData, "output_limit");
    return key(ErrorKind::TimedOut, "query_timeout");
  }

  // The script has ended: what it started goes with it, and its output is
  // complete in the pipes.
  if (!end_group(std::max(deadline, std::chrono::steady_clock::now()) + timing.drain))
    return key(ErrorKind::TimedOut, "query_timeout");
  if (!out_reader.result() || !err_reader.result()) return key(ErrorKind::Io, "capture_failed");
  if (out_reader.result()->size() > kOutputCap || err_reader.result()->size() > kOutputCap)
    return key(ErrorKind::InvalidData, "output_limit");
  if (!status->success()) return key(ErrorKind::Other, "firewall_query_failed");
  return parse_firewall_output(normalised, *out_reader.result());
}

}  // namespace linkrill::firewall_diagnostics
