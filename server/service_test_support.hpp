// Tests only: the service role under the real service manager, with the
// manager's socket and state and the data folder (a temporary ProgramData)
// in a scratch folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/transport/test_support.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "server/service.hpp"

namespace corbel_gui::testing {

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
uint32_t code_of(const sm::ScResult<T>& r) {
  return r ? 0u : r.error().code;
}

// The service role under the real service manager, with the data folder in
// a temporary ProgramData.
class ServiceRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(sm::kSocketVariable, (dir_ / "sm.sock").c_str(), 1);
    manager_.emplace(dir_, LINKRILL_SM_DAEMON);
    manager_->stop();
    manager_->start({"--env", "ProgramData=" + dir_.string()});
  }

  sm::ServiceHandle install(const fs::path& program, std::vector<std::string> args,
                            uint32_t start_type = sm::kStartAuto) {
    auto scm = sm::ScManager::connect(sm::access::kManagerAll);
    EXPECT_TRUE(scm);
    sm::ServiceConfig c;
    c.name = corbel_gui::kServiceName;
    c.display_name = "VANTREL 文件服务器";
    c.start_type = start_type;
    c.program = program;
    c.args = std::move(args);
    auto h = scm->create_service(c, sm::access::kServiceAll);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return std::move(*h);
  }

  // Polls until `state`; the largest check point seen on the way.
  static std::optional<sm::ServiceStatus> wait_for(sm::ServiceHandle& h, sm::ServiceState state,
                                                   uint32_t* max_check_point = nullptr,
                                                   std::chrono::milliseconds budget = 10s) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      auto st = h.query_status();
      if (st && max_check_point) *max_check_point = std::max(*max_check_point, st->check_point);
      if (st && st->state == state) return *st;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  std::string status_errors() {
    std::ifstream in(dir_ / "VANTREL" / "status-errors.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::optional<sm::testing::Manager> manager_;
};

}  // namespace corbel_gui::testing
