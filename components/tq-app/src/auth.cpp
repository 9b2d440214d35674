#include "tq_app/auth.hpp"

#include <cstdint>
#include <utility>

#include "publish.hpp"

namespace tq_app {

using tq_core::DomainError;
using tq_core::DomainEvent;
using tq_core::Result;
namespace events = tq_core::events;

namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// True when the text is empty or nothing but white space. A byte that does not start a
// well-formed character counts as something.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1f) : (lead & 0x0f);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xc0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3f);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

asio::awaitable<Result<AuthenticatedIdentity>> MockAuthProvider::authenticate(
    std::string identifier, std::string secret) {
  // The all-zero device: this refusal is about the credentials, not about any device.
  if (is_blank(identifier) || secret.empty())
    co_return std::unexpected(DomainError::not_authenticated(tq_core::DeviceId{}));
  const tq_core::UserId user(tq_core::new_uuid_v5(kUserIdNamespace, identifier));
  co_return AuthenticatedIdentity{.user_id = user,
                                  .display_name = identifier,
                                  .email = identifier,
                                  .provider = std::string(name()),
                                  .session_id = tq_core::SessionId::generate()};
}

asio::awaitable<Result<void>> MockAuthProvider::end_session(tq_core::SessionId) {
  co_return Result<void>{};
}

AuthService::AuthService(std::shared_ptr<AuthProvider> provider,
                         std::shared_ptr<tq_storage::UserRepository> users,
                         std::shared_ptr<tq_storage::SessionRepository> sessions,
                         std::shared_ptr<tq_bus::EventPublisher> publisher,
                         std::shared_ptr<const tq_core::Clock> clock, tq_core::DeviceId device_id)
    : provider_(std::move(provider)),
      users_(std::move(users)),
      sessions_(std::move(sessions)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

asio::awaitable<Result<AuthenticatedIdentity>> AuthService::login(std::string identifier,
                                                                  std::string secret) {
  auto identity = co_await provider_->authenticate(std::move(identifier), std::move(secret));
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  const tq_core::User user{identity->user_id, identity->display_name, identity->email,
                           identity->provider};
  auto stored_user = co_await users_->upsert(user);
  if (!stored_user) co_return std::unexpected(std::move(stored_user.error()));

  const tq_core::Session session{.id = identity->session_id,
                                 .user_id = identity->user_id,
                                 .device_id = device_id_,
                                 .created_at = clock_->now(),
                                 .expires_at = std::nullopt,
                                 .revoked = false};
  auto stored_session = co_await sessions_->insert(session);
  if (!stored_session) co_return std::unexpected(std::move(stored_session.error()));

  DomainEvent event =
      events::UserLoggedIn{identity->user_id, identity->session_id, std::string(provider_->name())};
  co_await publish(std::move(event));
  co_return std::move(*identity);
}

asio::awaitable<Result<void>> AuthService::logout(CurrentSession session, std::string reason) {
  auto stored = co_await sessions_->get(session.session_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored)
    co_return std::unexpected(DomainError::not_found("session", session.session_id.to_string()));

  auto ended = co_await provider_->end_session(session.session_id);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  auto revoked = co_await sessions_->revoke(session.session_id);
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));

  DomainEvent event = events::UserLoggedOut{session.user_id, session.session_id, std::move(reason)};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<RestorableSession>>> AuthService::restorable_session() {
  using Found = std::optional<RestorableSession>;
  auto found = co_await sessions_->active_for_device(device_id_);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return Found{};
  tq_core::Session session = std::move(**found);
  // A session that expires exactly now is still valid.
  if (session.revoked || (session.expires_at && *session.expires_at < clock_->now()))
    co_return Found{};

  auto user = co_await users_->get(session.user_id);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return Found{};
  co_return Found{RestorableSession{std::move(session), std::move(**user)}};
}

asio::awaitable<void> AuthService::publish(DomainEvent event) {
  co_await detail::publish_quietly(*publisher_, std::move(event), device_id_, *clock_);
}

}  // namespace tq_app
