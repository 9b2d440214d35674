// The frame codec over the platform's real local stream (a socket pair, or a named pipe).
#include "tq_ipc/codec.hpp"

#include <algorithm>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support.hpp"
#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using testing::frame;
using testing::SocketPair;

IpcResult<RequestEnvelope> read_request(SocketPair& pair) {
  return pair.run(codec::read_frame<RequestEnvelope>(pair.near));
}

TEST(FrameCodec, WritesCompactBodyBehindItsByteCountInBigEndian) {
  SocketPair pair;
  const RequestEnvelope message{7, 1, IpcRequest::StartTimer{"caf\xc3\xa9 \"x\""}};
  ASSERT_TRUE(pair.run(codec::write_frame(pair.near, message)).has_value());
  pair.near.close();

  std::string got;
  asio::error_code ec;
  asio::read(pair.far, asio::dynamic_buffer(got), ec);
  const std::string body =
      R"({"id":7,"version":1,"request":{"type":"StartTimer","note":"café \"x\""}})";
  EXPECT_EQ(got, frame(body));
  EXPECT_EQ(static_cast<unsigned char>(got[3]), body.size());  // bytes, not characters
}

TEST(FrameCodec, ReadsFramesBackToBackAndEndsCleanlyBetweenThem) {
  SocketPair pair;
  pair.send_raw(frame(R"({"id":1,"version":1,"request":{"type":"Ping"}})") +
                frame("\r\n {\"id\":2,\"version\":1,\"request\":{\"type\":\"WhoAmI\"}}\t\n "));
  pair.far.close();

  auto first = read_request(pair);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, (RequestEnvelope{1, 1, IpcRequest::Ping{}}));
  auto second = read_request(pair);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*second, (RequestEnvelope{2, 1, IpcRequest::WhoAmI{}}));

  // A peer that closes between frames: the next read finds the stream ended.
  auto end = read_request(pair);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().to_string(), "IPC transport error: unexpected end of file");
  EXPECT_EQ(end.error().io_error(), asio::error::eof);
}

TEST(FrameCodec, RefusesWhatIsNotOneWholeValidFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"prefix cut short", std::string("\0\0", 2), "IPC transport error: unexpected end of file"},
      {"body cut short", frame(R"({"id":1,"version":1,"request":{"type":"Ping"}})").substr(0, 20),
       "IPC transport error: early eof"},
      {"empty body", frame(""),
       "IPC message deserialization failed: EOF while parsing a value at line 1 column 0"},
      {"two values", frame(R"({"id":1,"version":1,"request":{"type":"Ping"}} {})"),
       "IPC message deserialization failed: trailing characters at line 1 column 48"},
      {"invalid UTF-8 in a string",
       frame("{\"id\":1,\"version\":1,\"request\":{\"type\":\"StartTimer\",\"note\":\"\xff\"}}"),
       ""},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send_raw(c.bytes);
    pair.far.close();
    auto got = read_request(pair);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got.error().kind(), IpcError::Kind::Deserialize) << c.name;
    } else {
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(FrameCodec, RefusesAnOversizedAnnouncementWithoutReadingTheBody) {
  SocketPair pair;
  pair.send_raw(std::string("\x01\x00\x00\x01", 4) + "next");
  auto got = read_request(pair);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IpcError::Kind::TooLarge);
  EXPECT_EQ(got.error().length(), 16777217u);
  EXPECT_EQ(got.error().to_string(),
            "IPC message of 16777217 bytes exceeds the 16777216-byte limit");

  std::string rest(4, '\0');
  asio::read(pair.near, asio::buffer(rest));
  EXPECT_EQ(rest, "next");
}

// The largest body there may be: a request padded with white space to exactly 16 MiB.
TEST(FrameCodec, AcceptsABodyOfExactlyTheLimit) {
  SocketPair pair;
  std::string body = R"({"id":9,"version":1,"request":{"type":"GetHealth"}})";
  body.resize(MAX_FRAME_BYTES, ' ');
  const std::string bytes = frame(body);
  auto writer = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(pair.far, asio::buffer(bytes), asio::use_awaitable);
  };
  asio::co_spawn(pair.io, writer(), asio::detached);
  auto got = read_request(pair);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->id, 9u);
}

TEST(FrameCodec, WriterRefusesABodyBeyondTheLimitAndWritesNothing) {
  SocketPair pair;
  const std::string body(MAX_FRAME_BYTES + 1, ' ');
  auto sent = pair.run(codec::write_frame_bytes(pair.near, body));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(),
            "IPC message of 16777217 bytes exceeds the 16777216-byte limit");
  pair.near.close();
  std::string got;
  asio::error_code ec;
  asio::read(pair.far, asio::dynamic_buffer(got), ec);
  // The end of file of a socket, the broken pipe of a named pipe.
  EXPECT_TRUE(codec::detail::is_end_of_stream(ec)) << ec.message();
  EXPECT_TRUE(got.empty());
}

// A stream whose every write completes without error and without taking a byte.
struct AcceptsNothing {
  asio::any_io_executor executor;
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler) {
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(std::error_code(), std::size_t{0});
          });
        },
        token);
  }
};

// A writer that could make no progress stops instead of looping, with the codec's own text
// rather than a system error the system never reported.
TEST(FrameCodec, AWriteThatTakesNothingFailsWithWriteZero) {
  asio::io_context io;
  AcceptsNothing stream{io.get_executor()};
  auto done = asio::co_spawn(io, codec::write_frame_bytes(stream, "{}"), asio::use_future);
  io.run();
  auto sent = done.get();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), IpcError::Kind::Transport);
  EXPECT_EQ(sent.error().to_string(), "IPC transport error: write zero");
}

struct CountingProgress final : codec::Progress {
  void frame_awaited() override { ++awaited; }
  void bytes_moved() override { ++moved; }
  int awaited = 0;
  int moved = 0;
};

// The bytes arrive in pieces (the prefix one byte at a time, the body in uneven pieces across the
// steps by which the body's buffer grows), with the reader running between the writes.
TEST(FrameCodec, AssemblesAFrameThatArrivesInPieces) {
  SocketPair pair;
  std::string body = R"({"id":3,"version":1,"request":{"type":"Ping"}})";
  body.resize(100'000, ' ');
  const std::string bytes = frame(body);
  std::vector<std::size_t> pieces = {1, 1, 1, 1};
  for (std::size_t sent = 4, i = 0; sent < bytes.size(); ++i) {
    pieces.push_back(std::min<std::size_t>(i % 2 == 0 ? 7 : 5000, bytes.size() - sent));
    sent += pieces.back();
  }
  auto trickle = [&]() -> asio::awaitable<void> {
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      co_await asio::async_write(pair.far, asio::buffer(bytes.data() + at, n), asio::use_awaitable);
      at += n;
      for (int i = 0; i < 4; ++i) co_await asio::post(pair.io, asio::use_awaitable);
    }
  };
  asio::co_spawn(pair.io, trickle(), asio::detached);
  CountingProgress progress;
  auto got = pair.run(codec::read_frame<RequestEnvelope>(pair.near, &progress));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->id, 3u);
  EXPECT_EQ(progress.awaited, 1);
  EXPECT_GE(progress.moved, static_cast<int>(pieces.size()));  // a piece may straddle a step
}

}  // namespace
}  // namespace tq_ipc
