// Folder transfers against a real file service and against a hostile peer
// of our own on loopback: names that would escape the chosen folder, trees
// that loop or never end, cancellation during the walk, skipped files and
// the resume files of earlier attempts.
#include "net/client/folder_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "net/client/test_support.hpp"
#include "net/server/test_support.hpp"
#include "net/server/upload.hpp"
#include "tests/support/hostile_file_service.hpp"

namespace linkrill::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::server::testing::TempTree;
using linkrill::testing::hostile_dir;
using linkrill::testing::hostile_file;
using linkrill::testing::HostileScript;
using testing::LoopbackPeers;

TEST(FolderTexts, SummaryQuotingAndRootNames) {
  EXPECT_EQ(summarize_failures({}), "0 个文件失败（已跳过），如：");
  EXPECT_EQ(summarize_failures({{"a/b.txt", "x: y"}, {"c", "z"}}), "2 个文件失败（已跳过），如：a/b.txt: x: y");
  EXPECT_EQ(quoted_name("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");

  struct Case {
    const char* remote;
    std::optional<std::string> root;
  } cases[] = {{"docs/photos", "photos"}, {"photos", "photos"}, {"docs/", ""},  {"docs/..", std::nullopt},
               {"..", std::nullopt},      {".", std::nullopt},  {"", std::nullopt}, {"a/con", std::nullopt}};
  for (const auto& c : cases) {
    auto r = download_root_name(c.remote);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.root) << c.remote;
    if (!r) {
      EXPECT_NE(r.error().message().find("拒绝写入本地"), std::string::npos);
    }
  }
  EXPECT_EQ(upload_root_name("C:\\Users\\me\\photos\\"), "photos");
  EXPECT_EQ(upload_root_name("/home/me/photos//"), "photos");
  EXPECT_EQ(upload_root_name("photos"), "photos");

  EXPECT_TRUE(is_resume_file("a.bin.upload-part.json"));
  EXPECT_TRUE(is_resume_file("a.bin.download-part"));
  EXPECT_TRUE(is_resume_file("sub/a.bin.download-part.json"));
  EXPECT_TRUE(is_resume_file("a.bin.download-part.tmp"));
  EXPECT_TRUE(is_resume_file("a.bin.upload-part.tmp"));
  EXPECT_TRUE(is_resume_file("a.bin.download-part.json.tmp-0123456789abcdef"));
  EXPECT_FALSE(is_resume_file("a.download-part.bak"));
  EXPECT_FALSE(is_resume_file("notes.json.tmp-1"));

  // 236 bytes leave room for ".download-part.json" within 255.
  EXPECT_TRUE(check_download_target(fs::path("/tmp") / std::string(236, 'n')));
  auto long_name = check_download_target(fs::path("/tmp") / std::string(237, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_NE(long_name.error().message().find("文件名过长（超过 236 字节）"), std::string::npos);
  EXPECT_FALSE(check_download_target(fs::path("/tmp") / std::string(4100, 'd') / "x"));
}

// A client session on the hostile peer, and the folder it may write into.
class Hostile : public ::testing::Test {
 protected:
  quic::testing::Runtime rt;
  LoopbackPeers peers{rt};
  std::shared_ptr<HostileScript> script = std::make_shared<HostileScript>();
  TempTree tree;
  fs::path save = tree.dir("save");
  fs::path local = save / "got";

  Result<FailureList> download(FolderOptions options = {}, CancelFlag cancel = {}, ProgressFn progress = {}) {
    TransferClient client{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
    return rt.run(download_folder(client, "share/top", local, {}, std::move(progress), std::move(cancel), options));
  }
  // The download, cancelled from another thread once `ready` holds.
  Result<FailureList> download_cancelled_when(const std::function<bool()>& ready) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
      while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel->store(true);
    });
    auto r = download({}, cancel);
    canceller.join();
    return r;
  }
  // Everything below the temporary tree except the chosen folder's parent.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tree.root())) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(Hostile, NamesThatEscapeEndTheWalkBeforeAnythingIsWritten) {
  const std::string cases[] = {"..", ".", "a/b", ""};
  for (const auto& bad : cases) {
    script->list = [bad](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
      if (path == "share/top") return std::vector{hostile_dir("fine"), hostile_file("ok.txt", 1)};
      return std::vector{hostile_file("x", 1), hostile_dir(bad)};
    };
    script->content = [](const std::string&) { return std::string("x"); };
    auto r = download();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format(fmt::runtime(kTextBadEntryName), quoted_name(bad)));
    EXPECT_EQ(written(), std::vector<std::string>{save.string()}) << bad;
    EXPECT_EQ(script->reads.load(), 0);
  }
}

// Names that cannot be local names, or that the server could not be asked
// for by name, leave out only that entry, listed with the reason.
TEST_F(Hostile, NamesThatCannotBeLocalNamesAreListedAndSkipped) {
  for (const std::string& bad : {std::string(256, 'x'), std::string("a\\b"), std::string("c:d"), std::string("con"),
                                 std::string("tail."), std::string("q?")}) {
    script->list = [bad](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
      if (path == "share/top") return std::vector{hostile_dir(bad), hostile_file("ok.txt", 1)};
      return std::vector<proto::EntryMeta>{};
    };
    script->content = [](const std::string&) { return std::string("x"); };
    auto r = download();
    ASSERT_TRUE(r) << bad << ": " << r.error().message();
    EXPECT_EQ(*r, (FailureList{{bad, std::string(kTextUnaddressableNameSkipped)}})) << bad;
    EXPECT_EQ(script->lists.load(), 1) << bad;
    EXPECT_EQ(server::testing::slurp((local / "ok.txt").string()), "x");
    script->lists = 0;
    fs::remove_all(local);
  }
}

TEST_F(Hostile, LoopingAndHugeTreesStopAtTheirBounds) {
  script->content = [](const std::string&) { return std::string("x"); };
  // Every folder holds itself again: the depth bound, or with long names
  // the local path bound, ends it.
  script->list = [](const std::string&) { return std::optional(std::vector{hostile_dir("loop")}); };
  FolderOptions small;
  small.max_depth = 40;
  auto deep = download(small);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), fmt::format(fmt::runtime(kTextRemoteTooDeep), 40));
  EXPECT_EQ(script->lists.load(), 41);

  script->list = [](const std::string&) { return std::optional(std::vector{hostile_dir(std::string(200, 'l'))}); };
  auto long_path = download();
  ASSERT_FALSE(long_path);
  EXPECT_NE(long_path.error().message().find("本地路径过长（超过 4096 字节）"), std::string::npos);

  script->list = [](const std::string&) {
    std::vector<proto::EntryMeta> many;
    for (int i = 0; i < 100'000; ++i) many.push_back(hostile_file("f" + std::to_string(i), 1));
    return std::optional(std::move(many));
  };
  FolderOptions bounded;
  bounded.max_entries = 50'000;
  auto huge = download(bounded);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), fmt::format(fmt::runtime(kTextRemoteTooLarge), 50'000));
  // The same listing under a byte bound on the paths the walk keeps.
  FolderOptions few_bytes;
  few_bytes.max_path_bytes = 100'000;
  auto heavy = download(few_bytes);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message(), fmt::format(fmt::runtime(kTextRemoteNamesTooLarge), 100'000));
  EXPECT_EQ(written(), std::vector<std::string>{save.string()});
}

TEST_F(Hostile, CancellingDuringTheWalkEndsIt) {
  script->list_delay = 20ms;
  script->list = [](const std::string&) { return std::optional(std::vector{hostile_dir("loop")}); };
  auto r = download_cancelled_when([&] { return script->lists.load() >= 3; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_LT(script->lists.load(), 10);

  // A listing the server is slow to answer: the cancel does not wait for it.
  script->list_delay = 5s;
  script->lists = 0;
  auto later = std::make_shared<std::atomic<bool>>(false);
  std::thread slow_canceller([&] {
    while (script->lists.load() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    later->store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  r = download({}, later);
  const auto took = std::chrono::steady_clock::now() - began;
  slow_canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_LT(took, 2s);
}

TEST_F(Hostile, AFileThatFailsIsSkippedAndSummarised) {
  // Three files of 10, 20 and 30 bytes; the second cannot be read.
  script->list = [](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
    if (path == "share/top")
      return std::vector{hostile_dir("empty"), hostile_file("a", 10), hostile_file("b", 20), hostile_file("c", 30)};
    return std::vector<proto::EntryMeta>{};
  };
  script->content = [](const std::string& path) -> std::optional<std::string> {
    if (path == "share/top/a") return std::string(10, 'a');
    if (path == "share/top/c") return std::string(30, 'c');
    return std::nullopt;
  };
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto r = download({}, {}, [&](std::uint64_t d, std::uint64_t t) {
    std::lock_guard g(m);
    reports.emplace_back(d, t);
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().path, "b");
  EXPECT_EQ(r->front().text, "没有这个文件");
  EXPECT_EQ(summarize_failures(*r), "1 个文件失败（已跳过），如：b: 没有这个文件");
  EXPECT_EQ(server::testing::slurp((local / "a").string()), std::string(10, 'a'));
  EXPECT_EQ(server::testing::slurp((local / "c").string()), std::string(30, 'c'));
  EXPECT_TRUE(fs::is_directory(local / "empty"));
  EXPECT_FALSE(fs::exists(local / "b"));
  // The small files move side by side: a and c report their own bytes as
  // they finish, in either order, never the failed file's.
  using P = std::pair<std::uint64_t, std::uint64_t>;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0] == P(10, 60) || reports[0] == P(30, 60)) << reports[0].first;
  EXPECT_EQ(reports[1], P(40, 60));

  // Again: the files already there are left alone unless overwriting.
  std::ofstream(local / "a") << "mine";
  auto again = download();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0], (FileFailure{"a", std::string(kTextExistsNotReplaced)}));
  EXPECT_EQ(server::testing::slurp((local / "a").string()), "mine");
  FolderOptions overwrite;
  overwrite.overwrite = true;
  auto replaced = download(overwrite);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 1u);
  EXPECT_EQ(server::testing::slurp((local / "a").string()), std::string(10, 'a'));
}

// A listed small file costs one Read and one version call: the listing
// stands for the stat. Bytes that are not the version the server gives are
// never kept, in a folder or alone; a file that changed since the listing
// (other length, other bytes) goes the whole way and arrives as it is now.
TEST_F(Hostile, ListedSmallFilesAreReadOnceAndKeptOnlyAsTheServersVersion) {
  const std::map<std::string, std::string> now = {{"share/top/same", std::string(10, 'a')},
                                                  {"share/top/grew", std::string(25, 'g')},
                                                  {"share/top/shrank", std::string(5, 's')},
                                                  {"share/top/bad", std::string(7, 'b')}};
  script->list = [](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
    if (path == "share/top")
      return std::vector{hostile_file("same", 10), hostile_file("grew", 10), hostile_file("shrank", 30),
                         hostile_file("bad", 7)};
    return std::vector<proto::EntryMeta>{};
  };
  script->content = [now](const std::string& path) -> std::optional<std::string> {
    auto it = now.find(path);
    if (it == now.end()) return std::nullopt;
    return it->second;
  };
  script->version = [](const std::string& path) -> std::optional<std::string> {
    if (path == "share/top/bad") return to_hex(blake3_256(std::string_view("other bytes")));
    return std::nullopt;
  };
  auto r = download();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), (FileFailure{"bad", std::string(kTextDownloadDiscarded)}));
  EXPECT_EQ(server::testing::slurp((local / "same").string()), std::string(10, 'a'));
  EXPECT_EQ(server::testing::slurp((local / "grew").string()), std::string(25, 'g'));
  EXPECT_EQ(server::testing::slurp((local / "shrank").string()), std::string(5, 's'));
  EXPECT_FALSE(fs::exists(local / "bad"));
  EXPECT_FALSE(fs::exists(local / "bad.download-part"));
  // "same" took one Read and one version; each of the others went twice, the
  // second time after a stat.
  EXPECT_EQ(script->stats.load(), 3);
  EXPECT_EQ(script->reads.load(), 7);
  EXPECT_EQ(script->hashes.load(), 7);

  TransferClient alone{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
  auto single = rt.run(download_file(alone, "share/top/bad", save / "bad"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), kTextDownloadDiscarded);
  EXPECT_FALSE(fs::exists(save / "bad"));
  EXPECT_FALSE(fs::exists(save / "bad.download-part"));
}

// A folder upload needs no entry back: a Write for each file, no stat.
TEST_F(Hostile, AFolderUploadMakesNoStat) {
  tree.file("src/a", "a");
  tree.file("src/sub/b", "bb");
  TransferClient client{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
  auto up = rt.run(upload_folder(client, tree.at("src"), "share/dst"));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->empty());
  EXPECT_EQ(script->writes.load(), 2);
  EXPECT_EQ(script->stats.load(), 0);
}

// Small files move eight at a time; a chunked file among them moves on its
// own (no other file's data while its chunks come), and every file arrives.
TEST_F(Hostile, SmallFilesMoveEightAtATimeAndAChunkedOneAlone) {
  const std::uint64_t big = 2'097'152;
  std::vector<proto::EntryMeta> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(hostile_file("s" + std::to_string(i), 100));
  entries.insert(entries.begin() + 10, hostile_file("big", big));
  script->list = [&](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
    if (path == "share/top") return entries;
    return std::vector<proto::EntryMeta>{};
  };
  script->content = [&](const std::string& path) -> std::optional<std::string> {
    if (path == "share/top/big") return std::string(big, 'B');
    if (path.starts_with("share/top/s")) return std::string(100, path.back());
    return std::nullopt;
  };
  script->read_delay = std::chrono::milliseconds(30);
  auto r = download();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  for (const auto& e : entries) EXPECT_EQ(fs::file_size(local / e.name), e.size) << e.name;
  std::lock_guard g(script->mutex);
  int now = 0, most = 0;
  bool big_moving = false;
  for (const auto& ev : script->read_events) {
    const bool is_big = ev.ends_with("/big");
    if (ev[0] == '+') {
      ++now;
      EXPECT_FALSE(big_moving) << "a file started beside the chunked one: " << ev;
      if (is_big) {
        EXPECT_EQ(now, 1) << "the chunked file started beside others";
        big_moving = true;
      }
    } else {
      --now;
      if (is_big) big_moving = false;
    }
    most = std::max(most, now);
  }
  EXPECT_EQ(most, 8);
}

// A cancel while eight files are in flight starts no further file, lets
// those in flight end, and leaves no part file of any of them.
TEST_F(Hostile, CancelWithEightFilesInFlightLeavesNoPartFiles) {
  std::vector<proto::EntryMeta> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(hostile_file("s" + std::to_string(i), 100));
  script->list = [&](const std::string& path) -> std::optional<std::vector<proto::EntryMeta>> {
    if (path == "share/top") return entries;
    return std::vector<proto::EntryMeta>{};
  };
  script->content = [](const std::string& path) -> std::optional<std::string> { return std::string(100, path.back()); };
  script->read_delay = std::chrono::milliseconds(300);
  auto r = download_cancelled_when([&] { return script->reads.load() >= 8; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_LE(script->reads.load(), 8);
  for (const auto& e : fs::directory_iterator(local))
    EXPECT_FALSE(e.path().native().ends_with(".download-part")) << e.path();
}

// Both directions through the real file service.
class RealService : public ::testing::Test {
 protected:
  quic::testing::Runtime rt;
  LoopbackPeers peers{rt};
  TempTree tree;
  std::string share = tree.dir("share");

  TransferClient client() {
    auto ctx = server::testing::make_context(tree.dir("default"), {{"docs", share}});
    return TransferClient{peers.connect(LoopbackPeers::file_service(ctx)), std::nullopt};
  }
};

TEST_F(RealService, ATreeGoesUpAndComesBackWithoutLitterOrSpecialFiles) {
  tree.dir("src/empty/deeper");
  tree.file("src/top.txt", "top");
  tree.file("src/sub/x.bin", std::string(5000, 'x'));
  tree.file("src/sub/zero", "");
  // What earlier interrupted transfers left (or user files of such names),
  // and what a walk cannot send.
  tree.file("src/sub/x.bin.upload-part.json", "{}");
  tree.file("src/big.iso.download-part", "partial");
  tree.file("src/big.iso.download-part.json", "{}");
  tree.file("src/big.iso.download-part.tmp", "{");
  ASSERT_EQ(::mkfifo(tree.at("src/pipe").c_str(), 0600), 0);
  tree.link("src/sub/loop", "..");

  auto c = client();
  std::vector<std::string> begun;
  auto up = rt.run(upload_folder(c, tree.at("src"), "docs/dst",
                                 [&](const std::string& p, std::size_t, std::size_t) { begun.push_back(p); }));
  ASSERT_TRUE(up) << up.error().message();
  std::sort(begun.begin(), begun.end());
  EXPECT_EQ(begun, (std::vector<std::string>{"sub/x.bin", "sub/zero", "top.txt"}));
  std::vector<std::string> skipped;
  for (const auto& f : *up) {
    skipped.push_back(f.path);
    if (is_resume_file(f.path)) EXPECT_EQ(f.text, kTextResumeFileSkipped) << f.path;
    else EXPECT_FALSE(f.text.empty()) << f.path;
  }
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"big.iso.download-part", "big.iso.download-part.json",
                                               "big.iso.download-part.tmp", "pipe", "sub/loop",
                                               "sub/x.bin.upload-part.json"}));
  EXPECT_TRUE(fs::is_directory(share + "/dst/empty/deeper"));
  EXPECT_FALSE(fs::exists(share + "/dst/sub/x.bin.upload-part.json"));
  EXPECT_FALSE(fs::exists(share + "/dst/big.iso.download-part"));

  // Back down, into a folder named after the remote one.
  auto back = rt.run(download_folder(c, "docs/dst", tree.at("back/dst")));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
  EXPECT_TRUE(fs::is_directory(tree.at("back/dst/empty/deeper")));
  EXPECT_EQ(server::testing::b3sum(tree.at("back/dst/sub/x.bin")), server::testing::b3sum(tree.at("src/sub/x.bin")));
  EXPECT_EQ(server::testing::slurp(tree.at("back/dst/top.txt")), "top");
  EXPECT_EQ(fs::file_size(tree.at("back/dst/sub/zero")), 0u);
}

// A remote folder where files sit beside others named like their part
// files and records (a copied Downloads folder, an interrupted download next
// to a finished one): the look-alikes are left out and listed, never moved,
// removed or swapped by their sibling's download, and every other file
// arrives exact, fresh and over an earlier copy alike.
TEST_F(RealService, NamesOfASiblingsResumeFilesAreLeftOutAndListed) {
  // Base files from 30 B to the chunking threshold, each with look-alikes.
  std::map<std::string, std::string> remote;
  auto put = [&](const std::string& rel, std::size_t size, char fill) {
    std::string bytes(size, fill);
    for (std::size_t i = 0; i < size; i += 4093) bytes[i] = static_cast<char>(i / 4093);
    remote[rel] = bytes;
    tree.file("share/top/" + rel, bytes);
  };
  put("a3.pdf", 30, 'a');
  put("a3.pdf.download-part", 30, 'p');
  put("a3.pdf.download-part.json", 30, 'j');
  put("a3.pdf.download-part.tmp", 30, 't');
  put("x.bin", 200'000, 'x');
  put("x.bin.download-part", 4'096, 'q');
  put("big.iso", 2'097'152, 'b');
  put("big.iso.download-part.json", 120, 'r');
  put("sub/n.txt", 5'000, 'n');
  put("sub/n.txt.download-part", 5'000, 'm');
  // No sibling of these names: plain files.
  put("lone.download-part", 40, 'l');
  put("sub/x.bin.download-part.json", 50, 'k');
  const std::set<std::string> left_out = {"a3.pdf.download-part", "a3.pdf.download-part.json",
                                          "a3.pdf.download-part.tmp", "x.bin.download-part",
                                          "big.iso.download-part.json", "sub/n.txt.download-part"};

  auto c = client();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Even rounds into a fresh folder, odd ones over the copy just made.
    const bool overwrite = round % 2 == 1;
    const fs::path into = tree.at(fmt::format("got{}/top", round / 2));
    FolderOptions options;
    options.overwrite = overwrite;
    auto got = rt.run(download_folder(c, "docs/top", into, {}, {}, {}, options));
    ASSERT_TRUE(got) << got.error().message();
    std::set<std::string> listed;
    for (const auto& f : *got) {
      EXPECT_EQ(f.text, kTextSiblingResumeNameSkipped) << f.path;
      listed.insert(f.path);
    }
    EXPECT_EQ(listed, left_out);
    std::set<std::string> present;
    for (const auto& e : fs::recursive_directory_iterator(into))
      if (e.is_regular_file()) present.insert(fs::relative(e.path(), into).string());
    for (const auto& [rel, bytes] : remote) {
      if (left_out.contains(rel)) {
        EXPECT_FALSE(present.contains(rel)) << rel;
      } else {
        ASSERT_TRUE(present.contains(rel)) << rel;
        EXPECT_TRUE(server::testing::slurp((into / rel).string()) == bytes) << rel;
      }
    }
    EXPECT_EQ(present.size(), remote.size() - left_out.size());
  }
}

// Names the server lists but cannot be asked for again, or that cannot be
// local names, and a folder named like a sibling's part file: each is left
// out and listed with its reason, folders with what they hold, and every
// other file arrives exact.
TEST_F(RealService, NamesThatCannotBeTransferredAreListedWithTheirReason) {
  const std::map<std::string, std::string_view> left_out = {
      {"Why?.pdf", kTextUnaddressableNameSkipped},       {"a:b.txt", kTextUnaddressableNameSkipped},
      {"new\nline", kTextUnaddressableNameSkipped},      {"back\\slash", kTextUnaddressableNameSkipped},
      {"star*\"<>|", kTextUnaddressableNameSkipped},     {"trail.", kTextUnaddressableNameSkipped},
      {"trail ", kTextUnaddressableNameSkipped},         {"del\x7f", kTextUnaddressableNameSkipped},
      {"c1\xc2\x85", kTextUnaddressableNameSkipped},     {"CON.txt", kTextUnaddressableNameSkipped},
      {"bad\xff.txt", kTextNotTextNameSkipped},          {"dir?", kTextUnaddressableNameSkipped},
      {"only/Why?.pdf", kTextUnaddressableNameSkipped},  {"a.pdf.download-part", kTextSiblingResumeNameSkipped}};
  const std::map<std::string, std::string> arrive = {{"plain.txt", "plain"}, {"a.pdf", std::string(3000, 'a')},
                                                     {"only/ok.txt", "ok"}};
  for (const auto& [rel, bytes] : arrive) tree.file("share/top/" + rel, bytes);
  for (const auto& [rel, why] : left_out)
    if (rel != "a.pdf.download-part" && rel != "dir?") tree.file("share/top/" + rel, "x");
  tree.file("share/top/dir?/inner.txt", "inner");
  tree.file("share/top/a.pdf.download-part/inside.txt", "inside");

  auto c = client();
  const fs::path into = tree.at("got/top");
  auto got = rt.run(download_folder(c, "docs/top", into));
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::string> listed;
  for (const auto& f : *got) listed.emplace(f.path, f.text);
  std::map<std::string, std::string> expected;
  for (const auto& [rel, why] : left_out)
    expected.emplace(rel == "bad\xff.txt" ? "bad\uFFFD.txt" : rel, std::string(why));
  EXPECT_EQ(listed, expected);
  std::map<std::string, std::string> present;
  for (const auto& e : fs::recursive_directory_iterator(into))
    if (!e.is_directory()) present.emplace(fs::relative(e.path(), into).string(), server::testing::slurp(e.path().string()));
  EXPECT_EQ(present, arrive);
  EXPECT_FALSE(fs::exists(into / "a.pdf.download-part"));

  // A local folder where a part file would go: the file fails in a sentence
  // of ours, never the system's bare text.
  const fs::path again = tree.at("again/top");
  fs::create_directories(again / "plain.txt.download-part");
  auto blocked = rt.run(download_folder(c, "docs/top", again));
  ASSERT_TRUE(blocked) << blocked.error().message();
  const std::string part_failure =
      fmt::format(fmt::runtime(kTextPartOpenFailed), (again / "plain.txt.download-part").string());
  auto plain = std::find_if(blocked->begin(), blocked->end(), [](const auto& f) { return f.path == "plain.txt"; });
  ASSERT_NE(plain, blocked->end());
  EXPECT_TRUE(plain->text.starts_with(part_failure)) << plain->text;
}

TEST_F(RealService, CancellingAFolderUploadEndsItWithCancelled) {
  tree.file("src/a", "a");
  tree.file("src/b", "b");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto c = client();
  auto up = rt.run(upload_folder(c, tree.at("src"), "docs/dst",
                                 [&](const std::string&, std::size_t i, std::size_t) {
                                   if (i == 2) cancel->store(true);
                                 },
                                 {}, cancel));
  ASSERT_FALSE(up);
  EXPECT_TRUE(is_cancelled(up.error()));
  EXPECT_EQ(up.error().message(), "已取消");
}

// The file service on one connection, then `ended` once it has ended (its
// stream tasks with it).
Task<void> serve_until_ended(std::shared_ptr<quic::Connection> conn, std::shared_ptr<server::FileServiceContext> ctx,
                             std::promise<void>* ended) {
  co_await LoopbackPeers::serve_files(std::move(conn), std::move(ctx));
  ended->set_value();
}

// A folder upload whose connection is gone with files in flight (the
// manager killed, the network lost) leaves no temporary file in the share:
// not once the server has seen the end, nor after a restart.
TEST_F(RealService, AFolderUploadCutOffWithFilesInFlightLeavesNoTemporaryFiles) {
  for (int i = 0; i < 24; ++i) tree.file(fmt::format("src/f{:02}", i), std::string(1 << 20, static_cast<char>('a' + i)));
  auto ctx = server::testing::make_context(tree.dir("default"), {{"docs", share}});
  auto hooks = std::make_shared<server::ServeTestHooks>();
  std::shared_ptr<quic::Connection> manager_end;
  std::atomic<int> writes{0};
  // Cut when the tenth file starts: eight are on the way then.
  hooks->on_request = [&](const proto::Request& req) {
    if (req.is<proto::Request::Write>() && ++writes == 10) manager_end->close(0, "manager gone");
  };
  ctx->test_hooks = hooks;
  std::promise<void> ended;
  auto session = peers.connect([ctx, &ended](std::shared_ptr<quic::Connection> conn) {
    return serve_until_ended(std::move(conn), ctx, &ended);
  });
  manager_end = session.connection;
  TransferClient c{std::move(session), std::nullopt};
  auto up = rt.run(upload_folder(c, tree.at("src"), "docs/dst"));
  EXPECT_TRUE(!up || !up->empty());  // failed, or with the files it could not send listed
  ended.get_future().wait();
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(share))
      if (e.path().filename().string().find("upload-") != std::string::npos) found.push_back(e.path());
    return found;
  };
  EXPECT_GE(writes.load(), 10);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // A restarted server sweeps what it recorded; nothing of this upload is left.
  auto restarted = server::testing::make_context(tree.dir("default"), {{"docs", share}});
  rt.run(server::sweep_stale_uploads(restarted));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace linkrill::client
