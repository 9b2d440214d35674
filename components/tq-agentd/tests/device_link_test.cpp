// The browser sign-in: its texts, and whole attempts over a real loopback listener with a test
// client in the browser's place.
#include "tq_agentd/device_link.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "tq_core/async/runtime.hpp"

namespace tq_agentd::device_link {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using tq_ipc::DeviceLinkStatus;
using tq_ipc::IpcResponse;

const tq_core::DeviceId kDevice = *tq_core::DeviceId::parse("0190c3a2-7b1e-7c3d-8e4f-0123456789ab");

TEST(DeviceLinkText, PercentEncodingKeepsOnlyUnreservedBytes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"0190c3a2-7b1e-7c3d-8e4f-0123456789ab", "0190c3a2-7b1e-7c3d-8e4f-0123456789ab"},
      {"A-z.0_9~", "A-z.0_9~"},
      {"my host", "my%20host"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a/b?c=d&e+f%", "a%2Fb%3Fc%3Dd%26e%2Bf%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(DeviceLinkText, PercentDecodingLeavesBrokenEscapesAsTheyAre) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"Ada+Lovelace", "Ada Lovelace"},
      {"Ada%20Lovelace", "Ada Lovelace"},
      {"%41%61", "Aa"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(DeviceLinkText, QueryPiecesAreDecodedAndTheLastOfANameWins) {
  const auto q = parse_query("a=1&&flag&b=x%3Dy&a=2&=empty&C=3&c=4");
  const std::map<std::string, std::string, std::less<>> expected = {
      {"a", "2"}, {"b", "x=y"}, {"", "empty"}, {"C", "3"}, {"c", "4"}};
  EXPECT_EQ(q, expected);

  const struct {
    std::string_view line, query;
  } lines[] = {
      {"GET /callback?state=s&key=k HTTP/1.1\r\n", "state=s&key=k"},
      {"GET  /callback?a=b?c\tHTTP/1.1", "a=b?c"},
      {"GET /callback HTTP/1.1\r\n", ""},
      {"GET\r\n", ""},
      {"", ""},
  };
  for (const auto& c : lines) EXPECT_EQ(query_of_request_line(c.line), c.query) << c.line;
}

TEST(DeviceLinkText, TheCallbackDecidesTheOutcome) {
  const std::string state = "s1";
  const struct {
    std::string_view query;
    Outcome outcome;
  } cases[] = {
      {"state=s1&key=k&user_name=Ada%20L&user_login=ada", Approved{"k", "Ada L", "ada"}},
      {"state=s1&key=", Approved{"", "", ""}},
      {"state=s1&error=denied", Denied{}},
      {"state=s1&error=server+broke&key=k", Failed{"server broke"}},
      {"state=s1", Failed{"Odoo did not return an API key"}},
      {"state=s2&key=k", Failed{std::string(kStateMismatch)}},
      {"state=s1x&key=k", Failed{std::string(kStateMismatch)}},
      {"error=denied", Failed{std::string(kStateMismatch)}},
      {"", Failed{std::string(kStateMismatch)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(parse_query(c.query), state), c.outcome) << c.query;
}

TEST(DeviceLinkText, TheAnswerPagesAreFixedForEachKindOfRequest) {
  const std::string linked =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Device linked</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>Device "
      "linked</h2><p>You're signed in to Tolvenar Orlune. You can close this tab and return to "
      "the desktop app.</p></body></html>";
  EXPECT_EQ(answer(false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(linked.size()) + "\r\nConnection: close\r\n\r\n" + linked);
  const std::string cancelled =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign-in cancelled</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>Sign-in "
      "cancelled</h2><p>You can close this tab and return to the desktop app.</p></body></html>";
  EXPECT_TRUE(answer(true).ends_with("\r\n\r\n" + cancelled));

  const std::string refused =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign-in failed</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>Sign-in "
      "failed</h2><p>no such attempt</p></body></html>";
  EXPECT_EQ(rejection("no such attempt"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(refused.size()) + "\r\nConnection: close\r\n\r\n" + refused);
}

TEST(DeviceLinkText, TheLinkAddressNamesThisDeviceAndListener) {
  const LinkDevice device{kDevice, "Ada's laptop \xC3\xA9", "Linux"};
  const std::string expected =
      "https://odoo.example.com/tolvenar/link_device?device_uuid="
      "0190c3a2-7b1e-7c3d-8e4f-0123456789ab&name=Ada%27s%20laptop%20%C3%A9&platform=Linux"
      "&port=49152&state=";
  for (const char* base : {"https://odoo.example.com", "https://odoo.example.com///"})
    EXPECT_EQ(auth_url(base, device, 49152, "st-1"), expected + "st-1") << base;
}

TEST(DeviceLinkText, StateValuesAreFreshRandomIdentifierPairs) {
  const auto a = make_state();
  const auto b = make_state();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 72u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(percent_encode(*a), *a);
  for (const std::string_view half :
       {std::string_view(*a).substr(0, 36), std::string_view(*a).substr(36)})
    EXPECT_EQ(tq_core::parse_uuid_text(half)->version(), 4u) << half;
}

// The agent's side of applying an approval, recorded.
struct FakeAgent final : SignInSteps {
  std::optional<std::string> base_url = "https://odoo.example.com";
  std::optional<std::string> store_error;
  std::optional<std::string> sign_in_error;
  std::vector<std::pair<std::string, std::string>> stored;
  std::vector<std::pair<std::string, std::string>> sign_ins;

  std::optional<std::string> stored_base_url() override { return base_url; }
  asio::awaitable<IpcResponse> store_settings(std::string url, std::string key) override {
    if (store_error) co_return IpcResponse::Error{*store_error};
    stored.emplace_back(std::move(url), std::move(key));
    co_return IpcResponse::Ack{};
  }
  asio::awaitable<IpcResponse> sign_in(std::string identifier, std::string secret) override {
    sign_ins.emplace_back(std::move(identifier), std::move(secret));
    if (sign_in_error) co_return IpcResponse::Error{*sign_in_error};
    co_return IpcResponse::LoggedIn{sign_ins.back().first};
  }
};

// What the browser gets: the bytes the listener wrote before it closed, or what came within
// 20 s when it did not close.
std::string browse(std::uint16_t port, std::string_view request, bool close_at_once = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::error_code ec;
  if (close_at_once) return {};
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

struct LinkTest : ::testing::Test {
  tq_core::async::Runtime runtime;
  FakeAgent agent;
  DeviceLink link;
  std::uint16_t port = 0;
  std::string state;

  explicit LinkTest(std::chrono::milliseconds timeout = kCallbackTimeout) : link(timeout) {}

  IpcResponse start(std::optional<std::string> base_url = "https://odoo.example.com/") {
    auto reply = runtime.block_on(link.start(std::move(base_url), {kDevice, "desk 1", "Linux"}));
    if (const auto* started = reply.get_if<IpcResponse::DeviceLinkStarted>()) {
      const auto query = parse_query(started->auth_url.substr(started->auth_url.find('?') + 1));
      port = static_cast<std::uint16_t>(std::stoi(query.at("port")));
      state = query.at("state");
    }
    return reply;
  }
  DeviceLinkStatus status() {
    auto reply = runtime.block_on(link.status(agent));
    return reply.get_if<IpcResponse::DeviceLinkStatus>()->status;
  }
  // The first status after the callback task has recorded its outcome.
  DeviceLinkStatus settled_status() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    auto s = status();
    while (s.get_if<DeviceLinkStatus::Pending>() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
      s = status();
    }
    return s;
  }
  std::string callback(std::string_view query) {
    return browse(port, "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
};

TEST_F(LinkTest, AnApprovalIsAppliedByTheFirstStatusRequestOnly) {
  EXPECT_EQ(status(), DeviceLinkStatus::Idle{});
  const auto reply = start();
  const auto& url = reply.get_if<IpcResponse::DeviceLinkStarted>()->auth_url;
  EXPECT_EQ(url,
            "https://odoo.example.com/tolvenar/link_device?device_uuid=" + kDevice.to_string() +
                "&name=desk%201&platform=Linux&port=" + std::to_string(port) + "&state=" + state);
  EXPECT_EQ(status(), DeviceLinkStatus::Pending{});

  const auto page = callback("state=" + state + "&key=k-123&user_name=Ada%20L&user_login=ada%40x");
  EXPECT_EQ(page, answer(false));
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Approved{"Ada L"});
  ASSERT_EQ(agent.stored.size(), 1u);
  EXPECT_EQ(agent.stored[0].first, "https://odoo.example.com");
  EXPECT_EQ(agent.stored[0].second, "k-123");
  ASSERT_EQ(agent.sign_ins.size(), 1u);
  EXPECT_EQ(agent.sign_ins[0].first, "ada@x");
  EXPECT_EQ(tq_core::parse_uuid_text(agent.sign_ins[0].second)->version(), 7u);

  EXPECT_EQ(status(), DeviceLinkStatus::Approved{"Ada L"});
  EXPECT_EQ(agent.stored.size(), 1u);
  EXPECT_EQ(agent.sign_ins.size(), 1u);

  // The listener took its one callback and is gone.
  asio::io_context io;
  tcp::socket late(io);
  std::error_code refused;
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
  EXPECT_TRUE(refused);
}

TEST_F(LinkTest, TheDisplayNameFallsBackToTheLogin) {
  const struct {
    std::string_view names;
    std::string display, identifier;
  } cases[] = {
      {"&user_login=ada", "ada", "ada"},
      {"&user_name=Ada", "Ada", "Ada"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    agent.sign_ins.clear();
    start();
    callback("state=" + state + "&key=k" + std::string(c.names));
    EXPECT_EQ(settled_status(), DeviceLinkStatus::Approved{c.display}) << c.names;
    ASSERT_EQ(agent.sign_ins.size(), 1u);
    EXPECT_EQ(agent.sign_ins[0].first, c.identifier);
  }
}

TEST_F(LinkTest, TheCallbackWithTheStateDecidesTheAttempt) {
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> request;  // from the state value
    std::string page;
    DeviceLinkStatus status;
  } cases[] = {
      {"denied", [](auto& s) { return "GET /cb?state=" + s + "&error=denied HTTP/1.1\r\n\r\n"; },
       answer(true), DeviceLinkStatus::Denied{}},
      {"other error",
       [](auto& s) { return "GET /cb?state=" + s + "&error=access_expired HTTP/1.1\r\n\r\n"; },
       answer(true), DeviceLinkStatus::Failed{"access_expired"}},
      {"no key", [](auto& s) { return "GET /cb?state=" + s + "&user_name=a HTTP/1.1\r\n\r\n"; },
       answer(false), DeviceLinkStatus::Failed{"Odoo did not return an API key"}},
      {"a line without its end", [](auto& s) { return "GET /cb?state=" + s + "&key=k"; },
       answer(false), DeviceLinkStatus::Approved{""}},
  };
  for (const auto& c : cases) {
    start();
    std::string request = c.request(state);
    if (c.name == "a line without its end") {
      // Ends the stream after the line: the line runs to the end of the stream.
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      asio::write(socket, asio::buffer(request));
      socket.shutdown(tcp::socket::shutdown_send);
      std::string page;
      std::error_code ec;
      asio::read(socket, asio::dynamic_buffer(page), ec);
      EXPECT_EQ(page, c.page) << c.name;
    } else {
      EXPECT_EQ(browse(port, request), c.page) << c.name;
    }
    EXPECT_EQ(settled_status(), c.status) << c.name;
  }
}

TEST_F(LinkTest, OtherRequestsNeitherHoldNorEndTheAttempt) {
  start();
  // Connections that send nothing, or a byte and no more, are served beside the others.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<tcp::socket>(io));
    held.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (i == 3) asio::write(*held.back(), asio::buffer("G", 1));
  }
  const std::string too_long = "GET /callback?state=" + std::string(kMaxRequestLine, 'x');
  const struct {
    std::string name, request, page;
  } others[] = {
      {"foreign state", "GET /cb?state=other&key=k HTTP/1.1\r\n\r\n",
       rejection(kStateMismatch)},
      {"denied with a foreign state", "GET /cb?state=other&error=denied HTTP/1.1\r\n\r\n",
       rejection(kStateMismatch)},
      {"no state", "GET /favicon.ico HTTP/1.1\r\n\r\n", rejection(kStateMismatch)},
      {"no request target", "GET\r\n", rejection(kStateMismatch)},
      {"over-long line", too_long, ""},
      {"not UTF-8", "GET /cb?state=" + state + "&key=\xFF HTTP/1.1\r\n", ""},
  };
  for (const auto& c : others) {
    EXPECT_EQ(browse(port, c.request), c.page) << c.name;
    EXPECT_EQ(status(), DeviceLinkStatus::Pending{}) << c.name;
  }
  EXPECT_EQ(callback("state=" + state + "&key=k&user_name=Ada"), answer(false));
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Approved{"Ada"});
}

struct ShortLinkTest : LinkTest {
  ShortLinkTest() : LinkTest(200ms) {}
};

TEST_F(ShortLinkTest, AnAttemptWithoutACallbackTimesOut) {
  start();
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Failed{std::string(kTimedOut)});

  // A connection that stays silent holds the attempt no longer than the time-out.
  start();
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Failed{std::string(kTimedOut)});
}

TEST_F(LinkTest, AnApprovalThatCannotBeStoredIsTriedAgainAtTheNextRequest) {
  start();
  callback("state=" + state + "&key=k&user_name=Ada");

  agent.base_url.reset();
  EXPECT_EQ(settled_status(),
            DeviceLinkStatus::Failed{"the server URL was cleared while signing in"});
  agent.base_url = "https://odoo.example.com";
  agent.store_error = "failed to write config.toml: Permission denied";
  EXPECT_EQ(status(), DeviceLinkStatus::Failed{"failed to write config.toml: Permission denied"});
  EXPECT_TRUE(agent.sign_ins.empty());

  agent.store_error.reset();
  EXPECT_EQ(status(), DeviceLinkStatus::Approved{"Ada"});
  EXPECT_EQ(agent.stored.size(), 1u);
  EXPECT_EQ(agent.sign_ins.size(), 1u);
}

TEST_F(LinkTest, ASignInThatFailsIsReportedAndNotRepeated) {
  agent.sign_in_error = "no active session for device 00000000-0000-0000-0000-000000000000";
  start();
  callback("state=" + state + "&key=k");
  const DeviceLinkStatus failed = DeviceLinkStatus::Failed{*agent.sign_in_error};
  EXPECT_EQ(settled_status(), failed);
  EXPECT_EQ(status(), failed);
  EXPECT_EQ(agent.sign_ins.size(), 1u);
}

TEST_F(LinkTest, ConcurrentStatusRequestsApplyAnApprovalOnce) {
  start();
  callback("state=" + state + "&key=k&user_name=Ada");
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Approved{"Ada"});
  start();
  callback("state=" + state + "&key=k2&user_name=Bea");
  std::vector<std::thread> pollers;
  std::vector<DeviceLinkStatus> seen(8);
  for (auto& s : seen) pollers.emplace_back([&] { s = settled_status(); });
  for (auto& t : pollers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, DeviceLinkStatus::Approved{"Bea"});
  EXPECT_EQ(agent.stored.size(), 2u);
  EXPECT_EQ(agent.sign_ins.size(), 2u);
}

TEST_F(LinkTest, OnlyANewAttemptInPlaceReplacesTheApplied) {
  start();
  callback("state=" + state + "&key=k&user_name=Ada");
  EXPECT_EQ(settled_status(), DeviceLinkStatus::Approved{"Ada"});

  // A start that fails leaves the applied approval as it was: it is not applied a second time.
  EXPECT_EQ(start(std::nullopt), IpcResponse::Error{"set your Odoo server URL before signing in"});
  EXPECT_EQ(status(), DeviceLinkStatus::Approved{"Ada"});
  EXPECT_EQ(agent.sign_ins.size(), 1u);

  // A new attempt is read from its start.
  start();
  EXPECT_EQ(status(), DeviceLinkStatus::Pending{});
}

}  // namespace
}  // namespace tq_agentd::device_link
