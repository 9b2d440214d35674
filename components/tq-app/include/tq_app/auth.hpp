#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/model.hpp"
#include "tq_core/time.hpp"
#include "tq_core/uuid.hpp"
#include "tq_storage/repositories.hpp"

namespace tq_app {

// Who a sign-in back end says the person is. The back end chooses both identifiers.
struct AuthenticatedIdentity {
  tq_core::UserId user_id;
  std::string display_name;
  std::string email;
  std::string provider;
  tq_core::SessionId session_id;

  friend bool operator==(const AuthenticatedIdentity&, const AuthenticatedIdentity&) = default;
};

// A sign-in back end. The agent never checks credentials itself. Implementations are called from
// several tasks at once.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // A fixed name of the back end, recorded with every sign-in.
  virtual std::string_view name() const = 0;
  virtual asio::awaitable<tq_core::Result<AuthenticatedIdentity>> authenticate(
      std::string identifier, std::string secret) = 0;
  virtual asio::awaitable<tq_core::Result<void>> end_session(tq_core::SessionId session) = 0;
};

// The built-in back end ("mock"): accepts any identifier that is not blank with any non-empty
// secret. The user id is derived from the identifier, so the same person keeps one id (and finds
// the open time entry of an earlier sign-in); every sign-in gets a new session id.
class MockAuthProvider final : public AuthProvider {
 public:
  // The namespace of the name-based user ids; fixed for good, as stored user ids depend on it.
  static constexpr tq_core::Uuid kUserIdNamespace{{0x85, 0x81, 0x50, 0xf8, 0x6b, 0x14, 0x43, 0x4e,
                                                   0xb3, 0xf2, 0x98, 0x77, 0x08, 0xbe, 0x9f, 0xb6}};

  std::string_view name() const override { return "mock"; }
  asio::awaitable<tq_core::Result<AuthenticatedIdentity>> authenticate(std::string identifier,
                                                                       std::string secret) override;
  asio::awaitable<tq_core::Result<void>> end_session(tq_core::SessionId session) override;
};

// The signed-in user as the agent keeps it in memory.
struct CurrentSession {
  std::string display_name;
  tq_core::UserId user_id;
  tq_core::SessionId session_id;

  friend bool operator==(const CurrentSession&, const CurrentSession&) = default;
};

// A stored session that a new agent process may take up again, with its user.
struct RestorableSession {
  tq_core::Session session;
  tq_core::User user;
};

// Sign-in and sign-out against the back end, with their records in storage and their events.
class AuthService {
 public:
  AuthService(std::shared_ptr<AuthProvider> provider,
              std::shared_ptr<tq_storage::UserRepository> users,
              std::shared_ptr<tq_storage::SessionRepository> sessions,
              std::shared_ptr<tq_bus::EventPublisher> publisher,
              std::shared_ptr<const tq_core::Clock> clock, tq_core::DeviceId device_id);

  // Authenticates, stores the user (replacing its texts) and a new unrevoked session of this
  // device, and announces UserLoggedIn. The first failure ends it.
  asio::awaitable<tq_core::Result<AuthenticatedIdentity>> login(std::string identifier,
                                                                std::string secret);
  // Ends the stored session at the back end, marks it revoked and announces UserLoggedOut.
  asio::awaitable<tq_core::Result<void>> logout(CurrentSession session, std::string reason);
  // This device's newest session that is neither revoked nor expired, with its stored user; none
  // when there is none. A storage failure is an error, never "nobody was signed in": the caller
  // must be able to tell a broken database from a signed-out device.
  asio::awaitable<tq_core::Result<std::optional<RestorableSession>>> restorable_session();

 private:
  asio::awaitable<void> publish(tq_core::DomainEvent event);

  std::shared_ptr<AuthProvider> provider_;
  std::shared_ptr<tq_storage::UserRepository> users_;
  std::shared_ptr<tq_storage::SessionRepository> sessions_;
  std::shared_ptr<tq_bus::EventPublisher> publisher_;
  std::shared_ptr<const tq_core::Clock> clock_;
  tq_core::DeviceId device_id_;
};

}  // namespace tq_app
