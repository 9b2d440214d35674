#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tq_core/json/source.hpp"
#include "tq_core/json/writer.hpp"

namespace tq_core::json {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain / slash", R"("plain / slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Zürich 😀 ✓", "\"Zürich 😀 ✓\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.in), c.out) << c.out;
}

TEST(JsonWriter, EachIllFormedUtf8SequenceBecomesOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xC3", "a" + fffd},                            // truncated at the end
      {"\xE2\x82z", fffd + "z"},                        // truncated three-byte sequence
      {"\xF0\x9F\x98z", fffd + "z"},                    // truncated four-byte sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xFF\x80", fffd + fffd},                        // never valid
      {"ok\xE2\x9C\x93", "ok\xE2\x9C\x93"},             // valid, untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c.in), "\"" + c.out + "\"");
    // What was written always reads back.
    EXPECT_TRUE(parse(json_quoted(c.in)).has_value());
  }
}

TEST(JsonWriter, PlacesSeparatorsAndWritesMembersInCallOrder) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.integer(-3);
  w.integer(18446744073709551615ULL);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.boolean(false);
  w.end_array();
  w.key("a");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"z":[-3,18446744073709551615,{},[],null,false],"a":"x"})");
}

TEST(JsonWriter, DoublesAreShortestAndStayFloatingPoint) {
  struct Case {
    double in;
    const char* out;
  };
  for (const auto& c : {Case{0.1, "0.1"}, Case{5.0, "5.0"}, Case{-0.0, "-0.0"}, Case{1.5, "1.5"},
                        Case{1e300, "1e+300"}, Case{NAN, "null"}, Case{-INFINITY, "null"}}) {
    std::string out;
    append_double(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    append_double(out, d);
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << out;
    ASSERT_NE(back->as_double(), nullptr) << out;
    EXPECT_EQ(std::memcmp(back->as_double(), &d, sizeof d), 0) << out;
  }
}

TEST(JsonWriter, SortedOrderWritesMapsByByteOrderKeepingTheLastOfAName) {
  const Value v(
      Object{{"b", Value(1)},
             {"a", Value(Object{{"d", Value(1)}, {"c", Value(2)}, {"\xC3\xA9", Value(3)}})},
             {"b", Value(2)},
             {"B", Value(Array{Value(Object{{"y", nullptr}, {"x", true}})})}});
  EXPECT_EQ(to_text(v), R"({"b":1,"a":{"d":1,"c":2,"é":3},"b":2,"B":[{"y":null,"x":true}]})");
  EXPECT_EQ(to_text(v, KeyOrder::Sorted),
            R"({"B":[{"x":true,"y":null}],"a":{"c":2,"d":1,"é":3},"b":2})");
}

}  // namespace
}  // namespace tq_core::json
