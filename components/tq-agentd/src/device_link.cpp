#include "tq_agentd/device_link.hpp"

#include <exception>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "tq_core/async/as_tuple.hpp"
#include "tq_core/async/cancellation.hpp"
#include "tq_core/text.hpp"
#include "tq_core/uuid.hpp"

namespace tq_agentd::device_link {

namespace detail {

// One link attempt, shared by the agent's state and the attempt's callback task.
struct Attempt {
  std::optional<Outcome> outcome() {
    std::lock_guard guard(lock);
    return outcome_;
  }
  void set_outcome(Outcome outcome) {
    std::lock_guard guard(lock);
    outcome_ = std::move(outcome);
  }

  std::mutex lock;  // held only to copy or replace the outcome
  std::optional<Outcome> outcome_;
  bool applied = false;  // guarded by DeviceLink::apply_lock_
};

}  // namespace detail

namespace {

using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using tq_ipc::IpcResponse;

using tq_core::async::kAwait;

// What one attempt's connections share, on the attempt's strand: the first outcome decided.
struct Decision {
  void decide(Outcome outcome) {
    if (made.is_cancelled()) return;
    this->outcome = std::move(outcome);
    made.cancel();
  }
  tq_core::async::CancellationToken made;
  std::optional<Outcome> outcome;
};

// The first line of one connection's request, read within kRequestLineTimeout; none when the
// connection closed or stayed silent first (browsers open spare connections), was too slow, or
// sent a line that is too long or not UTF-8. Such a connection is closed without an answer.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket& socket) {
  std::string buffer;
  asio::steady_timer limit(socket.get_executor(), kRequestLineTimeout);
  auto read =
      asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequestLine), '\n', kAwait);
  auto waited = limit.async_wait(kAwait);
  auto first = co_await (std::move(read) || std::move(waited));
  if (first.index() == 1) co_return std::nullopt;
  auto [error, length] = std::get<0>(first);
  std::string_view line = buffer;
  if (!error)
    line = line.substr(0, length);
  else if (buffer.empty() || error != asio::error::eof)
    co_return std::nullopt;  // also a line longer than kMaxRequestLine (not_found)
  if (tq_core::text::to_valid_utf8(line) != line) co_return std::nullopt;
  co_return std::string(line);
}

asio::awaitable<void> write_and_close(tcp::socket& socket, std::string reply) {
  // The outcome does not depend on whether the browser got its page.
  auto [unwritten, written] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
  (void)unwritten;
  (void)written;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// One connection to the listener, beside the others. Only the callback that carries the
// attempt's state decides the attempt; another request gets the error page, and the listener
// goes on waiting for the real one.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const std::string> state,
                                       std::shared_ptr<Decision> decision) {
  const std::optional<std::string> line = co_await read_request_line(socket);
  if (!line) co_return;
  const auto query = parse_query(query_of_request_line(*line));
  if (!carries_state(query, *state)) {
    co_await write_and_close(socket, rejection(kStateMismatch));
    co_return;
  }
  co_await write_and_close(socket, answer(query.contains("error")));
  decision->decide(decide(query, *state));
}

// Takes connections until the attempt is decided, each served as a task of its own on the
// listener's strand.
asio::awaitable<void> accept_connections(tcp::acceptor& listener,
                                         std::shared_ptr<const std::string> state,
                                         std::shared_ptr<Decision> decision) {
  for (;;) {
    tcp::socket socket(listener.get_executor());
    auto [accepted] = co_await listener.async_accept(socket, kAwait);
    // Aborted: the attempt ended (decided, or timed out) and this wait with it.
    if (accepted == asio::error::operation_aborted) co_return;
    if (accepted) {
      decision->decide(Failed{"failed to accept the sign-in callback: " + accepted.message()});
      co_return;
    }
    asio::co_spawn(listener.get_executor(), serve_connection(std::move(socket), state, decision),
                   [](std::exception_ptr) {});
  }
}

// The task of one attempt; runs on the listener's strand, which the `||` relies on.
asio::awaitable<void> await_callback(std::shared_ptr<detail::Attempt> attempt,
                                     tcp::acceptor listener, std::string state,
                                     std::chrono::milliseconds timeout) {
  auto decision = std::make_shared<Decision>();
  asio::steady_timer timer(listener.get_executor(), timeout);
  auto accepting =
      accept_connections(listener, std::make_shared<const std::string>(std::move(state)), decision);
  auto decided = decision->made.cancelled();
  auto expired = timer.async_wait(kAwait);
  co_await (std::move(accepting) || std::move(decided) || std::move(expired));
  attempt->set_outcome(decision->outcome.value_or(Failed{std::string(kTimedOut)}));
  // The listener closes here: the attempt takes no further callback.
}

IpcResponse status_reply(tq_ipc::DeviceLinkStatus status) {
  return IpcResponse::DeviceLinkStatus{std::move(status)};
}

}  // namespace

DeviceLink::DeviceLink(std::chrono::milliseconds callback_timeout)
    : callback_timeout_(callback_timeout) {}

DeviceLink::~DeviceLink() = default;

asio::awaitable<IpcResponse> DeviceLink::start(std::optional<std::string> base_url,
                                               LinkDevice device) {
  if (!base_url) co_return IpcResponse::Error{"set your Odoo server URL before signing in"};

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::acceptor listener(strand);
  std::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return IpcResponse::Error{"could not open a local port for sign-in: " + ec.message()};
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return IpcResponse::Error{ec.message()};

  auto state = make_state();
  if (!state) {
    co_return IpcResponse::Error{
        "could not make a sign-in security token: the operating system's random source is "
        "unavailable"};
  }

  // The new attempt starts unapplied and replaces the previous one only now that it is in place:
  // a start that failed above leaves the previous attempt, applied or not, as it was.
  auto attempt = std::make_shared<detail::Attempt>();
  {
    std::lock_guard guard(current_lock_);
    current_ = attempt;
  }
  std::string url = auth_url(*base_url, device, local.port(), *state);
  asio::co_spawn(
      strand,
      await_callback(std::move(attempt), std::move(listener), std::move(*state), callback_timeout_),
      [](std::exception_ptr) {});
  co_return IpcResponse::DeviceLinkStarted{std::move(url)};
}

asio::awaitable<IpcResponse> DeviceLink::status(SignInSteps& agent) {
  std::shared_ptr<detail::Attempt> attempt;
  {
    std::lock_guard guard(current_lock_);
    attempt = current_;
  }
  if (!attempt) co_return status_reply(tq_ipc::DeviceLinkStatus::Idle{});

  std::optional<tq_core::async::AsyncMutex::Guard> applying;
  for (;;) {
    const auto outcome = attempt->outcome();
    if (!outcome) co_return status_reply(tq_ipc::DeviceLinkStatus::Pending{});
    if (std::holds_alternative<Denied>(*outcome))
      co_return status_reply(tq_ipc::DeviceLinkStatus::Denied{});
    if (const auto* failed = std::get_if<Failed>(&*outcome))
      co_return status_reply(tq_ipc::DeviceLinkStatus::Failed{failed->message});

    const auto& approval = std::get<Approved>(*outcome);
    std::string display_name =
        approval.user_name.empty() ? approval.user_login : approval.user_name;
    if (!applying) {
      // Another request may be applying this approval; look again once it is done.
      auto guard = co_await apply_lock_.lock();
      applying.emplace(std::move(guard));
      continue;
    }
    if (!attempt->applied) {
      auto failure = co_await apply(*attempt, approval, display_name, agent);
      if (failure) co_return status_reply(tq_ipc::DeviceLinkStatus::Failed{std::move(*failure)});
    }
    co_return status_reply(tq_ipc::DeviceLinkStatus::Approved{std::move(display_name)});
  }
}

asio::awaitable<std::optional<std::string>> DeviceLink::apply(detail::Attempt& attempt,
                                                              const Approved& approval,
                                                              const std::string& display_name,
                                                              SignInSteps& agent) {
  auto base_url = agent.stored_base_url();
  if (!base_url) co_return "the server URL was cleared while signing in";
  // A failure to store leaves the approval unapplied: the next status request tries again.
  auto stored = co_await agent.store_settings(std::move(*base_url), approval.api_key);
  if (const auto* error = stored.get_if<IpcResponse::Error>()) co_return error->message;

  std::string identifier = approval.user_login.empty() ? display_name : approval.user_login;
  // The back end needs a secret; this one exists for this sign-in only.
  auto signed_in = co_await agent.sign_in(std::move(identifier),
                                          tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  if (const auto* error = signed_in.get_if<IpcResponse::Error>()) {
    // The approval is used up: later requests report this failure instead of signing in again.
    attempt.set_outcome(Failed{error->message});
    co_return error->message;
  }
  attempt.applied = true;
  co_return std::nullopt;
}

}  // namespace tq_agentd::device_link
