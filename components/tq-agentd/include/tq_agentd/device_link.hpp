#pragma once

// Sign-in through the browser. StartDeviceLink opens a one-shot HTTP listener on 127.0.0.1 and
// answers the address of the server's device-link page; the server sends the browser back to that
// listener with an API key (or an error); the next GetDeviceLinkStatus that finds the approval
// stores the server settings and signs the user in, and only then answers Approved.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "tq_core/async/mutex.hpp"
#include "tq_core/ids.hpp"
#include "tq_ipc/responses.hpp"

namespace tq_agentd::device_link {

// How long one attempt waits for the browser before it gives up.
inline constexpr std::chrono::milliseconds kCallbackTimeout{300'000};
// The longest callback request line that is read; a connection that sends a longer one is closed.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
// How long a connection to the sign-in listener may take to send its request line. Connections
// are served side by side, so one that is silent or slow holds up no other.
inline constexpr std::chrono::seconds kRequestLineTimeout{5};

inline constexpr std::string_view kMissingApiKey = "Odoo did not return an API key";
inline constexpr std::string_view kStateMismatch =
    "the sign-in callback's security token did not match -- please try again";
inline constexpr std::string_view kTimedOut = "timed out waiting for approval in the browser";

// What the browser's callback reported for one attempt.
struct Approved {
  std::string api_key;
  std::string user_name;   // empty when the callback had none
  std::string user_login;  // empty when the callback had none
  friend bool operator==(const Approved&, const Approved&) = default;
};
struct Denied {
  friend bool operator==(Denied, Denied) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Approved, Denied, Failed>;

// Every byte of the UTF-8 text except ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode(std::string_view text);
// "+" as a blank, "%XX" (either case) as that byte, any other "%" kept; the result is made valid
// UTF-8 (U+FFFD for ill-formed sequences).
std::string percent_decode(std::string_view text);
// name=value pairs split at "&", each side percent-decoded; pieces without "=" are skipped and a
// later name replaces an earlier one.
std::map<std::string, std::string, std::less<>> parse_query(std::string_view query);

// The query of a request line's target ("GET /cb?a=b HTTP/1.1" → "a=b"); empty without one.
std::string_view query_of_request_line(std::string_view line);

// The whole HTTP answer to the browser's callback; the page says whether the query reported an
// error.
std::string answer(bool has_error);
// The whole HTTP answer to a request that is not the attempt's callback (its state is foreign or
// missing): 400 with a page that gives the reason.
std::string rejection(std::string_view reason);
// Whether the query carries the attempt's state value, byte for byte.
bool carries_state(const std::map<std::string, std::string, std::less<>>& query,
                   std::string_view state);

// The attempt's outcome from the callback's query, checked against the attempt's state value.
Outcome decide(const std::map<std::string, std::string, std::less<>>& query,
               std::string_view state);

// The state value of one attempt: 72 characters of hexadecimal digits and hyphens (two UUIDs),
// all random bits from the operating system's source; none when that source fails.
std::optional<std::string> make_state();

// This device as the server's device-link page is told of it.
struct LinkDevice {
  tq_core::DeviceId device_id;
  std::string host_name;
  std::string platform;  // the operating system's name
};
// Where the browser is sent: the server's device-link page for this device and listener.
std::string auth_url(std::string_view base_url, const LinkDevice& device, std::uint16_t port,
                     std::string_view state);

// What applying an approval needs of the agent.
class SignInSteps {
 public:
  virtual ~SignInSteps() = default;
  // The server URL as stored now; none when it was cleared meanwhile.
  virtual std::optional<std::string> stored_base_url() = 0;
  // Ack, or Error with a message for the user.
  virtual asio::awaitable<tq_ipc::IpcResponse> store_settings(std::string base_url,
                                                              std::string api_key) = 0;
  // LoggedIn, or Error with a message for the user.
  virtual asio::awaitable<tq_ipc::IpcResponse> sign_in(std::string identifier,
                                                       std::string secret) = 0;
};

namespace detail {
struct Attempt;
}

// The device-link state of the agent: the latest attempt and whether its approval was applied.
// Every attempt has its own outcome and its own listener task; only the latest one is read.
class DeviceLink {
 public:
  explicit DeviceLink(std::chrono::milliseconds callback_timeout = kCallbackTimeout);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // StartDeviceLink: DeviceLinkStarted with the address for the browser, or Error. `base_url` is
  // the stored server URL (none: not set). The callback task runs on the caller's executor and
  // is never joined; it ends with its attempt, at the latest after the time-out. Its listener
  // serves connections side by side, each given kRequestLineTimeout for its request line; only
  // the callback with the attempt's state decides the attempt, and other requests get
  // rejection(). An attempt that cannot be started leaves the previous one as it was.
  asio::awaitable<tq_ipc::IpcResponse> start(std::optional<std::string> base_url,
                                             LinkDevice device);

  // GetDeviceLinkStatus: never Error. The first request that finds an approval applies it
  // (store the settings, sign in) and answers Approved only when both succeeded; concurrent
  // requests wait for it and then answer the same.
  asio::awaitable<tq_ipc::IpcResponse> status(SignInSteps& agent);

 private:
  // An error text when the approval could not be applied.
  asio::awaitable<std::optional<std::string>> apply(detail::Attempt& attempt,
                                                    const Approved& approval,
                                                    const std::string& display_name,
                                                    SignInSteps& agent);

  std::chrono::milliseconds callback_timeout_;
  std::mutex current_lock_;  // held only to read or replace current_
  std::shared_ptr<detail::Attempt> current_;
  // Held while an approval is applied, so that it is applied once.
  tq_core::async::AsyncMutex apply_lock_;
};

}  // namespace tq_agentd::device_link
