/*
 * Checks the hub's fixed answers, with payload sizes on both sides of the limit, and then how a
 * server details snapshot follows a record shared with the context. Neither test opens a
 * connection or starts a server.
 */
#include "net/server/hub.hpp"

#include <gtest/gtest.h>

#include "net/server/context.hpp"
#include "net/server/server_details.hpp"

namespace linkrill::server {
namespace {

using proto::Request;
using proto::Response;

TEST(SignalHub, FixedAnswers) {
  SignalHub hub;
  // One byte over the limit, the smallest payload that is refused; the next send uses the largest
  // one that passes.
  auto big = hub.signal_send(Request::SignalSend{"peer", proto::Bytes(65537, 1)});
  ASSERT_TRUE(big.is<Response::Error>());
  EXPECT_EQ(big.get<Response::Error>()->text, "信令过大: 65537 > 65536");
  auto fits = hub.signal_send(Request::SignalSend{"peer", proto::Bytes(65536, 1)});
  ASSERT_TRUE(fits.is<Response::Delivered>());
  EXPECT_FALSE(fits.get<Response::Delivered>()->delivered);
  // The large wait value has no effect, since the answer comes straight from a plain call.
  auto polled = hub.poll_signals(Request::PollSignals{60000});
  ASSERT_TRUE(polled.is<Response::Signals>());
  EXPECT_TRUE(polled.get<Response::Signals>()->signals.empty());
  auto online = hub.list_online_nodes();
  ASSERT_TRUE(online.is<Response::OnlineNodes>());
  EXPECT_TRUE(online.get<Response::OnlineNodes>()->nodes.empty());
  auto lookup = hub.lookup_node(Request::LookupNode{std::string(64, 'a')});
  ASSERT_TRUE(lookup.is<Response::OnlineNode>());
  EXPECT_FALSE(lookup.get<Response::OnlineNode>()->node);
  EXPECT_EQ(hub.directory_info(), Response(Response::DirectoryInfo{proto::SignalDirectoryInfo{"", 0, false}}));
}

TEST(ServerDetails, SnapshotFollowsTheSharedRecord) {
  auto details = std::make_shared<ServerDetails>();
  auto ctx = build_file_service_context("/srv", {}, {}, details);
  EXPECT_EQ(server_details_snapshot(*ctx), Response(Response::Error{"服务器信息不可用"}));
  // The record is set after the context was built, so the next check passes only if the context
  // shares the record instead of holding a copy taken at build time.
  details->set(Response::ServerInfo{"file-server"});
  EXPECT_EQ(server_details_snapshot(*ctx), Response(Response::ServerInfo{"file-server"}));
  // A context built with no record at all must still answer with an error.
  auto none = build_file_service_context("/srv", {}, {}, nullptr);
  EXPECT_TRUE(server_details_snapshot(*none).is<Response::Error>());
}

}  // namespace
}  // namespace linkrill::server
