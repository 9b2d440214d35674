#include "tq_app/auth.hpp"

#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_core/testing/ids.hpp"

namespace tq_app {
namespace {

using tq_core::testing::kDevice;

using testing::run;
using tq_core::EventKind;
using tq_core::WallDuration;
namespace events = tq_core::events;

constexpr const char* kRefusal =
    "no active session for device 00000000-0000-0000-0000-000000000000";

TEST(MockAuthProvider, RefusesBlankIdentifiersAndEmptySecretsWithTheZeroDevice) {
  asio::io_context io;
  MockAuthProvider provider;
  struct Case {
    std::string identifier;
    std::string secret;
  };
  for (const Case& c : {Case{"", "pw"}, Case{" \t\r\n", "pw"},
                        Case{"\u3000\u00a0\u2028", "pw"},  // ideographic, no-break, line sep.
                        Case{"alice", ""}}) {
    const auto refused = run(io, provider.authenticate(c.identifier, c.secret));
    ASSERT_FALSE(refused) << c.identifier;
    EXPECT_EQ(refused.error().to_string(), kRefusal) << c.identifier;
  }
}

TEST(MockAuthProvider, OneIdentifierIsOneUserAndEverySignInANewSession) {
  asio::io_context io;
  MockAuthProvider provider;
  // Blanks around the identifier are kept; a secret of blanks is not empty.
  const auto first = run(io, provider.authenticate(" alice@example.com ", " ")).value();
  EXPECT_EQ(first.display_name, " alice@example.com ");
  EXPECT_EQ(first.email, " alice@example.com ");
  EXPECT_EQ(first.provider, "mock");
  EXPECT_EQ(first.user_id.uuid().version(), 5u);
  EXPECT_EQ(first.session_id.uuid().version(), 7u);

  const auto again = run(io, provider.authenticate(" alice@example.com ", "other")).value();
  EXPECT_EQ(again.user_id, first.user_id);
  EXPECT_NE(again.session_id, first.session_id);
  const auto bob = run(io, provider.authenticate("bob@example.com", "pw")).value();
  EXPECT_NE(bob.user_id, first.user_id);
  EXPECT_TRUE(run(io, provider.end_session(first.session_id)));
}

class AuthServiceTest : public ::testing::Test {
 protected:
  AuthServiceTest()
      : clock_(std::make_shared<tq_core::ManualClock>(
            tq_core::Timestamp::parse_rfc3339("2026-03-02T08:00:00Z").value())),
        users_(std::make_shared<testing::FakeUsers>()),
        sessions_(std::make_shared<testing::FakeSessions>()),
        publisher_(std::make_shared<testing::RecordingPublisher>()),
        auth_(std::make_shared<MockAuthProvider>(), users_, sessions_, publisher_, clock_,
              kDevice) {}

  AuthenticatedIdentity login(const std::string& who) {
    return run(io_, auth_.login(who, "secret")).value();
  }
  static CurrentSession current(const AuthenticatedIdentity& id) {
    return {id.display_name, id.user_id, id.session_id};
  }

  asio::io_context io_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  std::shared_ptr<testing::FakeUsers> users_;
  std::shared_ptr<testing::FakeSessions> sessions_;
  std::shared_ptr<testing::RecordingPublisher> publisher_;
  AuthService auth_;
};

TEST_F(AuthServiceTest, LoginStoresUserAndSessionAndAnnouncesTheProvider) {
  const auto alice = login("alice");
  EXPECT_EQ(run(io_, users_->get(alice.user_id)).value(),
            (tq_core::User{alice.user_id, "alice", "alice", "mock"}));
  const auto stored = sessions_->all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (tq_core::Session{alice.session_id, alice.user_id, kDevice, clock_->now(),
                                         std::nullopt, false}));
  EXPECT_EQ(publisher_->events(), (std::vector<tq_core::DomainEvent>{events::UserLoggedIn{
                                      alice.user_id, alice.session_id, "mock"}}));

  // Signing in again adds a session, not a user.
  login("alice");
  EXPECT_EQ(users_->size(), 1u);
  EXPECT_EQ(sessions_->all().size(), 2u);
}

TEST_F(AuthServiceTest, FailedLoginStoresAndAnnouncesNothingFurther) {
  EXPECT_EQ(run(io_, auth_.login("  ", "secret")).error().to_string(), kRefusal);
  sessions_->fail = true;
  EXPECT_EQ(run(io_, auth_.login("alice", "secret")).error(), testing::storage_down());
  EXPECT_EQ(users_->size(), 1u);  // the user written before the failure stays
  EXPECT_TRUE(publisher_->envelopes().empty());
}

TEST_F(AuthServiceTest, LogoutRevokesTheStoredSessionAndAnnouncesIt) {
  const auto alice = login("alice");
  publisher_->clear();
  ASSERT_TRUE(run(io_, auth_.logout(current(alice), "user_initiated")));
  EXPECT_TRUE(sessions_->all()[0].revoked);
  EXPECT_EQ(publisher_->events(), (std::vector<tq_core::DomainEvent>{events::UserLoggedOut{
                                      alice.user_id, alice.session_id, "user_initiated"}}));

  const CurrentSession unknown{"ghost", tq_core::UserId::generate(),
                               tq_core::SessionId::generate()};
  publisher_->clear();
  EXPECT_EQ(run(io_, auth_.logout(unknown, "user_initiated")).error().to_string(),
            "session " + unknown.session_id.to_string() + " was not found");
  EXPECT_TRUE(publisher_->envelopes().empty());
}

TEST_F(AuthServiceTest, OnlyTheNewestValidSessionWithAKnownUserIsRestorable) {
  EXPECT_EQ(run(io_, auth_.restorable_session()), std::nullopt);

  const auto alice = login("alice");
  clock_->advance(WallDuration::from_secs(1));
  const auto bob = login("bob");
  auto restorable = run(io_, auth_.restorable_session()).value();
  ASSERT_TRUE(restorable);
  EXPECT_EQ(restorable->session.id, bob.session_id);
  EXPECT_EQ(restorable->user.display_name, "bob");

  // Bob logs out: Alice's session, the newest unrevoked one, comes back.
  ASSERT_TRUE(run(io_, auth_.logout(current(bob), "user_initiated")));
  EXPECT_EQ(run(io_, auth_.restorable_session()).value()->session.id, alice.session_id);

  // A session that expires exactly now is still valid; one a nanosecond older is not.
  clock_->advance(WallDuration::from_secs(1));
  tq_core::Session expiring{
      tq_core::SessionId::generate(), alice.user_id, kDevice, clock_->now(), clock_->now(), false};
  sessions_->put(expiring);
  EXPECT_EQ(run(io_, auth_.restorable_session()).value()->session.id, expiring.id);
  clock_->advance(WallDuration(0, 1));
  EXPECT_EQ(run(io_, auth_.restorable_session()), std::nullopt);

  // A session whose user is not stored restores nothing; storage that cannot answer says so,
  // whether it fails on the session or on its user.
  clock_->advance(WallDuration::from_secs(1));
  sessions_->put({tq_core::SessionId::generate(), tq_core::UserId::generate(), kDevice,
                  clock_->now(), std::nullopt, false});
  EXPECT_EQ(run(io_, auth_.restorable_session()), std::nullopt);
  for (bool* fail : {&users_->fail, &sessions_->fail}) {
    *fail = true;
    const auto failed = run(io_, auth_.restorable_session());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), testing::storage_down());
    *fail = false;
  }
}

}  // namespace
}  // namespace tq_app
