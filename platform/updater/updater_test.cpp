/*
 * Exercises the updater from version parsing up to a real self-replacement, against a local
 * release server that signs packages and serves manifests. Most cases follow the same path:
 * publish a manifest and package, build an Updater, check for a release, download it, then look at
 * the program file on disk. The fixture's tests share one app folder per test, so a leftover file
 * or a changed program shows up as a failure. The last test runs a separate program that updates
 * and restarts itself.
 */
#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "platform/updater/test_release_server.hpp"

namespace linkrill::platform::updater {
namespace {

using namespace linkrill::updater_testing;

TEST(Version, ParsesAndOrdersBySemanticVersioning) {
  // Each row is older than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",        "1.10.0", "2.0.0"};
  // Compares the ten neighbouring pairs in both directions, so a comparison that ignores its
  // argument order cannot pass.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  EXPECT_EQ(compare_versions(*parse_version("3.0.6+build.7"), *parse_version("3.0.6")), 0);
  // Each entry breaks one rule. Among them, 01.2.3 and 1.2.3-01 have a leading zero in a number,
  // 1.2.3-a..b has an empty part, and twenty nines exceed the uint64_t maximum of
  // 18446744073709551615, so the parser has to report overflow instead of wrapping.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", " 1.2.3", "-1.2.3",
                          "1.2.3-01", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
}

TEST(Signature, KeyReadsWithOrWithoutPaddingAndDigestMatchesB2sum) {
  ReleaseServer server;
  auto bare = parse_public_key(server.public_key("good", false));
  auto padded = parse_public_key(server.public_key("good", true));
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_TRUE(padded) << padded.error().message();
  EXPECT_EQ(bare->key, padded->key);
  EXPECT_EQ(bare->key_id, padded->key_id);
  EXPECT_FALSE(parse_public_key("not base64 at all!"));
  // Valid Base64 this time, so the rejection has to come from the decoded file: its key line AAAA
  // holds just three bytes, too few for the key id and key.
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nAAAA\n")));

  std::string bytes = "a package\n";
  write_file(server.dir() / "b2", bytes);
  // The system's b2sum serves as an independent reference, since it prints BLAKE2b-512 by default.
  auto r = run_command("b2sum " + (server.dir() / "b2").string());
  std::string hex;
  for (auto b : package_digest(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  // A 64-byte digest is 128 hex digits; the cut drops the file name that b2sum prints after them.
  EXPECT_EQ(r.output.substr(0, 128), hex);
}

// Gives each test a fresh server and an app folder holding just a small fake program. The
// program's text and its unusual mode 0751 are fixed here because later checks compare against
// both.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    app_dir = server.dir() / "app";
    fs::create_directories(app_dir);
    target = app_dir / "program";
    write_file(target, "the installed program");
    ::chmod(target.c_str(), 0751);
  }

  // The folder holds the installed program and nothing else.
  void expect_untouched() {
    EXPECT_EQ(read_file(target), "the installed program");
    size_t n = 0;
    // Counts every entry, so a staged package is noticed whatever its name is.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(app_dir)) ++n;
    EXPECT_EQ(n, 1u) << "a temporary file was left beside the program";
  }

  Runtime runtime{2};
  ReleaseServer server;
  fs::path app_dir, target;
  // 300014 bytes, large enough to arrive in several blocks, which the progress test relies on.
  std::string package = std::string(300000, 'p') + "end of package";
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstallsWithProgress) {
  struct Case {
    std::optional<size_t> length;
  };
  // SIZE_MAX stands for announcing the package's real length, and nullopt for sending none; the
  // expected progress total below follows the same choice.
  for (auto c : {Case{SIZE_MAX}, Case{std::nullopt}}) {
    SCOPED_TRACE(c.length ? "with a length" : "without a length");
    server.publish("latest.json", "pkg", package, "3.1.0", "修复若干问题", c.length);
    auto updater = Updater::build(server.settings(target), {server.url("latest.json")});
    ASSERT_TRUE(updater) << updater.error().message();
    auto release = runtime.block_on(updater->check());
    ASSERT_TRUE(release && *release) << (release ? "no release" : release.error().message());
    EXPECT_EQ((*release)->version, "3.1.0");
    EXPECT_EQ((*release)->notes, "修复若干问题");

    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
    auto staged = runtime.block_on(updater->download(**release, [&](uint64_t d, std::optional<uint64_t> t) {
      seen.emplace_back(d, t);
    }));
    // From here the package is complete and verified but still sits in its temporary file, so the
    // program must read as before until install() renames it.
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(read_file(target), "the installed program") << "nothing replaced before install";
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.size(), 1u) << "one event per received block";
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].second, c.length ? std::optional<uint64_t>(package.size()) : std::nullopt);
      if (i) {
        // Strictly increasing counts mean that a callback without new bytes, or a counter that
        // restarts, fails the test.
        EXPECT_GT(seen[i].first, seen[i - 1].first);
      }
    }
    EXPECT_EQ(seen.back().first, package.size());

    // install() can be called only on an rvalue, because it uses up the staged package; hence the
    // move.
    ASSERT_TRUE(std::move(*staged).install());
    EXPECT_EQ(read_file(target), package);
    struct stat st{};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the program keeps its permissions";
    // Puts the old text back so that the next round starts from the same state and the final
    // expect_untouched() can hold.
    write_file(target, "the installed program");
  }
  expect_untouched();
}

// A download that was killed leaves its package beside the program; the
// next start or download removes it, and only those whose process is gone.
TEST_F(UpdaterTest, PackagesLeftByKilledDownloadsAreRemoved) {
  // A short-lived child supplies a process id that is known to be finished. It must be waited for
  // before the id is used, since an unreaped child still counts as an existing process.
  auto gone = Child::spawn({"/bin/true", {}, {}});
  ASSERT_TRUE(gone);
  const pid_t dead = gone->pid();
  ASSERT_TRUE(gone->wait());
  const fs::path stale = app_dir / (".program.update-" + std::to_string(dead));
  // The parent process is certainly running during the test, so its file must be kept as a
  // download in progress.
  const fs::path live = app_dir / (".program.update-" + std::to_string(::getppid()));
  // Belongs to a program of another name in the same folder; cleanup for this target must pass
  // over it even though its form matches.
  const fs::path other = app_dir / ".other.update-1";
  for (const auto& p : {stale, live, other}) write_file(p, "part of a package");
  remove_stale_packages(target);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));

  // Recreates the stale file to show that download() does the cleanup too, without a call to
  // remove_stale_packages() from the test.
  write_file(stale, "part of a package");
  server.publish("latest.json", "pkg", package, "3.1.0", "n");
  auto updater = Updater::build(server.settings(target), {server.url("latest.json")});
  ASSERT_TRUE(updater);
  auto release = runtime.block_on(updater->check());
  ASSERT_TRUE(release && *release);
  auto staged = runtime.block_on(updater->download(**release, nullptr));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_FALSE(fs::exists(stale));
  fs::remove(live);
  fs::remove(other);
}

TEST_F(UpdaterTest, NoNewerReleaseNoContentAndFailover) {
  // Same version, older version and a 204: nothing to offer.
  server.publish("same.json", "pkg", package, "3.0.6");
  // The package URL and signature are dummies: an older version is turned down from the manifest
  // alone, so neither is used.
  server.serve("older.json", ReleaseServer::manifest("2.9.9", std::nullopt, "https://x/y", "z"));
  // All three must give a successful result holding no release. An error here would mean that
  // being up to date is reported as a failed check.
  for (const auto& endpoint : {server.url("same.json"), server.url("older.json"), server.python_url("/no-content")}) {
    auto updater = Updater::build(server.settings(target), {endpoint});
    ASSERT_TRUE(updater);
    auto release = runtime.block_on(updater->check());
    ASSERT_TRUE(release) << endpoint << ": " << release.error().message();
    EXPECT_FALSE(*release) << endpoint;
  }
  // A release without notes, reached after a dead first endpoint.
  server.publish("latest.json", "pkg", package, "3.1.0", std::nullopt);
  // Nothing is expected to listen on port 1, so the first endpoint fails to connect and the check
  // has to move on to the second.
  auto updater = Updater::build(server.settings(target), {"https://127.0.0.1:1/latest.json", server.url("latest.json")});
  auto release = runtime.block_on(updater->check());
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->notes, std::nullopt);
  expect_untouched();
}

// Runs a table of bad releases through build, check and download, and requires each to stop with
// its own message. Matching the text matters: a case that failed for some other reason would
// otherwise pass without testing its rule.
TEST_F(UpdaterTest, BadInputFailsClearlyAndLeavesTheProgramUntouched) {
  server.serve("pkg", package);
  // Announces 5000 bytes more than are sent, so the transfer ends early and curl reports that many
  // bytes remaining.
  server.serve("truncated", package, package.size() + 5000);
  std::string tampered = package;
  // Flips one bit and keeps the length, so size checks pass and only the signature can tell the
  // packages apart.
  tampered[10] ^= 1;
  server.serve("tampered", tampered);
  auto good_sig = server.sign(package);
  auto other_sig = server.sign(package, "other");
  // A trusted comment changed after signing, its claim still the same.
  std::string comment_sig;
  {
    server.sign(package);
    auto file = read_file(server.dir() / "to-sign.minisig");
    auto at = file.find(ReleaseServer::claim());
    // The added word is one the claim parser ignores, so program, platform and version still read
    // correctly. Only the signature over the trusted comment can catch the change.
    file.insert(at + ReleaseServer::claim().size(), " note:changed");
    comment_sig = base64(file);
  }
  // Packages that really were signed with the key, as something else.
  auto signed_as = [&](std::string version, std::string program, std::string platform) {
    // Key and package are both genuine here, which leaves the signed claim as the single thing
    // that can be refused.
    return server.sign(package, "good", ReleaseServer::claim(version, program, platform));
  };
  auto manifest = [&](std::string name, std::string version, std::string url, std::string sig) {
    server.serve(name, ReleaseServer::manifest(version, "n", url, sig));
    return server.url(name);
  };

  struct Case {
    std::string name;
    // Called inside the loop rather than while the table is built, so a manifest is served just
    // before its case runs.
    std::function<std::string()> endpoint;  // prepares the answers, gives the endpoint
    std::string expected;                    // part of the failure text
    std::function<void(UpdaterSettings&)> tweak = nullptr;
  };
  std::vector<Case> cases = {
      {"http endpoint", [&] { return "http://127.0.0.1:" + server.url("").substr(18); }, "must use https"},
      {"redirect to http", [&] { return server.python_url("/redirect-http"); }, "Protocol \"http\" not supported"},
      {"file package URL", [&] { return manifest("m1", "3.1.0", "file:///etc/hostname", good_sig); }, "must use https"},
      {"wrong key id", [&] { return manifest("m2", "3.1.0", server.url("pkg"), other_sig); }, "key id mismatch"},
      {"tampered package", [&] { return manifest("m3", "3.1.0", server.url("tampered"), good_sig); },
       "does not match the package"},
      {"tampered trusted comment", [&] { return manifest("m4", "3.1.0", server.url("pkg"), comment_sig); },
       "trusted comment"},
      {"oversized manifest",
       [&] {
         // 70000 characters of notes alone exceed the default manifest limit of 64 * 1024 = 65536
         // bytes.
         server.serve("m5", ReleaseServer::manifest("3.1.0", std::string(70000, 'n'), server.url("pkg"), good_sig));
         return server.url("m5");
       },
       "larger than 65536 bytes"},
      {"malformed version", [&] { return manifest("m6", "3.1", server.url("pkg"), good_sig); }, "invalid version"},
      {"truncated package", [&] { return manifest("m7", "3.1.0", server.url("truncated"), good_sig); }, "5000 bytes remaining"},
      {"endless package", [&] { return manifest("m8", "3.1.0", server.python_url("/endless"), good_sig); },
       "larger than 1048576 bytes", [](UpdaterSettings& s) { s.limits.max_package_bytes = 1 << 20; }},
      {"package longer than the cap", [&] { return manifest("m9", "3.1.0", server.url("pkg"), good_sig); },
       "more than the limit", [](UpdaterSettings& s) { s.limits.max_package_bytes = 1000; }},
      {"untrusted server certificate", [&] { return manifest("m10", "3.1.0", server.url("pkg"), good_sig); },
       "certificate", [](UpdaterSettings& s) { s.ca_file.reset(); }},
      {"error status", [&] { return server.python_url("/missing.json"); }, "404"},
      {"an old release offered as a new one",
       [&] { return manifest("m11", "9.9.9", server.url("pkg"), signed_as("1.0.0", "corbel_gui", "linux-x86_64")); },
       "not as the offered version 9.9.9"},
      {"the other program's package",
       [&] { return manifest("m12", "3.1.0", server.url("pkg"), signed_as("3.1.0", "ferrant_gui", "linux-x86_64")); },
       "not for corbel_gui"},
      {"another platform's package",
       [&] { return manifest("m13", "3.1.0", server.url("pkg"), signed_as("3.1.0", "corbel_gui", "windows-x86_64")); },
       "not for linux-x86_64"},
      {"a signature without a claim",
       [&] { return manifest("m15", "3.1.0", server.url("pkg"), server.sign(package, "good", "release")); },
       "holds no release claim"},
      {"a package that trickles in",
       [&] { return manifest("m16", "3.1.0", server.python_url("/trickle"), good_sig); }, "averaged less than 1000 bytes",
       [](UpdaterSettings& s) {
         // Shortens the grace period from a minute to 300 ms so that the average rate is judged
         // almost at once; the trickling answer stays below 1000 bytes a second.
         s.limits.rate_grace = std::chrono::milliseconds(300);
         s.limits.min_average_rate = 1000;
       }},
      // Fast enough for the average, but the whole download has a deadline.
      {"a package that never ends in time",
       [&] { return manifest("m17", "3.1.0", server.python_url("/trickle"), good_sig); }, "timed out",
       [](UpdaterSettings& s) {
         // One byte a second lets the same trickle pass the rate rule, leaving the 500 ms deadline
         // as the limit that ends the download.
         s.limits.min_average_rate = 1;
         s.limits.download_timeout = std::chrono::milliseconds(500);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = server.settings(target);
    if (c.tweak) c.tweak(settings);
    // Stays empty when every stage succeeds, and then the search for the expected text fails, so
    // an accepted bad release is reported too. The chain stops at the first stage that fails.
    std::string failure;
    auto updater = Updater::build(settings, {c.endpoint()});
    if (!updater) {
      failure = updater.error().message();
    } else if (auto release = runtime.block_on(updater->check()); !release) {
      failure = release.error().message();
    } else if (!*release) {
      failure = "no release";
    } else if (auto staged = runtime.block_on(updater->download(**release, nullptr)); !staged) {
      failure = staged.error().message();
    }
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    expect_untouched();
  }
  // Handed a release directly, the download still wants one newer than this.
  auto updater = Updater::build(server.settings(target), {server.url("latest.json")});
  ASSERT_TRUE(updater);
  // The claim matches the release in program, platform and version, so the refusal can come only
  // from the version not being newer. This matters because download() can be called without
  // check().
  Release same{"3.0.6", std::nullopt, std::nullopt, server.url("pkg"), signed_as("3.0.6", "corbel_gui", "linux-x86_64")};
  auto staged = runtime.block_on(updater->download(same, nullptr));
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().message().find("not newer than the running version 3.0.6"), std::string::npos)
      << staged.error().message();
  expect_untouched();
}

// Covers which configured entries count: text that is not a URL is skipped, and the built-in
// endpoint is used when nothing remains. An http entry does parse as a URL, so it is kept and
// makes the whole build fail, even beside a good https one.
TEST(BuildUpdater, UpdateServersReplaceTheBuiltInEndpoint) {
  ReleaseServer server;
  auto s = server.settings("/nonexistent/program");
  struct Case {
    std::vector<std::string> servers;
    std::vector<std::string> endpoints;  // empty: the build fails
    std::string failure;
  };
  const Case cases[] = {
      {{"  https://u.example/server/latest.json \t", "no url here"}, {"https://u.example/server/latest.json"}, ""},
      {{}, {s.manifest_url}, ""},
      {{"nonsense", "also nonsense"}, {s.manifest_url}, ""},
      {{"https://a.example/x", "http://b.example/x"}, {}, "更新服务器地址无效: "},
  };
  for (const auto& c : cases) {
    auto built = build_updater(s, c.servers);
    if (c.endpoints.empty()) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().starts_with(c.failure)) << built.error();
    } else {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(built->endpoints(), c.endpoints);
    }
  }
  s.public_key = "broken";
  auto broken = build_updater(s, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("初始化更新组件失败: ")) << broken.error();
}

TEST(Restart, ReplacesARunningProgramAndRunsTheNewOne) {
  ReleaseServer server;
  ASSERT_TRUE(server.ready());
  auto app = server.dir() / "app";
  fs::create_directories(app);
  auto program = app / "self-updating";
  fs::copy_file(UPDATER_REPLACE_PROGRAM, program);
  ::chmod(program.c_str(), 0755);
  // The new build: the same program with bytes of its own at the end.
  auto new_build = read_file(UPDATER_REPLACE_PROGRAM) + "\nnew build\n";
  server.publish("latest.json", "pkg", new_build, "1.1.0");

  SpawnRequest req;
  req.program = program;
  req.args = {(server.dir() / "state").string(), server.url("latest.json"), server.ca_file().string(),
              server.public_key()};
  auto child = Child::spawn(req);
  ASSERT_TRUE(child);
  // Reads the error output before waiting, because a child blocked on a full pipe would never
  // exit.
  auto err = read_up_to(*child->take_stderr(), 1 << 16);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << (err ? *err : "");
  auto state = read_file(server.dir() / "state");
  auto pid = std::to_string(child->pid());
  // The same process id on both lines shows that the restart replaced the process image instead of
  // starting a second process.
  EXPECT_EQ(state, "started " + pid + "\nrestarted " + pid + "\n");
  EXPECT_TRUE(read_file(program) == new_build) << "the program file is the new build";
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app)) ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace linkrill::platform::updater
