// The registry's text: the format's escapes (label values come from the
// configuration, relay names among them), one HELP and TYPE per family
// whatever the order of registration, and series that go with their group.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Metrics.h"

namespace {

// Checks the metrics registry by comparing whole strings, so one changed byte in the text format
// fails a test. A table sends the same input through the label escaper and the help escaper, and
// the render tests add series to groups, render, and delete the groups. Metrics_Render takes no
// group and writes what both groups hold, so the registry is shared state. A render test therefore
// has to delete its groups before it ends, or its series would turn up in the next test's expected
// text.
struct EscapeCase {
  const char* pszName;
  std::string strIn;
  std::string strLabel;  // as a label value
  std::string strHelp;   // as a help text
};

class MetricsEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(MetricsEscape, LabelValueAndHelp) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(Metrics_EscapeLabelValue(c.strIn), c.strLabel);
  EXPECT_EQ(Metrics_EscapeHelp(c.strIn), c.strHelp);
}

// U+FFFD, the replacement character, in UTF-8; the cases below expect it in place of bytes that
// are not valid UTF-8.
const std::string kFFFD = "\xef\xbf\xbd";

// Invalid input gives one replacement per byte, not per sequence: the cut sequence E2 82 becomes
// two, the surrogate ED A0 80 three. A quote is escaped in a label value but left alone in a help
// text, since only the label value stands between quotes. The literal for the stray byte is split
// in two because the b would otherwise be read as a further hex digit. The names become parts of
// test names, so they must be unique and keep to letters, digits and underscores.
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

// The second argument chooses the rules for label names: a:b passes as a metric name and fails as
// a label.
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

TEST(MetricsRender, FamiliesStayTogetherAndGoWithTheirGroups) {
  uint64_t uA = 3;
  uint64_t uB = 5;
  // Gauges share the unsigned 64-bit cell of the counters; this one wraps to 2^64 - 2 and has to
  // be printed as -2.
  uint64_t uGauge = static_cast<uint64_t>(-2);
  MetricsGroup* pmg1 = Metrics_NewGroup();
  MetricsGroup* pmg2 = Metrics_NewGroup();
  const char* apszA[] = {"service", "one", "relay", "r\"1\\", nullptr};
  const char* apszB[] = {"service", "two", nullptr};
  ASSERT_EQ(MetricsGroup_Add(pmg1, "t_connects_total", "Connects.\nTo relays.", METRIC_COUNTER, apszA, &uA), 0);
  ASSERT_EQ(MetricsGroup_Add(pmg1, "t_current", "Now.", METRIC_GAUGE, nullptr, &uGauge), 0);
  // The second group's series of the first family is written with it.
  ASSERT_EQ(MetricsGroup_Add(pmg2, "t_connects_total", "other help", METRIC_COUNTER, apszB, &uB), 0);

  EXPECT_EQ(Metrics_Render(),
            "# HELP t_connects_total Connects.\\nTo relays.\n"
            "# TYPE t_connects_total counter\n"
            "t_connects_total{service=\"one\",relay=\"r\\\"1\\\\\"} 3\n"
            "t_connects_total{service=\"two\"} 5\n"
            "# HELP t_current Now.\n"
            "# TYPE t_current gauge\n"
            "t_current -2\n");

  // The registry keeps the pointer and reads the value when it renders: 3 + 2 shows as 5 without
  // another registration. The variables must therefore outlive their group.
  Metric_Add(&uA, 2);
  // One series of the family is left in the first group, so its HELP and TYPE lines must stay.
  Metrics_DeleteGroup(pmg2);
  EXPECT_EQ(Metrics_Render(),
            "# HELP t_connects_total Connects.\\nTo relays.\n"
            "# TYPE t_connects_total counter\n"
            "t_connects_total{service=\"one\",relay=\"r\\\"1\\\\\"} 5\n"
            "# HELP t_current Now.\n"
            "# TYPE t_current gauge\n"
            "t_current -2\n");
  Metrics_DeleteGroup(pmg1);
  // With the last series gone the family headers must go too.
  EXPECT_EQ(Metrics_Render(), "");
}

TEST(MetricsRender, RefusesWhatWouldMakeBadOutput) {
  uint64_t u = 0;
  MetricsGroup* pmg = Metrics_NewGroup();
  const char* apsz[] = {"relay", "a", nullptr};
  const char* apszBadLabel[] = {"re-lay", "a", nullptr};
  const char* apszNoValue[] = {"relay", nullptr};
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_COUNTER, apsz, &u), 0);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_COUNTER, apsz, &u), -1) << "same labels twice";
  // The labels differ from the first series and the name ends in _total, so the type is the one
  // thing left to refuse.
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_x_total", "", METRIC_GAUGE, nullptr, &u), -1) << "another type";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_y", "", METRIC_COUNTER, nullptr, &u), -1) << "a counter without _total";
  EXPECT_EQ(MetricsGroup_Add(pmg, "t-z_total", "", METRIC_COUNTER, nullptr, &u), -1);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, apszBadLabel, &u), -1);
  // The list ends after a name, which leaves the label without a value.
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, apszNoValue, &u), -1);
  EXPECT_EQ(MetricsGroup_Add(pmg, "t_z_total", "", METRIC_COUNTER, nullptr, nullptr), -1);
  // The refused calls must leave no trace, not even a header for t_y or t_z_total. An empty help
  // text still gets its HELP line, with the space after the name.
  EXPECT_EQ(Metrics_Render(), "# HELP t_x_total \n# TYPE t_x_total counter\nt_x_total{relay=\"a\"} 0\n");
  Metrics_DeleteGroup(pmg);
}

}  // namespace
