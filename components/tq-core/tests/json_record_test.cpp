// The table-driven layer with a small protocol of its own: an envelope around an internally
// tagged request, a record with a defaulted member, an enumeration of names, and the core types.
#include <gtest/gtest.h>

#include "tq_core/json/core_types.hpp"
#include "tq_core/json/record.hpp"

namespace demo {

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Login {
  std::string identifier;
  std::string secret;
  friend bool operator==(const Login&, const Login&) = default;
};
struct Pause {
  std::optional<std::int64_t> project_id;
  tq_core::WallDuration elapsed;
  friend bool operator==(const Pause&, const Pause&) = default;
};
using Request = std::variant<Ping, Login, Pause>;

struct Envelope {
  std::uint64_t id = 0;
  std::uint16_t version = 0;
  Request request;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Today {
  std::uint64_t seconds = 0;
  std::uint64_t deducted_seconds = 0;
  friend bool operator==(const Today&, const Today&) = default;
};

enum class Level { Low, High };

struct Stamped {
  tq_core::Uuid id;
  tq_core::DeviceId device;
  tq_core::Timestamp at;
  Level level = Level::Low;
  std::vector<Today> days;
  friend bool operator==(const Stamped&, const Stamped&) = default;
};

}  // namespace demo

namespace tq_core::json {

template <>
struct Describe<demo::Login> {
  static constexpr std::array fields = {field<&demo::Login::identifier>("identifier"),
                                        field<&demo::Login::secret>("secret")};
};
template <>
struct Describe<demo::Pause> {
  static constexpr std::array fields = {field<&demo::Pause::project_id>("project_id"),
                                        field<&demo::Pause::elapsed>("elapsed")};
};
template <>
struct Describe<demo::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags = {"Ping", "Login", "Pause"};
};
template <>
struct Describe<demo::Envelope> {
  static constexpr std::string_view expecting = "struct Envelope";
  static constexpr std::array fields = {field<&demo::Envelope::id>("id"),
                                        field<&demo::Envelope::version>("version"),
                                        field<&demo::Envelope::request>("request")};
};
template <>
struct Describe<demo::Today> {
  static constexpr std::string_view expecting = "struct Today";
  static constexpr std::array fields = {
      field<&demo::Today::seconds>("seconds"),
      field<&demo::Today::deducted_seconds>("deducted_seconds", Presence::Default)};
};
template <>
struct Describe<demo::Level> {
  static constexpr std::array<std::string_view, 2> names = {"low", "high"};
};
template <>
struct Describe<demo::Stamped> {
  static constexpr std::string_view expecting = "struct Stamped";
  static constexpr std::array fields = {
      field<&demo::Stamped::id>("id"), field<&demo::Stamped::device>("device"),
      field<&demo::Stamped::at>("at"), field<&demo::Stamped::level>("level"),
      field<&demo::Stamped::days>("days")};
};

namespace {

template <typename T>
std::string outcome(const ReadResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(JsonRecord, WritesDeclaredOrderAndReadsEveryAcceptedShapeToTheSameValue) {
  const demo::Envelope want{7, 1, demo::Pause{std::nullopt, WallDuration(3, 5)}};
  const std::string written = to_text(want);
  EXPECT_EQ(
      written,
      R"({"id":7,"version":1,"request":{"type":"Pause","project_id":null,"elapsed":{"secs":3,"nanos":5}}})");
  for (
      const char* text : {
          R"({"id":7,"version":1,"request":{"type":"Pause","project_id":null,"elapsed":{"secs":3,"nanos":5}}})",
          R"( { "request" : {"elapsed":{"nanos":5,"secs":3},"x":[{"y":1}],"type":"Pause"}, "version":1,"id":7,"extra":{"type":2} } )",
          R"([7,1,["Pause",null,[3,5]]])",
          R"({"id":7,"version":1,"request":{"type":"Pause","elapsed":{"secs":2,"nanos":1000000005}}})",
      }) {
    auto got = from_text<demo::Envelope>(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(to_text(*got), written);
  }
  EXPECT_EQ(to_text(demo::Envelope{1, 1, demo::Ping{}}),
            R"({"id":1,"version":1,"request":{"type":"Ping"}})");
}

// Errors of the text carry the position of the offending token, or of the closing bracket for
// a member that is missing; errors inside a union's members come back from the parsed value
// without a position and take the position the enclosing text reader has reached.
TEST(JsonRecord, ReportsTheFixedMessageFormsWithTheirPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct Envelope at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {R"([1,1])", "invalid length 2, expected struct Envelope with 3 elements at line 1 column 5"},
      {R"([1,1,{"type":"Ping"},4])", "trailing characters at line 1 column 22"},
      {R"({"version":1,"request":{"type":"Ping"}})", "missing field `id` at line 1 column 39"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":1,"version":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"id":1,"version":true})",
       "invalid type: boolean `true`, expected u16 at line 1 column 22"},
      {R"({"id":1,"version":1,"request":[]})", "missing field `type` at line 1 column 32"},
      {R"({"id":1,"version":1,"request":{}})", "missing field `type` at line 1 column 32"},
      {R"({"id":1,"version":1,"request":7})",
       "invalid type: integer `7`, expected internally tagged enum Request at line 1 column 31"},
      {R"({"id":1,"version":1,"request":{"type":"ping"}})",
       "unknown variant `ping`, expected one of `Ping`, `Login`, `Pause` at line 1 column 44"},
      {R"({"id":1,"version":1,"request":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 39"},
      {R"({"id":1,"version":1,"request":{"type":"Ping","type":"Ping"}})",
       "duplicate field `type` at line 1 column 51"},
      {R"({"id":1,"version":1,"request":{"type":"Login","identifier":"a"}})",
       "missing field `secret` at line 1 column 64"},
      {R"({"id":1,"version":1,"request":{"type":"Login","identifier":"a"}  ,"x":1})",
       "missing field `secret` at line 1 column 65"},
      {R"({"id":1,"version":1,"request":{"type":"Login","identifier":1,"secret":""}})",
       "invalid type: integer `1`, expected a string at line 1 column 74"},
      {R"({"id":1,"version":1,"request":["Login","a"]})",
       "invalid length 1, expected struct variant Request::Login with 2 elements at line 1 "
       "column 44"},
      {R"({"id":1,"version":1,"request":["Ping",1]})",
       "invalid length 1, expected 0 elements in sequence at line 1 column 41"},
      {R"({"id":1,"version":1,"request":["Login","a","b","c"]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 52"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":{"secs":1}}})",
       "missing field `nanos` at line 1 column 68"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":{"secs":1,"nanos":0,"x":0}}})",
       "unknown field `x`, expected `secs` or `nanos` at line 1 column 84"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":[1]}})",
       "invalid length 1, expected struct Duration at line 1 column 61"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":[1,2,3]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 65"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":"1s"}})",
       "invalid type: string \"1s\", expected struct Duration at line 1 column 62"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","elapsed":{"secs":18446744073709551615,"nanos":1000000000}}})",
       "overflow deserializing Duration at line 1 column 106"},
      {R"({"id":1,"version":1,"request":{"type":"Pause","project_id":9223372036854775808,"elapsed":[0,0]}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 96"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(from_text<demo::Envelope>(c.text)), c.message) << c.text;
}

TEST(JsonRecord, ReadsParsedValuesWithTheSameTextsWithoutPositionsAndTagIndexes) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":2,"elapsed":[1,2]})", "ok"},
      {R"({"type":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"Login","secret":"s"})", "missing field `identifier`"},
      {R"({"type":"Login","identifier":"a","secret":"s","secret":"s"})",
       "duplicate field `secret`"},
      {R"(["Pause",null])",
       "invalid length 1, expected struct variant Request::Pause with 2 elements"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(outcome(from_value<demo::Request>(*value)), c.message) << c.text;
  }
  // Read from text, a union whose tag is fine reports its members' faults without a position.
  EXPECT_EQ(outcome(from_text<demo::Request>(R"({"type":"Login"})")), "missing field `identifier`");
  EXPECT_EQ(outcome(from_text<demo::Request>(R"({"type":1})")),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
}

// The desktop reads replies in the other style: null is "null" and a floating-point number has
// its shortest form, also inside a union's members, which are read from a parsed value.
TEST(JsonRecord, RepliesStyleNamesNullAndFloatsTheirOwnWay) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e20})", "invalid type: floating point `1e20`, expected u64 at line 1 column 10"},
      {R"({"id":0.00001})",
       "invalid type: floating point `0.00001`, expected u64 at line 1 column 13"},
      {R"({"id":-1.5e-7})",
       "invalid type: floating point `-1.5e-7`, expected u64 at line 1 column 13"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":1000000000000000.5})",
       "invalid type: floating point `1000000000000000.5`, expected u64 at line 1 column 24"},
      {R"({"id":1,"version":1,"request":{"type":"Login","identifier":null,"secret":""}})",
       "invalid type: null, expected a string at line 1 column 77"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(from_text<demo::Envelope>(c.text, FoundStyle::Replies)), c.message) << c.text;
  EXPECT_EQ(outcome(from_text<demo::Envelope>(R"({"id":null})")),
            "invalid type: unit value, expected u64 at line 1 column 10");
}

TEST(JsonRecord, DefaultedMembersMayBeMissingButNotNull) {
  EXPECT_EQ(from_text<demo::Today>(R"({"seconds":3600})").value(), (demo::Today{3600, 0}));
  EXPECT_EQ(from_text<demo::Today>(R"([3600])").value(), (demo::Today{3600, 0}));
  EXPECT_EQ(outcome(from_text<demo::Today>(R"({"deducted_seconds":60})")),
            "missing field `seconds` at line 1 column 23");
  EXPECT_EQ(outcome(from_text<demo::Today>(R"({"seconds":1,"deducted_seconds":null})")),
            "invalid type: unit value, expected u64 at line 1 column 36");
  EXPECT_EQ(outcome(from_text<demo::Today>(R"([])")),
            "invalid length 0, expected struct Today with 2 elements at line 1 column 2");
}

TEST(JsonRecord, CoreTypesAndNamesReadTheirAcceptedFormsAndExplainTheRest) {
  const std::string id = "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6";
  const std::string good =
      R"({"id":"{0190C3A2-7B1E-7C3D-8E4F-A1B2C3D4E5F6}","device":")" + id +
      R"(","at":"2026-12-15T04:16:18.250+01:00","level":{"high":null},"days":[[1],{"seconds":2}]})";
  auto got = from_text<demo::Stamped>(good);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      to_text(*got),
      R"({"id":")" + id + R"(","device":")" + id +
          R"(","at":"2026-12-15T03:16:18.250Z","level":"high","days":[{"seconds":1,"deducted_seconds":0},{"seconds":2,"deducted_seconds":0}]})");

  struct Case {
    const char* level;
    const char* message;
  };
  for (const auto& c : {
           Case{R"("High")", "unknown variant `High`, expected `low` or `high`"},
           Case{R"({"low":{}})", "ok"},
           Case{R"({"low":null,"high":null})",
                "invalid value: map, expected map with a single key"},
           Case{R"({"low":5})", "invalid type: integer `5`, expected unit"},
           Case{R"(1)", "invalid type: integer `1`, expected string or map"},
       }) {
    auto v = parse(c.level);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(outcome(from_value<demo::Level>(*v)), c.message) << c.level;
  }
  EXPECT_EQ(outcome(from_text<Uuid>(R"(1)")),
            "invalid type: integer `1`, expected a formatted UUID string at line 1 column 1");
  EXPECT_EQ(outcome(from_text<Timestamp>(R"(1)")),
            "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at "
            "line 1 column 1");
  EXPECT_EQ(outcome(from_text<Uuid>(R"("0190c3a2")")),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 "
            "at line 1 column 10");
  EXPECT_NE(outcome(from_text<Timestamp>(R"("2026-12-15T03:16:18")")), "ok");
  for (const auto& [text, found] :
       {std::pair{"50.0", "floating point `50.0`"},
        std::pair{"18446744073709551616", "floating point `18446744073709552000.0`"},
        std::pair{"1.5e-7", "floating point `0.00000015`"},
        std::pair{"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""}}) {
    EXPECT_EQ(outcome(from_text<std::uint32_t>(text)),
              std::string("invalid type: ") + found + ", expected u32 at line 1 column " +
                  std::to_string(std::string_view(text).size()));
  }
  EXPECT_EQ(outcome(from_text<std::vector<demo::Today>>(R"({})")),
            "invalid type: map, expected a sequence at line 1 column 1");
}

}  // namespace
}  // namespace tq_core::json
