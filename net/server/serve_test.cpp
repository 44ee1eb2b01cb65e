/*
 * Drives the request-serving loop over an in-memory connection against real folders in a temporary
 * tree, checking answers, effects on disk and log lines. The Serving fixture starts the loop
 * before a test body runs, and its helpers open a new stream per request: call for a plain round
 * trip, write for an upload, raw for broken or silent streams. Tests that need another context or
 * deadline close the client, join the serving task and call start again. The same close-then-join
 * order ends each test, because the closer refers to fixture members.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/common/timeout.hpp"
#include "net/server/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "net/common/log.hpp"
#include "net/common/test_log.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/memory_stream.hpp"
#include "net/server/server_details.hpp"
#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using testing::slurp;
using testing::TempTree;

using linkrill::testing::LogCapture;

// Member order matters: the tree comes before the folders made in it, and those before the context
// built from them. The close fields are destroyed before the runtime, so the serving task must be
// joined in TearDown and not left to the destructors.
class Serving : public ::testing::Test {
 protected:
  LogCapture logs;
  TempTree t;
  std::string ro = t.dir("ro");
  std::string rw = t.dir("rw");
  std::shared_ptr<ServerDetails> details = std::make_shared<ServerDetails>();
  std::shared_ptr<FileServiceContext> ctx =
      build_file_service_context(t.dir("default"), {{"ro", ro}, {"rw", rw}}, {"ro"}, details);
  Runtime rt{2};
  std::shared_ptr<proto::MemoryConnection> client, server;
  TaskHandle<void> serving;
  std::atomic<int> close_code{-1};
  // A plain string, written by the closer before close_code; read it only after the serving task
  // has been joined.
  std::string close_reason;

  // May be called again once the old connection is closed and its task joined; it then replaces
  // client, server and serving, and picks up the current ctx.
  void start(ServeTiming timing = {}) {
    auto [c, s] = proto::memory_connection_pair();
    client = c;
    server = s;
    // The copied pointer keeps this connection's server end alive for the closer even after a
    // later start has replaced the member.
    auto closer = [this, s = s](std::uint64_t code, std::string_view reason) {
      close_reason = reason;
      close_code = static_cast<int>(code);
      s->close();
    };
    serving = spawn(rt.executor(), accept_request_streams(server, "peer", ctx, closer, nullptr, timing));
  }
  void SetUp() override {
    t.file("ro/f.txt", "read only");
    t.file("rw/a.txt", "a");
    start();
  }
  // Closing comes first because the accept loop runs until its connection ends, and a join before
  // that would wait forever. Some tests have already closed and joined by themselves, so both
  // calls also run a second time.
  void TearDown() override {
    client->close();
    rt.block_on(serving.join());
  }
  Result<Response> call(const Request& req) { return rt.block_on(proto::rpc_round_trip(*client, req)); }
  // The texts in angle brackets keep a broken stream and a successful answer apart from a real
  // Error, so neither can match an expected refusal by accident.
  std::string error_text(const Request& req) {
    auto r = call(req);
    if (!r) return "<stream failed: " + r.error().message() + ">";
    auto* e = r->get<Response::Error>();
    return e ? e->text : "<no error>";
  }
  // A Write and its data on a stream of its own; the final answer.
  Result<Response> write(Request::Write req, proto::Bytes data) {
    return rt.block_on([](proto::Connection& c, Request::Write w, proto::Bytes d) -> Task<Result<Response>> {
      LR_CO_TRY_ASSIGN(auto s, co_await c.open_bi());
      const Request req{std::move(w)};
      LR_CO_TRY(co_await proto::send_frame_timed(*s.send, req));
      LR_CO_TRY_ASSIGN(Response state, co_await proto::read_response_timed(*s.recv, 10s));
      // A refused upload gets its final answer in place of UploadState; it is returned at once and
      // no data is sent.
      if (!state.is<Response::UploadState>()) co_return state;
      LR_CO_TRY(co_await s.send->write_all(d));
      // Ends the data before the second read, which fetches the answer to the finished upload.
      LR_CO_TRY(co_await s.send->finish());
      co_return co_await proto::read_response_timed(*s.recv, 10s);
    }(*client, std::move(req), std::move(data)));
  }
  // A raw stream: `payload` as one frame (or nothing), then the end of the
  // send half; returns what the client reads back.
  Result<Response> raw(std::optional<proto::Bytes> payload, bool finish = true) {
    // With finish false the send half stays open, so the server can neither read a request nor see
    // an end and is left waiting.
    return rt.block_on([](proto::Connection& c, std::optional<proto::Bytes> p, bool fin) -> Task<Result<Response>> {
      LR_CO_TRY_ASSIGN(auto s, co_await c.open_bi());
      if (p) LR_CO_TRY(co_await proto::write_frame(*s.send, *p));
      if (fin) LR_CO_TRY(co_await s.send->finish());
      co_return co_await proto::read_response_timed(*s.recv, 10s);
    }(*client, std::move(payload), finish));
  }
};

TEST_F(Serving, EveryRequestKindOverAConnection) {
  // Without a record set, GetServerInfo would be answered with an Error instead of the value
  // expected in the table below.
  details->set(Response::ServerInfo{"file-server"});
  std::string hash_ok;
  {
    auto r = call(Request::HashFile{"rw/a.txt"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is<Response::FileHash>());
    // A 32-byte hash written as two hex digits per byte gives 64 characters.
    EXPECT_EQ(r->get<Response::FileHash>()->hex.size(), 64u);
  }
  struct Case {
    Request req;
    Response want;
  };
  // The cases run in order and share one tree. The copy and move put b.txt into rw/new, so the
  // plain Remove finds it non-empty and the recursive one then clears it. The signal of 65537
  // bytes is one over the limit of 65536, while the one of 3 bytes passes the size check and is
  // merely not delivered.
  const Case cases[] = {
      {Request::List{""}, Response::Entries{{{"ro", proto::EntryKind::Dir, 0, 0}, {"rw", proto::EntryKind::Dir, 0, 0}}}},
      {Request::Mkdir{"rw/new/deeper"}, Response::Ok{}},
      {Request::Copy{"rw/a.txt", "rw/b.txt"}, Response::Ok{}},
      {Request::Move{"rw/b.txt", "rw/new/b.txt"}, Response::Ok{}},
      {Request::Remove{"rw/new", false}, Response::Error{"目录非空（需 recursive）"}},
      {Request::Remove{"rw/new", true}, Response::Ok{}},
      {Request::Stat{"rw/missing"}, Response::Error{"读取元数据 " + rw + "/missing"}},
      {Request::List{"/x"}, Response::Error{"不允许的绝对路径: /x"}},
      {Request::GetServerInfo{}, Response::ServerInfo{"file-server"}},
      {Request::GetCapabilities{}, Response::Capabilities{{2, true, true}}},
      {Request::SignalSend{"x", proto::Bytes(65537)}, Response::Error{"信令过大: 65537 > 65536"}},
      {Request::SignalSend{"x", proto::Bytes(3)}, Response::Delivered{false}},
      {Request::PollSignals{60000}, Response::Signals{}},
      {Request::ListOnline{}, Response::OnlineNodes{}},
      {Request::LookupNode{"me"}, Response::OnlineNode{std::nullopt}},
      {Request::GetDirectoryInfo{}, Response::DirectoryInfo{{"", 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.value.index());
    auto got = call(c.req);
    ASSERT_TRUE(got) << got.error().message();
    Response want = c.want;
    if (auto* e = got->get<Response::Entries>())  // modification times are the folders' own
      for (auto& entry : e->entries) entry.modified_ms = 0;
    EXPECT_EQ(*got, want);
  }
  // Stat is checked apart from the table because its answer carries a modification time that
  // cannot be written down beforehand; the size is 1 for the single letter in the file.
  auto stat = call(Request::Stat{"rw/a.txt"});
  ASSERT_TRUE(stat && stat->is<Response::Meta>());
  EXPECT_EQ(stat->get<Response::Meta>()->entry.size, 1u);
  EXPECT_FALSE(std::filesystem::exists(rw + "/new"));
  EXPECT_EQ(slurp(rw + "/a.txt"), "a");
}

// Each case is checked twice, once by asking the gate directly and once by sending the request, so
// a gate that is right but not consulted also fails.
TEST_F(Serving, ReadOnlyGate) {
  const std::string refused(kReadOnlyRefusal);
  struct Case {
    Request req;
    bool refused;
  };
  // A Move out of ro is refused because it would take the file away from there, while a Copy out
  // only reads it. The case order matters too: rw/a.txt is already removed when it is named as a
  // source for ro/a.txt, so the refusal must come before the source is looked up.
  const Case cases[] = {
      {Request::Mkdir{"ro/x"}, true},
      {Request::Mkdir{"rw/x"}, false},
      {Request::Write{"ro/up.bin", 1, 0, std::nullopt}, true},
      {Request::Write{"rw/up.bin", 1, 0, std::nullopt}, false},
      {Request::Remove{"ro/f.txt", false}, true},
      {Request::Remove{"rw/a.txt", false}, false},
      {Request::Move{"ro/f.txt", "rw/f.txt"}, true},
      {Request::Move{"rw/a.txt", "ro/a.txt"}, true},
      {Request::Copy{"rw/a.txt", "ro/a.txt"}, true},
      {Request::Copy{"ro/f.txt", "rw/f.txt"}, false},  // copying out is allowed
      {Request::List{"ro"}, false},
      {Request::Stat{"ro/f.txt"}, false},
      {Request::Read{"ro/f.txt", 0, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.value.index());
    EXPECT_EQ(refused_as_read_only(*ctx, c.req), c.refused);
    std::string text = error_text(c.req);
    // Only the exact refusal text counts as refused; an allowed request may still fail for some
    // other reason.
    EXPECT_EQ(text == refused, c.refused) << text;
  }
  auto hash = call(Request::HashFile{"ro/f.txt"});
  ASSERT_TRUE(hash && hash->is<Response::FileHash>());
  EXPECT_EQ(slurp(ro + "/f.txt"), "read only");
  // The copy out of the read-only share was really carried out, not just let through the gate.
  EXPECT_EQ(slurp(rw + "/f.txt"), "read only");
  std::string log = logs.text();
  EXPECT_EQ(log.find("创建目录: ro/x"), std::string::npos);  // no line for a refused request
  EXPECT_NE(log.find("创建目录: rw/x"), std::string::npos);
  EXPECT_NE(log.find("复制: ro/f.txt → rw/f.txt"), std::string::npos);
}

// The same folder reached by another name is as read-only as through its
// own alias: a second share of it, and the default folder above it.
TEST_F(Serving, ReadOnlyByFolderIdentity) {
  // The running loop was started with the old context, so it has to end before a new one is built
  // and served.
  client->close();
  rt.block_on(serving.join());
  const std::string def = t.dir("default");
  // One folder with three names: ro/ and again/ are shares of it, and inner/ reaches it through
  // the default folder, where paths without a share alias end up. Only ro is listed as read-only.
  const std::string inner = t.dir("default/inner");
  t.file("default/inner/f.txt", "keep");
  ctx = build_file_service_context(def, {{"ro", inner}, {"again", inner}, {"rw", rw}}, {"ro"}, details);
  start();
  struct Case {
    Request req;
    bool refused;
  };
  // Mkdir of inner/new/deeper names folders that do not exist yet, so the refusal cannot depend on
  // finding the target itself. The path other/x lies in the default folder but outside inner,
  // which shows that the default folder as a whole stays writable.
  const Case cases[] = {
      {Request::Remove{"again/f.txt", false}, true},
      {Request::Remove{"inner/f.txt", false}, true},
      {Request::Remove{"inner", true}, true},
      {Request::Mkdir{"again/x"}, true},
      {Request::Mkdir{"inner/new/deeper"}, true},
      {Request::Write{"inner/up.bin", 1, 0, std::nullopt}, true},
      {Request::Copy{"rw/a.txt", "again/a.txt"}, true},
      {Request::Move{"again/f.txt", "rw/f.txt"}, true},
      {Request::Move{"rw/a.txt", "inner/a.txt"}, true},
      {Request::Copy{"again/f.txt", "rw/f2.txt"}, false},
      {Request::Mkdir{"other/x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.req.value.index()));
    EXPECT_EQ(refused_as_read_only(*ctx, c.req), c.refused);
    std::string text = error_text(c.req);
    EXPECT_EQ(text == kReadOnlyRefusal, c.refused) << text;
  }
  EXPECT_EQ(slurp(inner + "/f.txt"), "keep");
  EXPECT_EQ(slurp(rw + "/f2.txt"), "keep");
  // The refused Move must leave nothing at its destination either; the allowed Copy went to f2.txt
  // so that the two cannot be confused.
  EXPECT_FALSE(std::filesystem::exists(rw + "/f.txt"));
}

// Long jobs that fill the shared blocking pool keep neither listing nor
// metadata nor folder creation waiting.
TEST_F(Serving, MetadataWorkDoesNotWaitBehindLongJobs) {
  // Each job holds its thread until released, so the wait for started to reach this number ends
  // only if the pool can run that many jobs at once. A pool with fewer threads would hang the test
  // there.
  const unsigned busy = std::max(4u, std::thread::hardware_concurrency());
  // The pool outlives the test: its jobs share their flags with it, and the
  // test lets them go and waits for them to end, whatever way it ends.
  struct Gate {
    std::atomic<unsigned> started{0};
    std::atomic<unsigned> ended{0};
    std::atomic<bool> release{false};
  };
  auto gate = std::make_shared<Gate>();
  // Works from its destructor because a failed ASSERT returns from the test early; without it the
  // pool threads would go on spinning in later tests.
  struct Release {
    std::shared_ptr<Gate> gate;
    unsigned busy;
    ~Release() {
      gate->release = true;
      while (gate->ended < busy) std::this_thread::sleep_for(1ms);
    }
  } released{gate, busy};
  auto& started = gate->started;
  for (unsigned i = 0; i < busy; ++i) {
    asio::post(blocking_pool(), [gate] {
      ++gate->started;
      while (!gate->release) std::this_thread::sleep_for(1ms);
      ++gate->ended;
    });
  }
  while (started < busy) std::this_thread::sleep_for(1ms);
  for (const Request& req : {Request{Request::List{"rw"}}, Request{Request::Stat{"rw/a.txt"}},
                             Request{Request::Mkdir{"rw/made"}}}) {
    // The jobs are let go only when the test ends, so a request queued behind them can never be
    // answered in time and shows up as the time-out error.
    auto r = rt.block_on(with_timeout(5s, proto::rpc_round_trip(*client, req), Error(ErrorKind::TimedOut, "waited")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->is<Response::Error>());
  }
}

// An aborted stream stops its hashing between pieces instead of reading the
// whole file first.
TEST_F(Serving, AbortedHashingStopsBetweenPieces) {
  {
    // The unnamed stream creates the empty file and closes it at once, since resize_file needs an
    // existing one.
    std::ofstream(rw + "/huge.bin");
  }
  // 64 shifted by 30 is 68,719,476,736 bytes. Finishing the hash within the 10 seconds allowed
  // below would take almost 7 GB per second, so a prompt end means that the abort was noticed
  // midway.
  std::filesystem::resize_file(rw + "/huge.bin", std::uint64_t{64} << 30);  // sparse
  auto [peer, served] = proto::memory_duplex();
  // The stream task is started directly, without a connection around it, so that the test holds
  // the handle it aborts.
  auto task = spawn(rt.executor(), run_stream_task(std::move(served), "peer", ctx, nullptr));
  const Request hash{Request::HashFile{"rw/huge.bin"}};
  ASSERT_TRUE(rt.block_on(proto::send_frame_timed(*peer.send, hash)));
  // Leaves time for the request to be read and the hashing to begin; an earlier abort would end
  // the task before the work under test.
  std::this_thread::sleep_for(100ms);
  task.abort();
  auto r = rt.block_on(with_timeout(10s, task.join(), Error(ErrorKind::TimedOut, "hashing ran on")));
  ASSERT_FALSE(r);
  // The kind tells the two failures apart: Cancelled comes from the aborted task, TimedOut from
  // the limit on the join.
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().message();
  // The pool thread that ran the job lets go of its copy of the runtime's
  // executor just after it resumed us; the runtime must outlive that.
  std::this_thread::sleep_for(200ms);
}

TEST_F(Serving, FailedRequestsResetTheStream) {
  // Not a Request, a missing file to hash, and a half without any frame.
  for (auto payload : {std::optional<proto::Bytes>(proto::Bytes{0xff, 0xff, 0xff, 0xff}),
                       std::optional<proto::Bytes>(*proto::encode_request_bytes(Request::HashFile{"rw/none"})),
                       std::optional<proto::Bytes>()}) {
    // The send half is finished after each payload, so the third case is an end of stream where a
    // request was due, not a silent peer.
    auto r = raw(payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("code 1") != std::string::npos, true) << r.error().message();
  }
  EXPECT_NE(logs.text().find("请求处理失败: "), std::string::npos);
}

TEST_F(Serving, SilentPeerMeetsTheRequestDeadline) {
  client->close();
  rt.block_on(serving.join());
  // The client's own read allows 10 seconds, so with a deadline of 100 ms it is the server that
  // gives up first.
  start(ServeTiming{100ms});
  auto r = raw(std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream reset by peer: code 1");
  EXPECT_NE(logs.text().find("请求处理失败: 读取请求超时"), std::string::npos);
}

TEST_F(Serving, PeerTextsAreEscapedInTheLog) {
  // The answer names the bad segment with its raw bytes, while the log line shows the whole path
  // with the newline and escape byte spelled out. Only the log is read line by line, so only it
  // needs the escaping.
  EXPECT_EQ(error_text(Request::List{"rw/a\nfake line\x1b[0m"}), "不允许的路径段: a\nfake line\x1b[0m");
  std::string log = logs.text();
  EXPECT_NE(log.find("列出目录: rw/a\\nfake line\\x1b[0m"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nfake line"), std::string::npos);
}

// Each idle stream takes up one task, since the server is still waiting for its request. The
// streams are kept in a vector so that none of them ends early and frees a place.
TEST_F(Serving, AtMost64StreamsAtATime) {
  std::vector<proto::BiStream> idle;
  for (std::size_t i = 0; i < kMaxStreamTasks; ++i) {
    auto s = rt.block_on(client->open_bi());
    ASSERT_TRUE(s);
    idle.push_back(std::move(*s));
  }
  auto waiting = spawn(rt.executor(), proto::rpc_round_trip(*client, Request::GetCapabilities{}));
  // Gives the extra request ample time to be answered if the limit did not hold; without the
  // pause, an unfinished task would prove nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.is_finished());
  rt.block_on(idle.front().send->finish());  // one task ends: its request never comes
  auto answered = rt.block_on(waiting.join());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->is<Response::Capabilities>());
}

TEST_F(Serving, ClosingTheConnectionAbortsAndAwaitsStreamTasks) {
  std::vector<proto::BiStream> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(*rt.block_on(client->open_bi()));
  // Lets the accept loop take up the three streams first, so that the close meets running tasks.
  std::this_thread::sleep_for(50ms);
  client->close();
  rt.block_on(serving.join());
  EXPECT_EQ(close_code.load(), 6);
  EXPECT_EQ(close_reason, "connection owner cancelled");
  // The joined loop has already ended its tasks, so each reset is there to read and the limit of
  // one second is generous.
  for (auto& s : idle) {
    auto r = rt.block_on(proto::read_response_timed(*s.recv, 1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stream reset by peer: code 1");
  }
  // The end of a connection is no failed request and no time-out.
  std::string log = logs.text();
  EXPECT_EQ(log.find("请求处理失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("stream task failed"), std::string::npos) << log;
}

// Uploads in flight when their connection ends (a manager killed or gone
// off the network) leave no temporary file behind: their stream tasks are
// aborted, not failed.
TEST_F(Serving, UploadsAbortedWithTheirConnectionLeaveNoTemporaryFiles) {
  t.dir("rw/sub");
  std::vector<proto::BiStream> uploads;
  for (int i = 0; i < 6; ++i) {
    auto s = rt.block_on(client->open_bi());
    ASSERT_TRUE(s);
    // Odd numbers go to rw/sub and even ones to rw, three uploads in each, so the cleanup is
    // checked in a share's top folder and below it.
    const proto::Request req{Request::Write{(i % 2 ? "rw/sub/f" : "rw/f") + std::to_string(i), 1'000'000, 0, std::nullopt}};
    ASSERT_TRUE(rt.block_on(proto::send_frame_timed(*s->send, req)));
    auto state = rt.block_on(proto::read_response_timed(*s->recv, 10s));
    // The answer also marks the moment from which the temporary file exists, which the count of
    // six below relies on.
    ASSERT_TRUE(state && state->is<Response::UploadState>());
    // Some are in the middle of their data, some have sent none yet.
    if (i % 3 != 0) {
      // Uploads 1, 2, 4 and 5 send 1000 to 5000 bytes and 0 and 3 send none, so all stay far short
      // of the announced 1,000,000 and none can complete.
      ASSERT_TRUE(rt.block_on(s->send->write_all(proto::Bytes(1000 * i, 'x'))));
    }
    // Keeps the stream open, so that the upload is ended by the closing connection and not by the
    // loss of its own stream.
    uploads.push_back(std::move(*s));
  }
  auto temps = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rw))
      if (e.path().filename().string().starts_with("upload-")) ++n;
    return n;
  };
  ASSERT_EQ(temps(), 6u);
  client->close();
  rt.block_on(serving.join());
  EXPECT_EQ(temps(), 0u);
}


// A folder whose listing would not fit in one frame is refused in words
// (the frame limit stays); one just below it is listed whole.
TEST_F(Serving, AFolderTooLargeToListIsRefusedInWords) {
  const std::string big = t.dir("rw/big");
  std::string stem;
  // The character takes 3 bytes in UTF-8, so 80 of them make 240; the dash and five digits bring
  // the name to 246, under the usual limit of 255.
  for (int i = 0; i < 80; ++i) stem += "文";
  // 246-byte names take 274 bytes each in the answer: 15,300 fit in 4 MiB.
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Starting at 10000 keeps the number at five digits up to the last file, 25399, so the names
      // have equal length and the size sum holds.
      const std::string name = big + "/" + stem + "-" + std::to_string(10000 + i);
      // A failed open returns -1, which close rejects in turn, so the one check covers both calls.
      ASSERT_EQ(::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0) << name;
    }
  };
  // 15,000 entries of 274 bytes make 4,110,000, below the 4,194,304 of a frame; the 15,400 reached
  // later make 4,219,600 and no longer fit.
  add(0, 15'000);
  auto listed = call(Request::List{"rw/big"});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->is<Response::Entries>()) << error_text(Request::List{"rw/big"});
  EXPECT_EQ(listed->get<Response::Entries>()->entries.size(), 15'000u);
  add(15'000, 15'400);
  EXPECT_EQ(error_text(Request::List{"rw/big"}), kTextTooManyToList);
}

// What the service makes in a share running as root belongs to the owner
// of the folder it is made in, as if its user had made it: uploads (their
// temporary files already), folders, copies with their folders and links.
TEST_F(Serving, WhatTheServiceMakesBelongsToTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string other = t.dir("rw/other");
  t.dir("rw/tree/inner");
  t.file("rw/tree/inner/f.txt", "f");
  std::filesystem::create_symlink("inner/f.txt", t.at("rw/tree/link"));
  ASSERT_EQ(::chown(rw.c_str(), 12345, 12346), 0);
  // A different owner from that of rw shows whether new files follow the folder they are made in
  // or the top of the share.
  ASSERT_EQ(::chown(other.c_str(), 23456, 23457), 0);

  // A single-stream upload's temporary file, while its data is on the way.
  auto pending = rt.block_on(client->open_bi());
  ASSERT_TRUE(pending);
  // Three bytes are announced and none sent yet, so the upload stays pending while its temporary
  // file is looked up.
  const Request slow{Request::Write{"rw/slow.bin", 3, 0, std::nullopt}};
  ASSERT_TRUE(rt.block_on(proto::send_frame_timed(*pending->send, slow)));
  ASSERT_TRUE(rt.block_on(proto::read_response_timed(*pending->recv, 10s)));
  std::string temp;
  for (const auto& e : std::filesystem::directory_iterator(rw))
    if (e.path().filename().string().starts_with("upload-")) temp = e.path();
  ASSERT_FALSE(temp.empty());
  struct ::stat temp_st {};
  ASSERT_EQ(::stat(temp.c_str(), &temp_st), 0);
  EXPECT_EQ(temp_st.st_uid, 12345u);
  EXPECT_EQ(temp_st.st_gid, 12346u);
  // These three bytes complete the announced size; the answer is awaited so that slow.bin is in
  // place before its owner is checked.
  ASSERT_TRUE(rt.block_on(pending->send->write_all(proto::Bytes{'a', 'b', 'c'})));
  ASSERT_TRUE(rt.block_on(proto::read_response_timed(*pending->recv, 10s)));

  auto ok = [](const Result<Response>& r) { return r && !r->is<Response::Error>(); };
  EXPECT_TRUE(ok(write({"rw/up.bin", 4, 0, std::nullopt}, {'d', 'a', 't', 'a'})));
  // Two writes of two bytes, at offsets 0 and 2, together make the four-byte ch.bin.
  EXPECT_TRUE(ok(write({"rw/other/ch.bin", 2, 0, proto::ChunkMeta{"own", 0, 2, 4}}, {'a', 'b'})));
  EXPECT_TRUE(ok(write({"rw/other/ch.bin", 2, 2, proto::ChunkMeta{"own", 1, 2, 4}}, {'c', 'd'})));
  EXPECT_TRUE(ok(call(Request::Mkdir{"rw/m/n"})));
  EXPECT_TRUE(ok(call(Request::Mkdir{"rw/other/x"})));
  EXPECT_TRUE(ok(call(Request::Copy{"rw/a.txt", "rw/other/c.txt"})));
  EXPECT_TRUE(ok(call(Request::Copy{"rw/tree", "rw/other/tree"})));

  const std::pair<uid_t, gid_t> share_owner{12345, 12346}, other_owner{23456, 23457};
  const std::pair<std::string, std::pair<uid_t, gid_t>> made[] = {
      {"rw/slow.bin", share_owner},
      {"rw/up.bin", share_owner},
      {"rw/m", share_owner},
      {"rw/m/n", share_owner},
      {"rw/other/ch.bin", other_owner},
      {"rw/other/x", other_owner},
      {"rw/other/c.txt", other_owner},
      {"rw/other/tree", other_owner},
      {"rw/other/tree/inner", other_owner},
      {"rw/other/tree/inner/f.txt", other_owner},
      {"rw/other/tree/link", other_owner},
  };
  for (const auto& [path, owner] : made) {
    SCOPED_TRACE(path);
    struct ::stat st {};
    // lstat looks at the link itself; stat would follow it and report the owner of the copied file
    // instead.
    ASSERT_EQ(::lstat(t.at(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.first);
    EXPECT_EQ(st.st_gid, owner.second);
  }
  // The original files stay as they were.
  struct ::stat st {};
  // The test made this file as root, so an owner other than 0 would mean that the copy changed its
  // source.
  ASSERT_EQ(::stat(t.at("rw/tree/inner/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace linkrill::server
