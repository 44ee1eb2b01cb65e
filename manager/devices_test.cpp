/*
 * Runs the server list against real files on disk. Each test gets an emptied directory named after
 * itself, points the app's data folder into it, then calls the page commands or the load and save
 * functions and checks the answers as well as what is left in the folder. Because every operation
 * rereads devices.json, a list planted with write() takes effect at the next call. The last test
 * also fills the shared connection slot, which decides the active flag and what a removal closes.
 */
#include "manager/devices.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "manager/connection.hpp"
#include "net/client/test_support.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;

std::string fp(char c) { return std::string(64, c); }

class Devices : public ::testing::Test {
 protected:
  // The directory is cleared before a test rather than after it, so its files stay on disk until
  // the next run. Only the path is set here: the data folder itself does not exist until write()
  // or a save creates it.
  void SetUp() override {
    dir = fs::path(LINKRILL_BINARY_DIR) / "devices_test" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    app.data_dir_override = dir / "com.orvelle.ferrant";
  }
  fs::path file() const { return *app.data_dir_override / "devices.json"; }
  // An ofstream does not create missing folders, hence the create_directories first. The stream is
  // a temporary that closes at the end of its statement, so the bytes are in the file before the
  // caller goes on.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const auto& d : load_devices(app)) out.push_back(d.id);
    return out;
  }

  fs::path dir;
  // Must stay above app, which is initialised from it and works on this same object: members are
  // built in declaration order and destroyed in reverse.
  AppState state;
  App app{state, linkrill::Executor(), std::nullopt, {}, {}};
};

TEST_F(Devices, StrictReaderRefusesWhatIsNotAList) {
  const std::string entry = R"({"id":1,"fingerprint":")" + fp('a') + R"(","note":"n","added_at":5})";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The id cases walk the limits: 9007199254740991 (2^53-1) is accepted and one more is refused.
  // 2^64-1 still fits uint64_t, so only the range check can refuse it, while 2^64 no longer fits
  // and reaches the reader as a float.
  const Case cases[] = {
      {"plain", "[" + entry + "]", true},
      {"byte-order marks and blanks", "\xEF\xBB\xBF\xEF\xBB\xBF \n[" + entry + "]\n ", true},
      {"unknown keys ignored", R"([{"id":1,"fingerprint":"x","note":"","added_at":0,"extra":[1]}])", true},
      {"fingerprint unchecked on read", R"([{"id":1,"fingerprint":"ABC","note":"","added_at":0}])", true},
      {"upper-case duplicates read as stored",
       "[" + entry + R"(,{"id":2,"fingerprint":")" + fp('A') + R"(","note":"","added_at":0}])", true},
      {"largest exact id", R"([{"id":9007199254740991,"fingerprint":"x","note":"","added_at":0}])", true},
      {"empty text", "", false},
      {"object", "{}", false},
      {"duplicate key", R"([{"id":1,"id":2,"fingerprint":"x","note":"","added_at":0}])", false},
      {"float id", R"([{"id":1.0,"fingerprint":"x","note":"","added_at":0}])", false},
      {"float time", R"([{"id":1,"fingerprint":"x","note":"","added_at":1e3}])", false},
      {"negative id", R"([{"id":-1,"fingerprint":"x","note":"","added_at":0}])", false},
      {"id 2^64-1", R"([{"id":18446744073709551615,"fingerprint":"x","note":"","added_at":0}])", false},
      {"id 2^64", R"([{"id":18446744073709551616,"fingerprint":"x","note":"","added_at":0}])", false},
      {"id above 2^53-1", R"([{"id":9007199254740992,"fingerprint":"x","note":"","added_at":0}])", false},
      {"missing note", R"([{"id":1,"fingerprint":"x","added_at":0}])", false},
      {"note not text", R"([{"id":1,"fingerprint":"x","note":null,"added_at":0}])", false},
      {"not UTF-8", "[{\"id\":1,\"fingerprint\":\"\xff\",\"note\":\"\",\"added_at\":0}]", false},
      {"trailing content", "[" + entry + "] x", false},
      {"half written", "[" + entry.substr(0, 20), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_devices(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    write(c.text);
    // Works as a validity check only because every valid case holds at least one entry; a valid
    // "[]" would load as empty too and fail here.
    EXPECT_EQ(load_devices(app).empty(), !c.valid) << c.name;
  }
}

TEST_F(Devices, AddTrimsChecksAndStoresLowerCase) {
  auto added = device_add(app, " \n\t" + fp('A') + "\r\n", "  办公室  ");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)[0]["fingerprint"], fp('a'));
  EXPECT_EQ((*added)[0]["note"], "办公室");
  EXPECT_EQ((*added)[0]["id"], 1);
  EXPECT_EQ((*added)[0]["active"], false);
  // The stored text is lower case by now, so the digits first given as 'A' and now as 'a' count as
  // the same server.
  EXPECT_EQ(device_add(app, fp('a'), "again").error(), kAlreadyListed);

  std::string before = read();
  // One too short, one too long, one of the right length whose last character is no hex digit, and
  // an empty one.
  for (std::string bad : {std::string(63, 'b'), std::string(65, 'b'), std::string(63, 'b') + "g", std::string()}) {
    EXPECT_EQ(device_add(app, bad, "").error(), kBadFingerprint) << bad;
  }
  EXPECT_EQ(read(), before);

  // Pretty-printed, keys in record order, no final newline.
  auto text = read();
  // Twelve characters: the bracket and newline (2), two spaces, a brace and a newline (6), four
  // spaces (10), then the quote and first letter of "id".
  EXPECT_EQ(text.substr(0, 12), "[\n  {\n    \"i");
  EXPECT_LT(text.find("\"id\""), text.find("\"fingerprint\""));
  EXPECT_LT(text.find("\"note\""), text.find("\"added_at\""));
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(device_add(app, fp('b'), "   ").value()[1]["note"], "");
}

// The planted fingerprints are one letter long, which works because reading does not check them;
// only an add does.
TEST_F(Devices, IdsAreLargestPlusOneAndRefusedPastTheExactRange) {
  write(R"([{"id":1,"fingerprint":"a","note":"","added_at":0},{"id":2,"fingerprint":"b","note":"","added_at":0},)"
        R"({"id":5,"fingerprint":"c","note":"","added_at":0}])");
  ASSERT_TRUE(device_add(app, fp('1'), ""));
  // The new id is 5 + 1 = 6; the gap at 3 and 4 is not filled.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 5, 6}));
  ASSERT_TRUE(device_remove(app, 6));
  ASSERT_TRUE(device_add(app, fp('2'), ""));
  // With 6 removed the largest id is 5 again, so 6 is handed out a second time: an id is unique
  // within the list, not over time.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 5, 6}));

  write(R"([{"id":9007199254740991,"fingerprint":"a","note":"","added_at":0}])");
  auto refused = device_add(app, fp('3'), "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("已用尽"), std::string::npos);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{9007199254740991}));
}

TEST_F(Devices, NoteChangeAndRemovalOfUnknownIds) {
  ASSERT_TRUE(device_add(app, fp('a'), "x"));
  EXPECT_EQ(device_update_note(app, 7, "y").error(), kNoSuchDevice);
  EXPECT_EQ(device_remove(app, 7).error(), kNoSuchDevice);
  auto changed = device_update_note(app, 1, " 家里 ");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0]["note"], "家里");
  // A fresh listing comes from the file, so this shows that the note was saved and not just
  // answered.
  EXPECT_EQ(device_list(app).value()[0]["note"], "家里");
}

TEST_F(Devices, UnreadableFileIsKeptAsideBeforeTheFirstChange) {
  write("[{\"id\":1,");  // a write cut short
  EXPECT_TRUE(device_list(app).value().empty());
  ASSERT_TRUE(device_add(app, fp('c'), ""));
  // The unreadable list counts as empty, so numbering starts again at 1.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1}));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    if (e.path().filename().string().starts_with("devices.json.bad-")) {
      ++aside;
      std::ifstream in(e.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[{\"id\":1,");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(Devices, FailedWriteLeavesTheOldFileWhole) {
  // A file-size limit below the new list makes the write fail for any user.
  ASSERT_TRUE(device_add(app, fp('a'), "one"));
  std::string before = read();
  struct ::rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // the write fails with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct ::rlimit small = old;
  // The old list just fits; the new one has a second entry and cannot.
  small.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is judged only after the limit and the handler are restored: a failing ASSERT
  // leaves the test at once and would otherwise keep both in force for the tests that follow.
  auto r = device_add(app, fp('b'), "two");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存设备列表失败: ")) << r.error();
  EXPECT_EQ(read(), before);
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename(), "devices.json") << "left behind: " << e.path();
}

// Two managers saving at once: every save lands whole, none fails on the
// other's temporary file.
TEST_F(Devices, ConcurrentWritersEachSaveWhole) {
  constexpr int kWriters = 8;
  constexpr int kSaves = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        // Ids run from 1 to 80 without repeats; writer 7's last save, for example, has 7 * 10 + 9
        // + 1 = 80.
        Device d{static_cast<uint64_t>(w * kSaves + i + 1), fp('a'), "n", 0};
        if (!save_devices(app, {d})) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Whichever rename came last decides the content. A mixed or cut file would read as an empty
  // list and give 0.
  EXPECT_EQ(load_devices(app).size(), 1u);
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename(), "devices.json") << "left behind: " << e.path();
}

TEST_F(Devices, ActiveFlagAndRemovalOfTheConnectedServer) {
  linkrill::quic::testing::Runtime rt;
  linkrill::client::testing::LoopbackPeers peers(rt);
  auto reply = std::make_shared<linkrill::proto::Response>(linkrill::proto::Response::Ok{});
  auto session = peers.connect(linkrill::client::testing::LoopbackPeers::scripted(reply));
  // This one gets id 1 and the connected server id 2, which the removals below rely on.
  ASSERT_TRUE(device_add(app, fp('a'), ""));
  ASSERT_TRUE(device_add(app, session.peer_fingerprint, ""));
  state.connection.with([&](auto& slot) { slot = ActiveConnection{session, "127.0.0.1:1", "p2p", std::nullopt, nullptr}; });

  auto list = device_list(app).value();
  EXPECT_EQ(list[0]["active"], false);
  EXPECT_EQ(list[1]["active"], true);

  ASSERT_TRUE(device_remove(app, 1));  // not the connected one
  EXPECT_EQ(state.generation.load(), 0u);
  EXPECT_FALSE(session.connection->is_closed());

  ASSERT_TRUE(device_remove(app, 2));
  // Waiting on the server's end shows that the code and reason really crossed the connection.
  auto closed = rt.run(peers.server_ends.at(0)->closed());
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason, "device removed");
  EXPECT_EQ(state.generation.load(), 1u);
  auto status = status_snapshot(state);
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(status.dump(), R"({"connected":false,"remote":"","fingerprint":"","mode":"","generation":1})");
}

}  // namespace
}  // namespace ferrant_gui
