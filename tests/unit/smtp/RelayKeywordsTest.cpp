// RelayKeywords: what a session learnt is kept only while no forgetting came
// after the session began, and a reader's lines outlive their replacement.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/RelayKeywords.h"

namespace {

struct RelayKeywordsTest : ::testing::Test {
  RelayKeywords* p = RelayKeywords_New();
  ~RelayKeywordsTest() override { RelayKeywords_Delete(p); }
};

TEST_F(RelayKeywordsTest, NothingLearntIsNotAnEmptySet) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(RelayKeywords_Get(p), nullptr);
  RelayKeywords_Remember(p, RelayKeywords_Generation(p), "");
  auto lines = RelayKeywords_Get(p);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(*lines, "");
}

TEST_F(RelayKeywordsTest, ASessionThatBeganBeforeAForgettingRecordsNothing) {
  const uint64_t uBefore = RelayKeywords_Generation(p);
  RelayKeywords_Remember(p, uBefore, "250-SIZE 1000\r\n");
  RelayKeywords_Forget(p);
  EXPECT_EQ(RelayKeywords_Get(p), nullptr);
  // Its relay may no longer be listed: what it learns goes nowhere.
  RelayKeywords_Remember(p, uBefore, "250-SIZE 1000\r\n");
  EXPECT_EQ(RelayKeywords_Get(p), nullptr);
  RelayKeywords_Remember(p, RelayKeywords_Generation(p), "250-SIZE 2000\r\n");
  EXPECT_EQ(*RelayKeywords_Get(p), "250-SIZE 2000\r\n");
}

TEST_F(RelayKeywordsTest, AReadersLinesStayWhenTheyAreReplaced) {
  RelayKeywords_Remember(p, 0, "250-PIPELINING\r\n");
  auto held = RelayKeywords_Get(p);
  RelayKeywords_Remember(p, 0, "250-SMTPUTF8\r\n");
  RelayKeywords_Forget(p);
  EXPECT_EQ(*held, "250-PIPELINING\r\n");
}

TEST(RelayKeywordsNull, ANullRecordLearnsNothing) {
  EXPECT_EQ(RelayKeywords_Generation(nullptr), 0u);
  RelayKeywords_Remember(nullptr, 0, "250-SIZE 1\r\n");
  RelayKeywords_Forget(nullptr);
  EXPECT_EQ(RelayKeywords_Get(nullptr), nullptr);
}

// Writers, readers and forgettings at once (for the thread sanitizer): a
// reader sees nothing or one whole set, never a torn one.
TEST_F(RelayKeywordsTest, ReadersSeeWholeSetsWhileOthersWriteAndForget) {
  const std::string a = "250-SIZE 1000\r\n250-PIPELINING\r\n";
  const std::string b = "250-SMTPUTF8\r\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0 && i % 100 == 0) RelayKeywords_Forget(p);
        RelayKeywords_Remember(p, RelayKeywords_Generation(p), (i + t) % 2 != 0 ? a : b);
        auto lines = RelayKeywords_Get(p);
        if (lines != nullptr) {
          EXPECT_TRUE(*lines == a || *lines == b);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
