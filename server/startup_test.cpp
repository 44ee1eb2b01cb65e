/*
 * Exercises the startup helpers against a recording shell, scratch folders and environment
 * variables. Log lines go in either directly or through the process's loggers, and the events the
 * shell collected are then compared in order. The migration tests share a fixture that points
 * ProgramData at a fresh folder, so each starts from the same old files.
 */
#include "server/startup.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/common/log.hpp"
#include "net/transport/test_support.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "server/test_shell.hpp"

namespace fs = std::filesystem;

namespace {

using corbel_gui::testing::RecordingShell;

TEST(WindowLog, KeptLinesReachThePageAsServerLogEvents) {
  RecordingShell shell;
  corbel_gui::forward_log_line(shell, "");
  corbel_gui::forward_log_line(shell, "2026-01-02T03:04:05.000000Z  WARN 打洞失败\n");
  corbel_gui::forward_log_line(shell, "2026-01-02T03:04:05.000000Z  INFO 已保存\xff \n");
  // Three lines went in and one event came out: neither the empty line nor the WARN line yields
  // one.
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "server-log");
  // Timestamp, level and the trailing space and newline are cut off, and the lone byte 0xff
  // arrives as U+FFFD (ef bf bd).
  EXPECT_EQ(shell.events[0].second, "已保存\xef\xbf\xbd");

  // Through the process's loggers.
  corbel_gui::install_window_logging(shell);
  linkrill::log::get("corbel_gui::test")->info("窗口已打开");
  linkrill::log::get("corbel_gui::test")->debug("细节");
  // The sink refers to this shell: later tests of this process log too.
  linkrill::log::set_log_sinks({});
  // One event from the direct calls plus the info line; the debug line adds none.
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[1].second, "窗口已打开");
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", dir_.c_str(), 1);
    fs::create_directories(old_ / "identity");
    std::ofstream(old_ / "server-config.json") << "old config";
    std::ofstream(old_ / "identity" / "key.pkcs8") << "key";
    std::ofstream(old_ / "identity" / "cert.der") << "cert";
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  static std::string text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must stay the first member: the paths below are initialised from it in declaration order.
  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  fs::path old_ = dir_ / "old";
  // SetUp does not create this folder, so a takeover has to make it.
  fs::path data_ = dir_ / "VANTREL";
};

TEST_F(MigrateTest, MissingFilesAreTakenOver) {
  ASSERT_TRUE(corbel_gui::migrate_data_dir(old_));
  EXPECT_EQ(text(data_ / "server-config.json"), "old config");
  EXPECT_EQ(text(data_ / "identity" / "key.pkcs8"), "key");
  EXPECT_EQ(text(data_ / "identity" / "cert.der"), "cert");
  // Nothing is taken from the old folder.
  EXPECT_TRUE(fs::exists(old_ / "identity" / "key.pkcs8"));
}

TEST_F(MigrateTest, WhatTheDataFolderHasIsKept) {
  fs::create_directories(data_ / "identity");
  std::ofstream(data_ / "server-config.json") << "new config";
  ASSERT_TRUE(corbel_gui::migrate_data_dir(old_));
  EXPECT_EQ(text(data_ / "server-config.json"), "new config");
  // Files are not filled in one by one: the new identity folder is empty, yet the old key stays
  // out of it.
  EXPECT_FALSE(fs::exists(data_ / "identity" / "key.pkcs8"));
}

TEST_F(MigrateTest, AnUnavailableDataFolderFailsTheTask) {
  // A regular file in the parent's place makes creating any folder below it fail.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("ProgramData", (dir_ / "file").c_str(), 1);
  auto r = corbel_gui::migrate_data_dir(old_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("共享数据目录不可用: ")) << r.error();
}

TEST(AutoSync, NoServiceNoEvents) {
  linkrill::transport::testing::ScratchDir scratch;
  ::setenv(linkrill::service_manager::kSocketVariable, (scratch.path() / "absent.sock").c_str(), 1);
  RecordingShell shell;
  corbel_gui::auto_sync_service_binary(shell, std::chrono::milliseconds(0));
  EXPECT_TRUE(shell.events.empty());
}

}  // namespace
