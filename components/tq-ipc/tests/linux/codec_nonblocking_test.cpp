// The frame codec over a socket in non-blocking mode, which it asks before it waits: bytes that
// are there are taken at once, and whatever is missing (or does not fit) falls back to waiting.
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using testing::frame;

struct NonBlockingPair : testing::SocketPair {
  NonBlockingPair() { near.non_blocking(true); }
};

IpcResult<RequestEnvelope> read_request(NonBlockingPair& pair) {
  return pair.run(codec::read_frame<RequestEnvelope>(pair.near));
}

// Frames already there are read without waiting, and the end of the stream is still the end.
TEST(FrameCodecNonBlocking, ReadsWhatIsThereAndSeesTheEnd) {
  NonBlockingPair pair;
  pair.send_raw(frame(R"({"id":1,"version":1,"request":{"type":"Ping"}})") +
                frame(R"({"id":2,"version":1,"request":{"type":"WhoAmI"}})"));
  pair.far.close();
  for (std::uint64_t id : {1u, 2u}) {
    auto got = read_request(pair);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->id, id);
  }
  auto end = read_request(pair);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().io_error(), asio::error::eof);
}

// A frame that arrives in pieces after the reader began: each missing piece is waited for.
TEST(FrameCodecNonBlocking, WaitsForWhatIsMissing) {
  NonBlockingPair pair;
  const std::string bytes = frame(R"({"id":5,"version":1,"request":{"type":"Ping"}})");
  auto trickle = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
      for (int i = 0; i < 3; ++i) co_await asio::post(pair.io, asio::use_awaitable);
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
      co_await asio::async_write(pair.far, asio::buffer(bytes.data() + at, n), asio::use_awaitable);
    }
  };
  asio::co_spawn(pair.io, trickle(), asio::detached);
  auto got = read_request(pair);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->id, 5u);
}

// A frame far larger than the socket's buffer: written partly at once, the rest as the reader
// drains it, and read back whole.
TEST(FrameCodecNonBlocking, WritesAFrameLargerThanTheSocketBuffer) {
  NonBlockingPair pair;
  std::string body = R"({"id":9,"version":1,"request":{"type":"GetHealth"}})";
  body.resize(4 * 1024 * 1024, ' ');
  std::string got;
  auto drain = [&]() -> asio::awaitable<void> {
    asio::error_code ec;
    co_await asio::async_read(pair.far, asio::dynamic_buffer(got),
                              asio::redirect_error(asio::use_awaitable, ec));
  };
  asio::co_spawn(pair.io, drain(), asio::detached);
  auto sent = pair.run([&]() -> asio::awaitable<IpcResult<void>> {
    auto written = co_await codec::write_frame_bytes(pair.near, body);
    pair.near.close();
    co_return written;
  }());
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  pair.io.restart();
  pair.io.run();
  EXPECT_EQ(got, frame(body));
}

}  // namespace
}  // namespace tq_ipc
