/*
 * Runs the idle lock against a private message bus with a mocked logind instead of the machine's
 * own. The fixture starts the bus, points DBUS_SYSTEM_BUS_ADDRESS at it and then starts the mock,
 * in that order, because each step needs the one before. The code under test and the listing
 * helper open their own connections through that variable, so the tests see a lock as another bus
 * client would. A release reaches the mock with a delay, so the tests poll for it.
 */
#include "server/keep_awake.hpp"

#include <systemd/sd-bus.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "net/transport/test_support.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Inhibitor {
  std::string what, who, why, mode;
};

// logind's list of inhibitors as the bus answers it; nothing while nobody
// owns the name yet.
std::optional<std::vector<Inhibitor>> list_inhibitors() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::vector<Inhibitor>> out;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "ListInhibitors", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
    // Set before reading, so that a reply with no locks gives an empty list, not nullopt.
    out.emplace();
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    // The strings point into the reply; push_back copies them before the unref below frees it.
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
      out->push_back({what, who, why, mode});
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return out;
}

// A private bus daemon on the system-bus address with the mocked logind.
class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address = "unix:path=" + (scratch_.path() / "bus").string();
    auto daemon = linkrill::platform::Child::spawn(
        {"/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}, {}});
    ASSERT_TRUE(daemon) << "dbus-daemon: " << daemon.error().text();
    daemon_.emplace(std::move(*daemon));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // Waits up to about 5 s for the socket, without which the mock could not connect.
    for (int i = 0; i < 500 && !fs::exists(scratch_.path() / "bus"); ++i) std::this_thread::sleep_for(10ms);
    auto mock = linkrill::platform::Child::spawn(
        {"/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"}, {}});
    ASSERT_TRUE(mock) << "dbusmock: " << mock.error().text();
    mock_.emplace(std::move(*mock));
    // A socket alone does not mean that logind answers, so this polls until a listing succeeds.
    for (int i = 0; i < 1000 && !list_inhibitors(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(list_inhibitors()) << "the mocked logind did not come up";
  }
  void TearDown() override {
    mock_.reset();
    daemon_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Counts by reason text alone; a failed listing counts as 0.
  static size_t held_for(const std::string& why) {
    size_t n = 0;
    for (const auto& i : list_inhibitors().value_or(std::vector<Inhibitor>{})) n += i.why == why;
    return n;
  }

  // Declared first and so destroyed last: the folder with the socket outlasts both processes.
  linkrill::transport::testing::ScratchDir scratch_;
  std::optional<linkrill::platform::Child> daemon_, mock_;
};

TEST_F(KeepAwakeTest, TheLockIsHeldUntilReleased) {
  auto lock = corbel_gui::keep_awake_request(corbel_gui::kKeepAwakeReason);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  auto list = list_inhibitors();
  ASSERT_TRUE(list);
  // Exactly one, since no other program takes locks on this private bus.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].what, "idle");
  EXPECT_EQ((*list)[0].why, corbel_gui::kKeepAwakeReason);
  EXPECT_EQ((*list)[0].mode, "block");

  lock->release();
  EXPECT_FALSE(lock->held());
  for (int i = 0; i < 500 && held_for(corbel_gui::kKeepAwakeReason) > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held_for(corbel_gui::kKeepAwakeReason), 0u);

  // Dropping the holder releases as well.
  { auto again = corbel_gui::keep_awake_request("second"); ASSERT_TRUE(again); EXPECT_EQ(held_for("second"), 1u); }
  for (int i = 0; i < 500 && held_for("second") > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held_for("second"), 0u);
}

// Uses no fixture: the address names a socket that nobody created, so opening the bus already
// fails.
TEST(KeepAwake, WithoutASystemBusTheRequestFails) {
  linkrill::transport::testing::ScratchDir scratch;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (scratch.path() / "no-bus").string()).c_str(), 1);
  auto lock = corbel_gui::keep_awake_request(corbel_gui::kKeepAwakeReason);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("电源请求失败（未启用线程级回退）: ")) << lock.error();
}

}  // namespace
