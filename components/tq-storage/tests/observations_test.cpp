#include <functional>

#include <tq_security/crypto.hpp>

#include "support.hpp"
#include "tq_core/testing/time.hpp"

namespace tq_storage {
namespace {

using namespace tq_core;
using testing::run;
using tq_core::testing::at_ms;

std::shared_ptr<const tq_security::StorageKey> new_key() {
  return std::make_shared<const tq_security::StorageKey>(tq_security::crypto::generate_key());
}

Observation observation(std::int64_t ms, Uuid collector = new_uuid_v7()) {
  return Observation{new_uuid_v7(), collector, DeviceId::generate(), at_ms(ms),
                     ActiveWindow{"editor", "notes.txt"}};
}

class Observations : public testing::StorageTest {
 protected:
  Storage& s() { return *storage_; }
  Result<std::vector<Observation>> list_all() { return run(s().list(ObservationQuery{})); }
};

TEST_F(Observations, SealedPayloadsAreTheirJsonPlusNonceAndTagAndFreshEachTime) {
  open(new_key());
  const std::vector<Observation> same_payload{observation(1), observation(2)};
  ASSERT_TRUE(run(s().insert(same_payload)));

  const std::string json = payload_to_json(same_payload[0].payload);
  EXPECT_EQ(column("SELECT length(payload) || '|' || typeof(payload) || '|' || encrypted FROM "
                   "observations ORDER BY occurred_at_ms"),
            (std::vector<std::string>(2, std::to_string(json.size() + 28) + "|blob|1")));
  EXPECT_EQ(column("SELECT count(DISTINCT payload) FROM observations"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(list_all().value(), same_payload);
}

TEST_F(Observations, APayloadIsReadUnderTheKeyItWasStoredWith) {
  const auto key = new_key();
  const Observation sealed = observation(1);
  const Observation plain = observation(2);
  open(key);
  ASSERT_TRUE(run(s().insert(std::span(&sealed, 1))));
  close();
  open();
  ASSERT_TRUE(run(s().insert(std::span(&plain, 1))));
  EXPECT_EQ(column("SELECT CAST(payload AS TEXT) || '|' || encrypted FROM observations WHERE "
                   "occurred_at_ms = 2"),
            std::vector<std::string>{payload_to_json(plain.payload) + "|0"});
  close();

  struct Case {
    const char* name;
    std::shared_ptr<const tq_security::StorageKey> key;
    std::string sealed_outcome;
  };
  const Case cases[] = {
      {"the same key", key, "ok"},
      {"another key", new_key(), "dependency 'storage encryption' unavailable: decrypt failed"},
      {"no key", nullptr,
       "dependency 'storage encryption' unavailable: row is encrypted but no encryption key is "
       "configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.key);
    const auto got = run(s().get(sealed.id));
    EXPECT_EQ(got ? "ok" : got.error().to_string(), c.sealed_outcome);
    if (got) {
      EXPECT_EQ(*got, sealed);
    }
    // A plain row reads as plain JSON whether or not a key is present.
    EXPECT_EQ(run(s().get(plain.id)).value(), plain);
    close();
  }
}

TEST_F(Observations, InsertStopsAtTheFirstFailingRowAndKeepsTheOnesBefore) {
  open();
  const Observation stored = observation(1);
  ASSERT_TRUE(run(s().insert(std::span(&stored, 1))));
  const std::vector<Observation> batch{observation(2), stored, observation(3)};
  const auto failed = run(s().insert(batch));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "dependency 'storage' unavailable: UNIQUE constraint failed: observations.id");
  EXPECT_EQ(list_all().value(), (std::vector<Observation>{stored, batch[0]}));
  ASSERT_TRUE(run(s().insert(std::span<const Observation>())));
}

TEST_F(Observations, ListFiltersOldestFirstAndPurgeKeepsTheCutoff) {
  open(new_key());
  const Uuid collector = new_uuid_v7();
  const std::vector<Observation> rows{observation(40, collector), observation(10),
                                      observation(20, collector), observation(30)};
  ASSERT_TRUE(run(s().insert(rows)));
  auto list = [&](ObservationQuery q) {
    std::vector<std::int64_t> out;
    const auto listed = run(s().list(q));
    for (const auto& o : listed.value()) out.push_back(o.occurred_at.unix_millis());
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(list({}), (V{10, 20, 30, 40}));
  EXPECT_EQ(list({.limit = 2}), (V{10, 20}));
  EXPECT_EQ(list({.since = at_ms(20), .until = at_ms(40)}), (V{20, 30}));
  EXPECT_EQ(list({.since = at_ms(30), .until = at_ms(30)}), V{});
  EXPECT_EQ(list({.collector_id = collector}), (V{20, 40}));
  EXPECT_EQ(list({.since = at_ms(15), .collector_id = collector, .limit = 1}), V{20});

  EXPECT_EQ(run(s().purge_before(at_ms(10))).value(), 0u);
  EXPECT_EQ(run(s().purge_before(at_ms(30))).value(), 2u);
  EXPECT_EQ(list({}), (V{30, 40}));
  EXPECT_EQ(run(s().get(new_uuid_v7())).value(), std::nullopt);
}

// Rows the agent did not write itself: the payload is judged first, then the identifiers.
TEST_F(Observations, StoredRowsThatCannotBeReadNameWhatIsWrong) {
  open();
  const Observation good = observation(5);
  const std::string json = payload_to_json(good.payload);
  const std::string id = fmt_uuid_hyphenated(good.id);
  const std::string collector = fmt_uuid_hyphenated(good.collector_id);
  const std::string device = good.device_id.to_string();
  auto row = [](std::string i, std::string c, std::string d, std::string payload) {
    return "INSERT INTO observations VALUES ('" + i + "', '" + c + "', '" + d + "', 5, " + payload +
           ", 0);";
  };
  const std::string blob = "CAST('" + json + "' AS BLOB)";
  struct Case {
    std::string row;
    std::string outcome;
  };
  const Case cases[] = {
      {row("bad", collector, device, "CAST('{' AS BLOB)"),
       "serialization error: failed to decode observation payload: "},
      {row("bad", collector, device, blob), "serialization error: corrupt observation id"},
      {row(id, "bad", device, blob), "serialization error: corrupt collector id"},
      {row(id, collector, "bad", blob), "serialization error: corrupt device id"},
      {row(id, collector, device, "'" + json + "'"),
       "dependency 'storage' unavailable: Invalid column type Text at index: 4, name: payload"},
      {"INSERT INTO observations VALUES ('" + id + "', '" + collector + "', '" + device +
           "', 9223372036854775807, " + blob + ", 0);",
       "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    exec("DELETE FROM observations; " + c.row);
    const auto got = list_all();
    const std::string outcome =
        got ? (got->empty() ? "none" : got->front().occurred_at.to_rfc3339())
            : got.error().to_string();
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
  }
}

}  // namespace
}  // namespace tq_storage
