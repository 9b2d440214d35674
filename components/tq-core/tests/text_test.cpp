#include "tq_core/text.hpp"

#include <gtest/gtest.h>

namespace tq_core::text {
namespace {

TEST(ToValidUtf8, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::string_view fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string_view("nul\0inside", 10), std::string_view("nul\0inside", 10)},
      // a lone continuation byte and a Latin-1 byte
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      // a character cut short costs one replacement; the next byte is read afresh
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // overlong forms, surrogates and values past U+10FFFF are refused byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
  EXPECT_EQ(to_valid_utf8("\xC3"), fffd);
}

}  // namespace
}  // namespace tq_core::text
