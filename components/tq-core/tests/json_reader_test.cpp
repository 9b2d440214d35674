#include <gtest/gtest.h>

#include "tq_core/json/source.hpp"
#include "tq_core/json/writer.hpp"

namespace tq_core::json {
namespace {

std::string error_of(std::string_view text) {
  auto v = parse(text);
  return v ? "ok" : v.error().message();
}

TEST(JsonReader, NumbersKeepTheirExactClass) {
  struct Case {
    const char* text;
    Value value;
  };
  const Case cases[] = {
      {"5", Value(std::uint64_t{5})},
      {"-5", Value(std::int64_t{-5})},
      {"-0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1e2", Value(100.0)},
      {"2E-1", Value(0.2)},
      {"1e-400", Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(v->variant().index(), c.value.variant().index()) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u2713\ud83d\ude00", "raw é"])");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[2].as_string(), "raw \xC3\xA9");
}

TEST(JsonReader, ObjectsKeepTextOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), R"({"b":1,"a":2,"b":3})");
}

// Positions are the line and the number of bytes read on it: the offending character for a
// fault in the text, the last character for an early end.
TEST(JsonReader, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n  true,\n  fals]", "expected ident at line 3 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReader, NestingStopsAfter127Levels) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(error_of(nested(127, '[', ']')), "ok");
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // Skipped values count as much as read ones.
  const std::string text = "{\"skip\":" + nested(127, '[', ']') + "}";
  TextReader reader(text);
  ASSERT_TRUE(reader.enter_object().has_value());
  ASSERT_TRUE(reader.next_key().has_value());
  EXPECT_EQ(reader.skip().error().message(), "recursion limit exceeded at line 1 column 135");
}

TEST(JsonReader, SkippingToleratesLoneSurrogatesButReadingDoesNot) {
  TextReader reader(R"(["\udc00", 1])");
  ASSERT_TRUE(reader.enter_array().has_value());
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_TRUE(reader.skip().has_value());
  EXPECT_FALSE(parse(R"(["\udc00", 1])").has_value());
}

}  // namespace
}  // namespace tq_core::json
