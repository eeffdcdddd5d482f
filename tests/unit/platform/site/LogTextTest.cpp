// Peer text in log lines: nothing a peer sends can end a line or pass as
// something else than the bytes it was.
#include "platform/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(LogTextTest, EscapesEveryByteThatIsNotPrintableAscii) {
  const EscapeCase cases[] = {
      {"250 relay.example ready", "250 relay.example ready"},
      {"250 ok\r\n(sid 0x1) forged", "250 ok\\x0d\\x0a(sid 0x1) forged"},
      {std::string("250\0relay", 9), "250\\x00relay"},
      {"a\tb\x7f", "a\\x09b\\x7f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"back\\slash", "back\\x5cslash"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(std::string_view(c.in)).str(), c.out) << c.out;
}

TEST(LogTextTest, CutsLongTextAndMarksIt) {
  EXPECT_EQ(LogText(std::string_view("abcdef"), 4).str(), "abcd...");
  EXPECT_EQ(LogText(std::string_view("abcd"), 4).str(), "abcd");
}

TEST(LogTextTest, LengthFormsAndNull) {
  const char line[] = "250-A\r";
  EXPECT_EQ(LogText(line, 6).str(), "250-A\\x0d");
  EXPECT_EQ(LogText(line, -1).str(), "");
  EXPECT_EQ(LogText(static_cast<const char*>(nullptr)).str(), "(null)");
}

}  // namespace

namespace {

// Short escaped texts stay inside the object, longer ones go to the heap: the
// result must be the same on both sides of that limit, escapes and cut mark
// included.
TEST(LogTextTest, SameTextEitherSideOfTheInlineLimit) {
  for (size_t n = 150; n < 170; ++n) {
    const std::string sPlain(n, 'a');
    EXPECT_EQ(LogText(std::string_view(sPlain)).str(), sPlain) << n;
    std::string sCtl(n, '\r');
    std::string sWant;
    for (size_t i = 0; i < n; ++i) sWant += "\\x0d";
    EXPECT_EQ(LogText(std::string_view(sCtl)).str(), sWant) << n;
    EXPECT_EQ(std::string(LogText(std::string_view(sCtl), 39).c_str()), sWant.substr(0, 39 * 4) + "...") << n;
    EXPECT_EQ(LogText(std::string_view(sPlain), n - 1).str(), sPlain.substr(0, n - 1) + "...") << n;
  }
}

}  // namespace
