// The registry's text: the format's escapes (label values come from the
// configuration, relay names among them), one HELP and TYPE per family
// whatever the order of registration, and series that go with their group;
// histograms, values read at rendering, and the claim of a label value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "platform/Metrics.h"

namespace {

// One input with its expected text in both escapings; pszName becomes the last part of the test's
// name.
struct EscapeCase {
  const char* pszName;
  std::string strIn;
  std::string strLabel;  // as a label value
  std::string strHelp;   // as a help text
};

class MetricsEscape : public testing::TestWithParam<EscapeCase> {};

// The two escapings differ in the quote: a"b becomes a\"b inside a label value, which is itself
// quoted, but stays a"b in a help text, which runs to the end of its line. Backslash and newline
// are escaped in both.
TEST_P(MetricsEscape, LabelValueAndHelp) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(Metrics_EscapeLabelValue(c.strIn), c.strLabel);
  EXPECT_EQ(Metrics_EscapeHelp(c.strIn), c.strHelp);
}

// U+FFFD in UTF-8. The cases expect one for each byte that is not part of a valid sequence: the
// cut two-byte sequence gives two, the four bytes past U+10FFFF give four.
const std::string kFFFD = "\xef\xbf\xbd";

// Names must be unique and made of letters, digits and underscores, or GoogleTest rejects them. In
// the stray_byte input the literal is split after \xff because the b would otherwise be read as
// another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsEscape,
    testing::Values(EscapeCase{"plain", "relay1.example:25", "relay1.example:25", "relay1.example:25"},
                    EscapeCase{"backslash", "a\\b", "a\\\\b", "a\\\\b"},
                    EscapeCase{"quote", "a\"b", "a\\\"b", "a\"b"},
                    EscapeCase{"newline", "a\nb", "a\\nb", "a\\nb"},
                    // A forged line break with a forged sample behind it stays one value.
                    EscapeCase{"forged_sample", "x\"} 1\nsmtp_fake 9", "x\\\"} 1\\nsmtp_fake 9",
                               "x\"} 1\\nsmtp_fake 9"},
                    EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                    EscapeCase{"stray_byte", "a\xff" "b", "a" + kFFFD + "b", "a" + kFFFD + "b"},
                    EscapeCase{"overlong_slash", "\xc0\xaf", kFFFD + kFFFD, kFFFD + kFFFD},
                    EscapeCase{"cut_sequence", "\xe2\x82", kFFFD + kFFFD, kFFFD + kFFFD},
                    EscapeCase{"surrogate", "\xed\xa0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD},
                    EscapeCase{"past_10ffff", "\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD,
                               kFFFD + kFFFD + kFFFD + kFFFD},
                    // An invalid byte before a quote does not swallow it.
                    EscapeCase{"invalid_then_quote", "\xe2\"", kFFFD + "\\\"", kFFFD + "\""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.pszName); });

// The second argument selects the rule for label names. A colon is accepted in a metric name but
// not in a label name, and __name__ is refused as a label. A leading digit, a hyphen and an empty
// name fail as metric names.
TEST(MetricsNames, ValidAndInvalid) {
  EXPECT_TRUE(Metrics_ValidName("smtpproxy_sessions_started_total", false));
  EXPECT_TRUE(Metrics_ValidName("a:b_c9", false));
  EXPECT_FALSE(Metrics_ValidName("9a", false));
  EXPECT_FALSE(Metrics_ValidName("a-b", false));
  EXPECT_FALSE(Metrics_ValidName("", false));
  EXPECT_TRUE(Metrics_ValidName("relay", true));
  EXPECT_FALSE(Metrics_ValidName("a:b", true));
  EXPECT_FALSE(Metrics_ValidName("__name__", true));
}

// Metrics_Render takes no group and writes every registered series, so the exact comparisons here
// hold only if each test deletes its groups before it ends.
TEST(MetricsRender, FamiliesStayTogetherAndGoWithTheirGroups) {
  uint64_t uA = 3;
  uint64_t uB = 5;
  // The storage is unsigned, but a gauge is rendered as signed: the wrapped value of -2 comes out
  // as -2.
  uint64_t uGauge = static_cast<uint64_t>(-2);
  MetricsGroup* pmg1 = Metrics_NewGroup();
  MetricsGroup* pmg2 = Metrics_NewGroup();
  // Labels are a flat list of name and value pairs ended by a null pointer. The second value holds
  // a quote and a backslash to show that rendering escapes them.
  const char* apszA[] = {"service", "one", "relay", "r\"1\\", nullptr};
  const char* apszB[] = {"service", "two", nullptr};
  ASSERT_EQ(MetricsGroup_Add(pmg1, "t_connects_total", "Connects.\nTo relays.", METRIC_COUNTER, apszA, &uA), 0);
  ASSERT_EQ(MetricsGroup_Add(pmg1, "t_current", "Now.", METRIC_GAUGE, nullptr, &uGauge), 0);
  // The second group's series of the first family is written with it.
  ASSERT_EQ(MetricsGroup_Add(pmg2, "t_connects_total", "other help", METRIC_COUNTER, apszB, &uB), 0);

  // The help text is the one given at the family's first registration; "other help" from the
  // second group does not appear. Both series stand under one header although t_current was
  // registered between them.
  EXPECT_EQ(Metrics_Render(),
            "# HELP t_connects_total Connects.\\nTo relays.\n"
            "# TYPE t_connects_total counter\n"
            "t_connects_total{service=\"one\",relay=\"r\\\"1\\\\\"} 3\n"
            "t_connects_total{service=\"two\"} 5\n"
            "# HELP t_current Now.\n"
            "# TYPE t_current gauge\n"
            "t_current -2\n");

  // The group refers to uA itself, so adding 2 to the variable turns the rendered 3 into 5 without
  // a new registration.
  Metric_Add(&uA, 2);
  // Takes the "two" series away; the family keeps its header because the first group still has a
  // series in it.
  Metrics_DeleteGroup(pmg2);
  EXPECT_EQ(Metrics_Render(),
            "# HELP t_connects_total Connects.\\nTo relays.\n"
            "# TYPE t_connects_total counter\n"
            "t_connects_total{service=\"one\",relay=\"r\\\"1\\\\\"} 5\n"
            "# HELP t_current Now.\n"
            "# TYPE t_current gauge\n"
            "t_current -2\n");
  Metrics_DeleteGroup(pmg1);
  EXPECT_EQ(Metrics_Render(), "");
}

// Each refused call returns -1 and must leave no trace. The first call succeeds and sets up the
// family that the next two collide with.
TEST(MetricsRender, RefusesWhatWouldMakeBadOutput) {
  uint64_t u = 0;
  MetricsGroup* pmg = Metrics_NewGroup();
  const char* apsz[] = {"relay", "a", nullptr};
  const char* apszBadLabel[] = {"re-lay", "a", nullptr};
  const char* apszNoValue[] = {"relay", nullptr};
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_COUNTER, apsz, &u), 0);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_COUNTER, apsz, &u), -1) << "same labels twice";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_GAUGE, nullptr, &u), -1) << "another type";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_y", "", METRIC_COUNTER, nullptr, &u), -1) << "a counter without _total";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t-z_total", "", METRIC_COUNTER, nullptr, &u), -1);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, apszBadLabel, &u), -1);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, apszNoValue, &u), -1);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, nullptr, nullptr), -1);
  // Neither t_y nor t_z_total appears, not even as a bare header. An empty help text still gets
  // its HELP line, with the space after the name.
  EXPECT_EQ(Metrics_Render(), "# HELP t_x_total \n# TYPE t_x_total counter\nt_x_total{relay=\"a\"} 0\n");
  Metrics_DeleteGroup(pmg);
}

// An observation on a bound goes into that bound's bucket (le is "less or
// equal"); one past the last bound only into +Inf. The rendering is
// cumulative and its count is the +Inf bucket.
TEST(MetricsRender, HistogramBucketsAreCumulativeAndEndWithTheCount) {
  // Bounds and observations are whole numbers a million times the rendered unit: 500 is written as
  // 0.0005 and 2500000 as 2.5.
  static const uint64_t kBounds[] = {500, 1000000, 2500000};
  MetricsHistogram h{};
  ASSERT_TRUE(MetricsHistogram_Init(&h, kBounds, 3));
  // 0 and 500 fall into the first bucket, 501 and 1000000 into the second, none into the third and
  // 99000000 past the last bound, hence 2, 4, 4, 5 when accumulated. The sum is 100001001,
  // rendered as 100.001001. The values are observed before the histogram joins a group and still
  // count.
  for (uint64_t u : {0ull, 500ull, 501ull, 1000000ull, 99000000ull}) Metric_Observe(&h, u);
  MetricsGroup* pmg = Metrics_NewGroup();
  const char* apsz[] = {"relay", "a", nullptr};
  ASSERT_EQ(MetricsGroup_AddHistogram(pmg, "t_seconds", "Time.", apsz, &h), 0);
  EXPECT_EQ(Metrics_Render(),
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{relay=\"a\",le=\"0.0005\"} 2\n"
            "t_seconds_bucket{relay=\"a\",le=\"1\"} 4\n"
            "t_seconds_bucket{relay=\"a\",le=\"2.5\"} 4\n"
            "t_seconds_bucket{relay=\"a\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{relay=\"a\"} 100.001001\n"
            "t_seconds_count{relay=\"a\"} 5\n");
  Metrics_DeleteGroup(pmg);
}

TEST(MetricsRender, HistogramRefusals) {
  static const uint64_t kBounds[] = {1, 2};
  static const uint64_t kDown[] = {2, 1};
  static const uint64_t kMany[kMetricsMaxBuckets + 1] = {};
  MetricsHistogram h{};
  EXPECT_FALSE(MetricsHistogram_Init(&h, kDown, 2)) << "bounds must ascend";
  EXPECT_FALSE(MetricsHistogram_Init(&h, kMany, kMetricsMaxBuckets + 1));
  // The same object can be initialized after refused attempts.
  ASSERT_TRUE(MetricsHistogram_Init(&h, kBounds, 2));
  MetricsGroup* pmg = Metrics_NewGroup();
  const char* apszLe[] = {"le", "1", nullptr};
  uint64_t u = 0;
  EXPECT_EQ(MetricsGroup_AddHistogram(pmg, "t_h", "", apszLe, &h), -1) << "le is the buckets' label";
  // A histogram t_h writes a sample called t_h_count, so a family with that name could be confused
  // with it.
  EXPECT_EQ(MetricsGroup_AddHistogram(pmg, "t_h_count", "", nullptr, &h), -1) << "a sample's name";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_h", "", METRIC_HISTOGRAM, nullptr, &u), -1) << "a word is no histogram";
  // An empty group, left after nothing but refusals, renders no text at all.
  EXPECT_EQ(Metrics_Render(), "");
  Metrics_DeleteGroup(pmg);
}

// pcx is the pointer given at registration, here the address of the test's double.
double ReadHalf(const void* pcx) { return *static_cast<const double*>(pcx) / 2; }

TEST(MetricsRender, ReadFunctionsAreCalledAtEachRendering) {
  // Must outlive the group, since ReadHalf reads through the pointer whenever the registry is
  // rendered. With 3 the gauge shows 1.5; after the change to 8 it shows 4.
  double d = 3;
  MetricsGroup* pmg = Metrics_NewGroup();
  ASSERT_EQ(MetricsGroup_AddRead(pmg, "t_half", "Half.", METRIC_GAUGE, nullptr, ReadHalf, &d), 0);
  EXPECT_EQ(Metrics_Render(), "# HELP t_half Half.\n# TYPE t_half gauge\nt_half 1.5\n");
  d = 8;
  EXPECT_EQ(Metrics_Render(), "# HELP t_half Half.\n# TYPE t_half gauge\nt_half 4\n");
  Metrics_DeleteGroup(pmg);
}

struct DoubleCase {
  double d;
  const char* pszOut;
};

class MetricsDouble : public testing::TestWithParam<DoubleCase> {};

// Metrics_AppendDouble adds to the end of the string, so the test starts from an empty one.
TEST_P(MetricsDouble, AsTheFormatReadsIt) {
  std::string str;
  Metrics_AppendDouble(str, GetParam().d);
  EXPECT_EQ(str, GetParam().pszOut);
}

// 1798750673.65 guards the precision: with six significant digits, the usual default, it would
// shrink to 1.79875e+09. Infinities and NaN have the spellings of the text format, which differ
// from the inf and nan that printf writes.
INSTANTIATE_TEST_SUITE_P(Values, MetricsDouble,
                         testing::Values(DoubleCase{0, "0"}, DoubleCase{0.0005, "0.0005"}, DoubleCase{10, "10"},
                                         DoubleCase{1798750673.65, "1798750673.65"}, DoubleCase{-1.5, "-1.5"},
                                         DoubleCase{1e21, "1e+21"}, DoubleCase{INFINITY, "+Inf"},
                                         DoubleCase{-INFINITY, "-Inf"}, DoubleCase{NAN, "NaN"}));

// Two claims of one name are told apart in their order; a released name is
// the first one free again.
TEST(MetricsClaim, SecondClaimOfANameGetsANumber) {
  const std::string a = Metrics_ClaimLabel("t");
  const std::string b = Metrics_ClaimLabel("t");
  const std::string c = Metrics_ClaimLabel("t");
  EXPECT_EQ(a, "t");
  EXPECT_EQ(b, "t#2");
  EXPECT_EQ(c, "t#3");
  // Frees the middle number while t and t#3 remain claimed, so the next claim must fill the gap
  // with t#2 instead of going on to t#4.
  Metrics_ReleaseLabel(b);
  EXPECT_EQ(Metrics_ClaimLabel("t"), "t#2");
  EXPECT_EQ(Metrics_ClaimLabel("u"), "u");
  // Claims outlive the test's strings, so they are released by name. A name left claimed would
  // give the next claimant a number, as the check below would show.
  for (const char* psz : {"t", "t#2", "t#3", "u"}) Metrics_ReleaseLabel(psz);
  EXPECT_EQ(Metrics_ClaimLabel("t"), "t");
  Metrics_ReleaseLabel("t");
}

}  // namespace
