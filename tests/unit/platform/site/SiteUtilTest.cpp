/*
 * Checks that the case helpers change only ASCII letters, in place, and return the pointer they
 * were given, null included. The comparison treats null as equal to null alone and needs both
 * texts to end together.
 */
#include "platform/SiteUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SiteUtil, AsciiCase) {
  char acMixed[] = "MiXed-123_z@A.\xc3\xa9\xc3\x89";  // UTF-8 bytes stay as they are
  EXPECT_EQ(ascii_ucase(acMixed), acMixed);
  EXPECT_EQ(std::string(acMixed), "MIXED-123_Z@A.\xc3\xa9\xc3\x89");
  EXPECT_EQ(ascii_lcase(acMixed), acMixed);
  EXPECT_EQ(std::string(acMixed), "mixed-123_z@a.\xc3\xa9\xc3\x89");
  char acEdges[] = "@[`{AZaz";  // the neighbours of the letter ranges
  ascii_lcase(acEdges);
  EXPECT_STREQ(acEdges, "@[`{azaz");
  ascii_ucase(acEdges);
  EXPECT_STREQ(acEdges, "@[`{AZAZ");
  EXPECT_EQ(ascii_ucase(nullptr), nullptr);
  EXPECT_EQ(ascii_lcase(nullptr), nullptr);

  EXPECT_TRUE(ascii_strcaseeq("LDAP", "ldap"));
  EXPECT_FALSE(ascii_strcaseeq("ldap", "ldaps"));
  EXPECT_FALSE(ascii_strcaseeq("ldaps", "ldap"));
  // '@' (0x40) and '`' (0x60) differ only in the letters' case bit, so folding by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(ascii_strcaseeq("@", "`"));
  EXPECT_FALSE(ascii_strcaseeq("x", nullptr));
  EXPECT_TRUE(ascii_strcaseeq(nullptr, nullptr));
}

}  // namespace
