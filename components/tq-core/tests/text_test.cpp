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
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
  }
  EXPECT_EQ(to_valid_utf8("\xC3"), fffd);
}

}  // namespace
}  // namespace tq_core::text

namespace tq_core::text {
namespace {

TEST(Utf16, ConvertsBothWaysAndRepairsWhatIsIllFormed) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case round_trips[] = {
      {"", u""},
      {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80 x", u"\U0001F600 x"},  // a surrogate pair
  };
  for (const Case& c : round_trips) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b\xE2\x82"),
            u"a\uFFFDb\uFFFD");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, 0};
  EXPECT_EQ(utf16_to_utf8(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tq_core::text
