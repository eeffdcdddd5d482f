// The field table: storage, name comparison, order, and the typed getters.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "config/CField.h"

namespace {

using Strings = std::vector<std::string>;

// The stored array as strings; a null array is reported separately.
Strings Values(CField* pcf, const char* pszName) {
  // A null array and an array holding just its terminator both come out as an empty vector, so a
  // test that must tell them apart calls CField_Get itself.
  Strings v;
  char** apsz = CField_Get(pcf, pszName);
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
  return v;
}

struct TableTest : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so every test starts with an empty table. The
  // argument 1 makes names compare without regard to case, which the getter tests below rely on
  // too.
  CField* pcf = CField_New(1);
  ~TableTest() override { CField_Delete(pcf); }
};

// Both levels are changed after the call: the characters of the first string and the second slot
// of the array. A table that had kept either pointer would return "Xirst" or "gone".
TEST_F(TableTest, SetKeepsCopiesOfTheCallersStrings) {
  char szValue[] = "first";
  const char* apsz[] = {szValue, "second", nullptr};
  CField_Set(pcf, "Key", apsz);
  szValue[0] = 'X';
  apsz[1] = "gone";
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"first", "second"}));
}

TEST_F(TableTest, SetReplacesAndNullRemoves) {
  const char* apszA[] = {"a", "b", nullptr};
  const char* apszC[] = {"c", nullptr};
  CField_Set(pcf, "Key", apszA);
  CField_Set(pcf, "Key", apszC);
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"c"}));

  // A null array removes the entry, which is different from storing an empty one. The getters then
  // give back the caller's default; the bool default is 1 because 0 would look the same as a
  // stored word that is not true.
  CField_Set(pcf, "Key", nullptr);
  EXPECT_EQ(CField_Get(pcf, "Key"), nullptr);
  EXPECT_EQ(CField_GetString(pcf, "Key", "dflt"), std::string("dflt"));
  EXPECT_EQ(CField_GetInt(pcf, "Key", 7), 7);
  EXPECT_EQ(CField_GetBool(pcf, "Key", 1), 1);

  CField_Set(pcf, "Absent", nullptr);  // removing what is not there changes nothing
  EXPECT_EQ(CField_Get(pcf, "Absent"), nullptr);
}

// An array with no strings still makes an entry: CField_Get gives a non-null array whose first
// element is the terminator. The typed getters have no first value to read there, so they answer
// as they do for a missing name.
TEST_F(TableTest, EmptyArrayIsStoredAndGettersUseTheirDefault) {
  const char* apszNone[] = {nullptr};
  CField_Set(pcf, "Empty", apszNone);
  char** apsz = CField_Get(pcf, "Empty");
  ASSERT_NE(apsz, nullptr);
  EXPECT_EQ(apsz[0], nullptr);
  const char* pszDefault = "dflt";
  // This compares pointers, not text: the default comes back as the caller's own pointer and not
  // as a copy.
  EXPECT_EQ(CField_GetString(pcf, "Empty", pszDefault), pszDefault);
  EXPECT_EQ(CField_GetInt(pcf, "Empty", -3), -3);
  EXPECT_EQ(CField_GetBool(pcf, "Empty", 1), 1);
  EXPECT_EQ(CField_GetBool(pcf, "Empty", 0), 0);
}

// The source array here belongs to the very entry being changed. An implementation that freed or
// regrew the old array before copying from it would read released memory, so the new contents must
// be complete before the old ones go.
TEST_F(TableTest, SetAndAppendAcceptTheTablesOwnArray) {
  const char* apsz[] = {"x", "y", nullptr};
  CField_Set(pcf, "Key", apsz);
  CField_Set(pcf, "Key", CField_Get(pcf, "Key"));
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"x", "y"}));
  CField_Append(pcf, "Key", CField_Get(pcf, "Key"));
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"x", "y", "x", "y"}));
  // The source may also start inside the stored array. With x, y, x, y stored, +3 points at the
  // last y, so exactly one string is appended.
  CField_Append(pcf, "Key", CField_Get(pcf, "Key") + 3);
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"x", "y", "x", "y", "y"}));
}

// A null array is a no-op for append, on a missing name as well as on an existing one. That
// differs from CField_Set, where null removes the entry.
TEST_F(TableTest, AppendCreatesExtendsAndIgnoresNull) {
  const char* apsz1[] = {"a", nullptr};
  const char* apsz2[] = {"b", "c", nullptr};
  CField_Append(pcf, "Key", nullptr);
  EXPECT_EQ(CField_Get(pcf, "Key"), nullptr);
  CField_Append(pcf, "Key", apsz1);
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"a"}));
  CField_Append(pcf, "Key", apsz2);
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"a", "b", "c"}));
  CField_Append(pcf, "Key", nullptr);
  EXPECT_EQ(Values(pcf, "Key"), (Strings{"a", "b", "c"}));
}

TEST_F(TableTest, ResetEmptiesAndTheTableStaysUsable) {
  const char* apsz[] = {"v", nullptr};
  CField_Set(pcf, "One", apsz);
  CField_Set(pcf, "Two", apsz);
  CField_Reset(pcf);
  EXPECT_EQ(CField_Get(pcf, "One"), nullptr);
  EXPECT_EQ(CField_Get(pcf, "Two"), nullptr);
  CField_Set(pcf, "One", apsz);
  EXPECT_EQ(Values(pcf, "One"), (Strings{"v"}));
}

// Copies the whole table into name and values pairs, in the order in which CField_Enum visits the
// entries.
std::vector<std::pair<std::string, Strings>> Enumerate(CField* pcf) {
  std::vector<std::pair<std::string, Strings>> out;
  // The callback is a plain function pointer, so the lambda can capture nothing and reaches the
  // result vector through the context pointer, which it casts back to the exact type of out.
  CField_Enum(
      pcf,
      [](void* cx, char* pszName, char** apszValue) {
        Strings v;
        for (; *apszValue != nullptr; ++apszValue) v.emplace_back(*apszValue);
        static_cast<std::vector<std::pair<std::string, Strings>>*>(cx)->emplace_back(pszName, v);
      },
      &out);
  return out;
}

// The second Set finds the entry made under the other spelling and replaces its values, so one
// entry remains, and a third spelling finds it too.
TEST(CFieldCompare, NonzeroArgumentMakesNamesCaseInsensitive) {
  CField* pcf = CField_New(1);
  const char* apsz1[] = {"1", nullptr};
  const char* apsz2[] = {"2", nullptr};
  CField_Set(pcf, "LdapUrl", apsz1);
  CField_Set(pcf, "LDAPURL", apsz2);
  EXPECT_EQ(Values(pcf, "ldapurl"), (Strings{"2"}));
  using Entries = std::vector<std::pair<std::string, Strings>>;
  EXPECT_EQ(Enumerate(pcf), (Entries{{"LdapUrl", {"2"}}}));  // the first spelling stays
  CField_Delete(pcf);
}

TEST(CFieldCompare, ZeroArgumentMakesNamesCaseSensitive) {
  CField* pcf = CField_New(0);
  const char* apsz1[] = {"1", nullptr};
  const char* apsz2[] = {"2", nullptr};
  CField_Set(pcf, "LdapUrl", apsz1);
  CField_Set(pcf, "LDAPURL", apsz2);
  EXPECT_EQ(Values(pcf, "LdapUrl"), (Strings{"1"}));
  EXPECT_EQ(Values(pcf, "LDAPURL"), (Strings{"2"}));
  EXPECT_EQ(CField_Get(pcf, "ldapurl"), nullptr);
  CField_Delete(pcf);
}

// The order follows the table's own comparison. In ASCII 'C' is 67, '_' is 95 and 'a' is 97, so
// comparing with case gives C, _, a, b. Folded to lower case, 'C' becomes 99 and moves behind b,
// while folding to upper case would have put '_' after the letters.
TEST(CFieldCompare, EnumVisitsInNameOrderOfTheTablesComparison) {
  const char* apsz[] = {"v", nullptr};
  std::vector<std::string> names;
  for (int bInsensitive : {1, 0}) {
    CField* pcf = CField_New(bInsensitive);
    for (const char* psz : {"b", "C", "a", "_"}) CField_Set(pcf, psz, apsz);
    names.clear();
    for (auto& e : Enumerate(pcf)) names.push_back(e.first);
    if (bInsensitive) {
      EXPECT_EQ(names, (Strings{"_", "a", "b", "C"}));  // '_' sorts before letters once they fold to lower case
    } else {
      EXPECT_EQ(names, (Strings{"C", "_", "a", "b"}));
    }
    // Enumerating with a null callback must be accepted even when the table has entries.
    CField_Enum(pcf, nullptr, nullptr);
    CField_Delete(pcf);
  }
}

// A null name is a valid key that can be set, read and removed like others. Removing it must leave
// the named entries alone.
TEST(CFieldCompare, NullNameIsAnEntryOfItsOwn) {
  CField* pcf = CField_New(1);
  const char* apsz1[] = {"n", nullptr};
  const char* apsz2[] = {"a", nullptr};
  CField_Set(pcf, "a", apsz2);
  CField_Set(pcf, nullptr, apsz1);
  EXPECT_EQ(Values(pcf, nullptr), (Strings{"n"}));
  EXPECT_EQ(Values(pcf, "a"), (Strings{"a"}));
  CField_Set(pcf, nullptr, nullptr);
  EXPECT_EQ(CField_Get(pcf, nullptr), nullptr);
  EXPECT_EQ(Values(pcf, "a"), (Strings{"a"}));
  CField_Delete(pcf);
}

// ---- typed getters ----

struct GetterTest : TableTest {
  void SetOne(const char* pszValue) {
    // The second value shows up any getter that reads past the first one or joins the values.
    const char* apsz[] = {pszValue, "ignored", nullptr};
    CField_Set(pcf, "Key", apsz);
  }
};

// The words are yes, y, true and t in any mix of case, and the whole value has to match: blanks
// are not trimmed and prefixes such as "ye" do not count. A value that is present but is none of
// these gives 0 even when the default is 1; the default is for missing values.
TEST_F(GetterTest, BoolReadsOnlyTheFourWordsAsTrue) {
  struct Case {
    const char* pszValue;
    int bExpected;
  };
  const Case cases[] = {
      {"Yes", 1}, {"yes", 1}, {"YES", 1}, {"y", 1},    {"Y", 1},   {"True", 1}, {"TRUE", 1}, {"tRuE", 1},
      {"t", 1},   {"T", 1},   {"1", 0},   {"on", 0},   {"no", 0},  {"", 0},     {"yes ", 0}, {" yes", 0},
      {"ye", 0},  {"tr", 0},  {"yess", 0}, {"false", 0},
  };
  for (const Case& c : cases) {
    SetOne(c.pszValue);
    // Both defaults, so that a default leaking through is seen.
    EXPECT_EQ(CField_GetBool(pcf, "Key", 0), c.bExpected) << '"' << c.pszValue << '"';
    EXPECT_EQ(CField_GetBool(pcf, "Key", 1), c.bExpected) << '"' << c.pszValue << '"';
  }
  EXPECT_EQ(CField_GetBool(pcf, "Absent", 1), 1);
  EXPECT_EQ(CField_GetBool(pcf, "Absent", 0), 0);
}

// Base zero takes 0x as hexadecimal and a leading 0 as octal. The whole text must be used up: "08"
// stops after the 0 and "0x" after its 0, so both give the default. Accepted values reach from
// INT_MIN up to 0xFFFFFFFF, whose 32 bits become -1; one more, 4294967296, is refused.
TEST_F(GetterTest, IntReadsAsStrtolBaseZeroOrGivesTheDefault) {
  // No case parses to this number, so seeing it proves that the default was taken.
  constexpr int kDefault = 12345;
  struct Case {
    const char* pszValue;
    int nExpected;
  };
  const Case cases[] = {
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {" 42", 42},
      {"\t42", 42},
      {"-5", -5},
      {"+7", 7},
      {"-0x10", -16},
      {"0", 0},
      {"42abc", kDefault},
      {"42 ", kDefault},
      {"", kDefault},
      {" ", kDefault},
      {"abc", kDefault},
      {"0x", kDefault},
      {"08", kDefault},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"0xFFFFFFFF", -1},  // unsigned settings take the bits
      {"4294967296", kDefault},
      {"-2147483649", kDefault},
      {"99999999999999999999999", kDefault},
  };
  for (const Case& c : cases) {
    SetOne(c.pszValue);
    EXPECT_EQ(CField_GetInt(pcf, "Key", kDefault), c.nExpected) << '"' << c.pszValue << '"';
  }
  EXPECT_EQ(CField_GetInt(pcf, "Absent", kDefault), kDefault);
}

TEST_F(GetterTest, StringIsTheFirstValueOwnedByTheTable) {
  SetOne("first");
  char* psz = CField_GetString(pcf, "key", "dflt");  // names are case-insensitive here
  EXPECT_STREQ(psz, "first");
  // Pointer equality shows that the getter hands out the table's own string without copying it, so
  // the caller must not free it.
  EXPECT_EQ(psz, CField_Get(pcf, "Key")[0]);
  const char* pszDefault = "dflt";
  EXPECT_EQ(CField_GetString(pcf, "Absent", pszDefault), pszDefault);
  EXPECT_EQ(CField_GetString(pcf, "Absent", nullptr), nullptr);
}

}  // namespace
