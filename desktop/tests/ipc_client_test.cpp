// The agent client against a scripted peer at the agent's endpoint (the socket, or the named pipe
// on Windows): ids and the retry, the frames it accepts and refuses, its bounds.
#include "ipc_client/ipc_client.hpp"

#include <gtest/gtest.h>

#include "support/scripted_agent.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/testing/async.hpp"

namespace tolvenar_desktop {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::read_request;
using testing::ScriptedAgent;
using testing::send;
using testing::Socket;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

ipc_client::Outcome ask(IpcRequest request) {
  return tq_core::testing::run(ipc_client::request(std::move(request)));
}

std::string pong_body(std::uint64_t id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"version":1,"response":{"type":"Pong"}})";
}

TEST(IpcClient, RetriesOnceOnANewConnectionWithANewIdAfterAPause) {
  std::vector<std::uint64_t> ids;
  ScriptedAgent agent({[&](Socket& s) {
                         ids.push_back(read_request(s).value().id);  // and close: no reply
                       },
                       [&](Socket& s) {
                         auto request = read_request(s).value();
                         ids.push_back(request.id);
                         // Neither the id nor the version of a reply is compared.
                         send(s, frame(R"({"id":999,"version":2,"response":{"type":"Pong"}})"));
                       }});
  auto outcome = ask(IpcRequest::Ping{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, IpcResponse(IpcResponse::Pong{}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), ids[1] + 1);
  // The retry waits 50 ms first (a lower bound only: a slow machine can only make it longer).
  const auto accepted = agent.accepted();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_GE(accepted[1] - accepted[0], 50ms);
}

TEST(IpcClient, AnErrorReplyIsAnAnswerAndIsNotRetried) {
  int connections = 0;
  ScriptedAgent agent({[&](Socket& s) {
    ++connections;
    read_request(s);
    send(s, frame(R"({"id":1,"version":1,"response":{"type":"Error","message":"no"}})"));
  }});
  auto outcome = ask(IpcRequest::Logout{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, IpcResponse(IpcResponse::Error{"no"}));
  EXPECT_EQ(connections, 1);
}

TEST(IpcClient, WithNoAgentBothAttemptsFailWithTheConnectionTextAndTakeNoId) {
  testing::RuntimeDir dir;  // nothing listens in it
  const std::uint64_t before = ipc_client::REQUEST_ID_COUNTER.load();
  auto outcome = ask(IpcRequest::Ping{});
  ASSERT_FALSE(outcome.has_value());
  // The system's text for its "no such file" (ENOENT, ERROR_FILE_NOT_FOUND), which is 2 on both.
  EXPECT_EQ(outcome.error(),
            "could not reach the Tolvenar agent \u2014 is it running? (" +
                tq_core::system_error_text(std::error_code(2, std::system_category())) + ")");
  EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), before);
}

// Each case answers both attempts alike, so the outcome is what one attempt makes of the frame.
TEST(IpcClient, ReadsOneReplyFrameAndRefusesBrokenOnes) {
  std::string at_limit = pong_body();
  at_limit.append(tq_ipc::MAX_FRAME_BYTES - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string reply;
    bool hold_open;  // keep the connection open after the reply until the client closes it
    std::string outcome;
  };
  const Case cases[] = {
      {"exactly the limit", frame(at_limit), false, "Pong"},
      {"one byte over the limit, body never sent", frame("", tq_ipc::MAX_FRAME_BYTES + 1), true,
       "IPC message of 16777217 bytes exceeds the 16777216-byte limit"},
      {"length cut short", std::string("\0\0", 2), false,
       "IPC transport error: unexpected end of file"},
      {"body cut short", frame(std::string(50, ' '), 100), false, "IPC transport error: early eof"},
      {"empty body", frame(""), false,
       "IPC message deserialization failed: EOF while parsing a value at line 1 column 0"},
      {"an unknown kind", frame(R"({"id":1,"version":1,"response":{"type":"Pang"}})"), false,
       "IPC message deserialization failed: unknown variant `Pang`, expected one of `Pong`, "
       "`Health`, `LoggedIn`, `CurrentUser`, `Ack`, `Projects`, `ActiveProjectInfo`, `Error`, "
       "`DashboardLink`, `OdooConfig`, `DeviceLinkStarted`, `DeviceLinkStatus` at line 1 column "
       "45"},
  };
  for (const auto& c : cases) {
    const auto script = [&](Socket& s) {
      read_request(s);
      send(s, c.reply);
      if (!c.hold_open) return;
      // Until the client closes: it must not wait for a body it refuses.
      char byte;
      asio::error_code ec;
      asio::read(s, asio::buffer(&byte, 1), ec);
    };
    ScriptedAgent agent({script, script});
    auto outcome = ask(IpcRequest::Ping{});
    const std::string got = outcome ? std::string(outcome->name()) : outcome.error();
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(IpcClient, AnAgentThatNeverAnswersCostsTheBoundNotForever) {
  const auto silent = [](Socket& s) {
    read_request(s);
    // Holds the connection open until the client gives up and closes it.
    char byte;
    asio::error_code ec;
    asio::read(s, asio::buffer(&byte, 1), ec);
  };
  ScriptedAgent agent({silent});
  const ipc_client::Limits limits{std::chrono::milliseconds(5'000), std::chrono::milliseconds(200)};
  auto outcome = tq_core::testing::run(ipc_client::request_once(IpcRequest::Ping{}, limits));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "IPC transport error: timed out after 200 ms waiting for the agent's reply");
}

TEST(IpcClient, APeerThatClosesInTheMiddleOfTheRequestEndsOnlyTheRequest) {
  // SIGPIPE keeps its default action in this test: a write into the closed connection must not
  // raise it (on Linux; on Windows the write meets a broken pipe).
  const auto script = [](Socket& s) {
    char two[2];
    asio::read(s, asio::buffer(two));
  };
  ScriptedAgent agent({script, script});
  auto outcome = ask(IpcRequest::StartTimer{std::string(8 << 20, 'n')});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("IPC transport error: ")) << outcome.error();
}

}  // namespace
}  // namespace tolvenar_desktop
