#include "tq_core/uuid.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tq_core/ids.hpp"

namespace tq_core {
namespace {

bool has_v7_layout(const Uuid& id) {
  return id.version() == 7 && (id.bytes[8] & 0xc0) == 0x80;
}

TEST(Uuid, AcceptedTextFormsReadToOneIdentifier) {
  const char* canonical = "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6";
  for (const char* text :
       {"0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6", "0190C3A2-7B1E-7C3D-8E4F-A1B2C3D4E5F6",
        "{0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6}", "urn:uuid:0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6",
        "0190c3a27b1e7c3d8e4fa1b2c3d4e5f6"}) {
    auto id = parse_uuid_text(text);
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(fmt_uuid_hyphenated(*id), canonical) << text;
  }
}

TEST(Uuid, MalformedTextIsAParseError) {
  for (const char* text : {"", "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f",  // 35
                           "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6a",    // 37
                           "0190c3a27-b1e-7c3d-8e4f-a1b2c3d4e5f6",     // hyphen at 9
                           "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5fg",     // not hex
                           "(0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6)",   // wrong braces
                           "urn:uuix:0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6"}) {
    auto id = parse_uuid_text(text);
    EXPECT_FALSE(id) << text;
    if (!id) {
      EXPECT_FALSE(id.error().empty());
    }
  }
  EXPECT_EQ(parse_uuid_text("0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f").error(),
            "invalid length: expected length 32 for simple format, found 35");
}

TEST(Uuid, ConcurrentV7IdentifiersAreUniqueAndIncreasePerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50'000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = made[t];
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) mine.push_back(new_uuid_v7());
    });
  }
  for (auto& t : threads) t.join();

  std::vector<Uuid> all;
  for (const auto& mine : made) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), std::less_equal<>()) &&
                std::adjacent_find(mine.begin(), mine.end(),
                                   [](auto& a, auto& b) { return !(a < b); }) == mine.end());
    for (const auto& id : mine) ASSERT_TRUE(has_v7_layout(id));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Uuid, KeepsIncreasingWhenTheClockStepsBack) {
  UuidV7Generator gen;
  const Uuid first = gen.next(1'800'000'000'000);
  const Uuid same_ms = gen.next(1'800'000'000'000);
  const Uuid stepped_back = gen.next(1'700'000'000'000);
  const Uuid later = gen.next(1'800'000'000'001);
  EXPECT_LT(first, same_ms);
  EXPECT_LT(same_ms, stepped_back);
  EXPECT_LT(stepped_back, later);
  for (const auto& id : {first, same_ms, stepped_back, later}) EXPECT_TRUE(has_v7_layout(id));
  // The time part of an identifier made after the step back is still the last millisecond used.
  EXPECT_EQ(fmt_uuid_hyphenated(stepped_back).substr(0, 13),
            fmt_uuid_hyphenated(first).substr(0, 13));
}

TEST(Uuid, NameBasedIdentifiersMatchTheReferenceVectors) {
  // The first vector is the RFC 9562 example; the others cover an empty and a non-ASCII name.
  struct Case {
    const char* name_space;
    std::string_view name;
    const char* expected;
  };
  for (const Case& c : {
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com",
                "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
           Case{"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
           Case{"6ba7b812-9dad-11d1-80b4-00c04fd430c8", "\xc3\xbc",
                "b704e3d7-b35f-5eed-b433-38a8f4dcac1c"},
       }) {
    const Uuid ns = parse_uuid_text(c.name_space).value();
    const Uuid id = new_uuid_v5(ns, c.name);
    EXPECT_EQ(fmt_uuid_hyphenated(id), c.expected) << c.name;
    EXPECT_EQ(id.version(), 5u);
    EXPECT_EQ(new_uuid_v5(ns, c.name), id);
  }
}

TEST(TypedIds, AreDistinctTypesWithTheirOwnDiagnosticForm) {
  static_assert(!std::is_convertible_v<UserId, DeviceId>);
  static_assert(!std::is_convertible_v<Uuid, UserId>);
  const Uuid raw = parse_uuid_text("0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6").value();
  const UserId user(raw);
  EXPECT_EQ(user.to_string(), "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6");
  EXPECT_EQ(diag::to_debug_string(user), "UserId(0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6)");
  EXPECT_EQ(diag::to_debug_string(DeviceId(raw), true),
            "DeviceId(\n    0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6,\n)");
  EXPECT_EQ(SessionId::parse("{0190C3A2-7B1E-7C3D-8E4F-A1B2C3D4E5F6}").value().uuid(), raw);
}

}  // namespace
}  // namespace tq_core
