#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/server/download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "net/server/paths.hpp"
#include "net/server/test_support.hpp"
#include "net/server/transfer_test_support.hpp"

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using testing::as_text;
using testing::fetch;
using testing::pattern_bytes;

class DownloadTest : public ::testing::Test {
 protected:
  // (Requests are handed to coroutines as named values: g++ 12 mishandles
  // braced temporaries passed to a coroutine by value.)
  // Serves one Read on an in-memory stream pair the way request serving
  // does (finish after success, reset after failure) and fetches it.
  Result<proto::Bytes> download(proto::Request::Read req, proto::MemoryPipeOptions pipe = {}) {
    auto [client, server] = proto::memory_duplex(pipe);
    auto served = spawn(rt.executor(), serve_one(std::move(req), std::move(server)));
    auto got = rt.block_on(fetch(*client.recv));
    last_serve = rt.block_on(served.join());
    return got;
  }
  Task<Result<void>> serve_one(proto::Request::Read req, proto::BiStream server) {
    auto r = co_await serve_read(std::move(req), ctx, *server.send);
    if (r) (void)co_await server.send->finish();
    else server.send->reset(1);
    co_return r;
  }

  Runtime rt{4};
  testing::TempTree tree;
  std::shared_ptr<FileServiceContext> ctx = testing::make_context(tree.dir("share"), {});
  Result<void> last_serve;
};

TEST_F(DownloadTest, Ranges) {
  tree.file("share/ten.txt", "0123456789");
  tree.file("share/empty.txt", "");
  struct Case {
    const char* file;
    std::uint64_t offset;
    std::optional<std::uint64_t> len;
    std::string want;
  } cases[] = {
      {"ten.txt", 0, std::nullopt, "0123456789"},  // the whole file
      {"ten.txt", 3, std::nullopt, "3456789"},
      {"ten.txt", 2, 3, "234"},
      {"ten.txt", 8, 100, "89"},             // len past the end: the rest
      {"ten.txt", 10, std::nullopt, ""},     // offset at the end
      {"ten.txt", 15, 5, ""},                // offset past the end
      {"ten.txt", 0, 0, ""},                 // zero length
      {"empty.txt", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = download({c.file, c.offset, c.len});
    ASSERT_TRUE(got.has_value()) << c.file << "@" << c.offset << ": " << got.error().message();
    EXPECT_EQ(as_text(*got), c.want) << c.file << "@" << c.offset;
  }
}

TEST_F(DownloadTest, ManyPiecesWithPartialWritesArriveIntact) {
  const auto data = pattern_bytes(3 * kTransferPiece + 1234);
  std::ofstream(tree.at("share/big.bin"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto got = download({"big.bin", 1000, std::nullopt}, {.capacity = 100'000, .max_write = 70'000});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin() + 1000, data.end()));
  EXPECT_EQ(got->size(), data.size() - 1000);
}

// Refusals before ReadLength are Error Responses on a stream in good order.
TEST_F(DownloadTest, RefusalsAreErrorResponses) {
  tree.dir("share/folder");
  tree.file("outside.txt", "secret");
  std::filesystem::create_symlink(tree.at("outside.txt"), tree.at("share/link.txt"));
  ASSERT_EQ(::mkfifo(tree.at("share/pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    std::string text;
  } cases[] = {
      {"folder", "不是文件"},
      {"pipe", "不是文件"},  // never opened, so it cannot hang the read
      {"missing.txt", Error::from_errno(ENOENT).text()},
      {"link.txt", PathError{PathError::Kind::UnsafeLink, ""}.message()},
  };
  for (const auto& c : cases) {
    auto got = download({c.path, 0, std::nullopt});
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.text) << c.path;
    EXPECT_TRUE(last_serve.has_value()) << c.path;
  }
}

TEST_F(DownloadTest, AFileThatShrinksDuringTheDownloadIsDetectedByThePeer) {
  const auto data = pattern_bytes(8 * kTransferPiece);
  const std::string path = tree.at("share/shrink.bin");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  // A small pipe holds the server back until the file has been cut.
  auto [client, server] = proto::memory_duplex({.capacity = 65'536});
  proto::Request::Read req{"shrink.bin", 0, std::nullopt};
  auto served = spawn(rt.executor(), serve_one(std::move(req), std::move(server)));
  auto first = rt.block_on(proto::read_response_timed(*client.recv));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::Response::ReadLength>(first->value));
  EXPECT_EQ(std::get<proto::Response::ReadLength>(first->value).len, data.size());
  std::filesystem::resize_file(path, kTransferPiece);
  // The peer reads on with the announced length and finds the stream short.
  proto::Bytes rest(data.size());
  auto read = rt.block_on(client.recv->read_exact(rest));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is(ErrorKind::UnexpectedEof));
  EXPECT_TRUE(rt.block_on(served.join()).has_value());  // the server sent what there was, then the digest
}

TEST_F(DownloadTest, APeerThatStopsReadingFailsTheRequest) {
  const auto data = pattern_bytes(4 * kTransferPiece);
  std::ofstream(tree.at("share/big.bin"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto [client, server] = proto::memory_duplex({.capacity = 65'536});
  proto::Request::Read req{"big.bin", 0, std::nullopt};
  auto served = spawn(rt.executor(), serve_one(std::move(req), std::move(server)));
  ASSERT_TRUE(rt.block_on(proto::read_response_timed(*client.recv)).has_value());
  client.recv.reset();  // stops the stream
  auto r = rt.block_on(served.join());
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace linkrill::server
