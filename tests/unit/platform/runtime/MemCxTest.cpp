#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/MemCx.h"

namespace {

bool AllZero(const void* p, size_t n) {
  auto* pb = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (pb[i]) return false;
  return true;
}

std::vector<std::string> ToVector(char* const* apsz) {
  std::vector<std::string> v;
  for (int i = 0; apsz && apsz[i]; ++i) v.emplace_back(apsz[i]);
  return v;
}

class MemCxTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pmcx = GetParam() == 2 ? StMemCx_New(nullptr, 0, 0, 0) : DbllMemCx_New(nullptr, GetParam());
    ASSERT_NE(pmcx, nullptr);
  }
  void TearDown() override { pmcx->Delete(pmcx); }
  MemCx* pmcx = nullptr;
};

TEST_P(MemCxTest, AllocationsAreZeroFilledAndReusedMemoryToo) {
  // Dirty freed blocks first, so a fresh block that reuses them must be cleared.
  for (int i = 0; i < 64; ++i) {
    void* p = MemCx_Alloc(pmcx, 4096);
    std::memset(p, 0xAB, 4096);
    MemCx_Free(pmcx, p);
  }
  void* p = MemCx_Alloc(pmcx, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 4096));
  EXPECT_NE(MemCx_Alloc(pmcx, 0), nullptr);
}

TEST_P(MemCxTest, ReallocKeepsContentAndZeroesGrowth) {
  auto* p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, nullptr, 10));
  std::memset(p, 0x5A, 10);
  // Shrink and grow again: the bytes cut off must come back as zero.
  p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, p, 4));
  p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, p, 100000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0x5A);
  EXPECT_TRUE(AllZero(p + 4, 100000 - 4));
  EXPECT_EQ(pmcx->Realloc(pmcx, p, 0), nullptr);
  EXPECT_EQ(pmcx->Realloc(pmcx, nullptr, 0), nullptr);
}

// Small blocks share chunks and are reused from free lists: a reused or
// regrown small block must still be zero past its content, blocks must not
// overlap across chunks, and growth past the small sizes keeps the content.
TEST_P(MemCxTest, SmallBlocksAreZeroedDistinctAndAligned) {
  std::vector<unsigned char*> vp;
  for (size_t n : {1, 15, 16, 17, 64, 127, 128, 129}) {
    for (int i = 0; i < 40; ++i) {  // several chunks' worth
      auto* p = static_cast<unsigned char*>(MemCx_Alloc(pmcx, n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
      EXPECT_TRUE(AllZero(p, n)) << n;
      std::memset(p, static_cast<int>(vp.size() & 0x7f) + 1, n);
      vp.push_back(p);
    }
  }
  size_t i = 0;
  for (size_t n : {1, 15, 16, 17, 64, 127, 128, 129}) {
    for (int k = 0; k < 40; ++k, ++i) {
      for (size_t j = 0; j < n; ++j) ASSERT_EQ(vp[i][j], static_cast<unsigned char>((i & 0x7f) + 1)) << n;
    }
  }
  for (unsigned char* p : vp) MemCx_Free(pmcx, p);
  // Reused after being dirtied and freed.
  auto* p = static_cast<unsigned char*>(MemCx_Alloc(pmcx, 40));
  EXPECT_TRUE(AllZero(p, 40));
  std::memset(p, 0x33, 40);
  // Shrunk and grown within its room, then past the small sizes.
  p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, p, 20));
  p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, p, 48));
  for (int j = 0; j < 20; ++j) EXPECT_EQ(p[j], 0x33);
  EXPECT_TRUE(AllZero(p + 20, 28));
  p = static_cast<unsigned char*>(pmcx->Realloc(pmcx, p, 5000));
  ASSERT_NE(p, nullptr);
  for (int j = 0; j < 20; ++j) EXPECT_EQ(p[j], 0x33);
  EXPECT_TRUE(AllZero(p + 20, 5000 - 20));
}

TEST_P(MemCxTest, TextCopies) {
  EXPECT_EQ(MemCx_PszDup(pmcx, nullptr), nullptr);
  EXPECT_EQ(MemCx_PszNDup(pmcx, nullptr, 3), nullptr);
  EXPECT_STREQ(MemCx_PszDup(pmcx, "abc"), "abc");
  EXPECT_STREQ(MemCx_PszNDup(pmcx, "abcdef", 3), "abc");
  EXPECT_STREQ(MemCx_PszNDup(pmcx, "ab", 10), "ab");  // stops at the terminator
  EXPECT_STREQ(MemCx_Printf(pmcx, "%s:%d", "10.0.0.1", 25), "10.0.0.1:25");
  std::string sLong(5000, 'x');
  EXPECT_EQ(MemCx_Printf(pmcx, "%s!", sLong.c_str()), sLong + "!");
}

TEST_P(MemCxTest, PszCat) {
  EXPECT_STREQ(MemCx_PszCat(pmcx, "a", "", "bc", "d", nullptr), "abcd");
  EXPECT_STREQ(MemCx_PszCat(pmcx, "only", nullptr), "only");
  char* psz = MemCx_PszCat(pmcx, static_cast<const char*>(nullptr), nullptr);
  ASSERT_NE(psz, nullptr);
  EXPECT_STREQ(psz, "");
}

TEST_P(MemCxTest, PszArrayAppend) {
  char a[] = "a", b[] = "b", x[] = "x";
  char* apszAB[] = {a, b, nullptr};
  char* apszEmpty[] = {nullptr};

  EXPECT_EQ(MemCx_PszArrayAppend(pmcx, nullptr, nullptr), nullptr);

  char** apsz = MemCx_PszArrayAppend(pmcx, nullptr, apszEmpty);
  ASSERT_NE(apsz, nullptr);  // a null array with an empty one starts an empty array
  EXPECT_EQ(MemCx_PszArrayCount(apsz), 0);

  apsz = MemCx_PszArrayAppend(pmcx, nullptr, apszAB);
  EXPECT_EQ(ToVector(apsz), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(apsz[0], a);  // copies, not the caller's strings
  a[0] = 'z';
  EXPECT_STREQ(apsz[0], "a");

  EXPECT_EQ(MemCx_PszArrayAppend(pmcx, apsz, nullptr), apsz);

  apsz = MemCx_PszArrayAppendStr(pmcx, apsz, x);
  apsz = MemCx_PszArrayAppend(pmcx, apsz, apszAB);
  EXPECT_EQ(ToVector(apsz), (std::vector<std::string>{"a", "b", "x", "z", "b"}));
  EXPECT_EQ(MemCx_PszArrayCount(apsz), 5);
  EXPECT_EQ(MemCx_PszArrayAppendStr(pmcx, apsz, nullptr), apsz);
  EXPECT_EQ(MemCx_PszArrayCount(nullptr), 0);

  MemCx_PszArrayFree(pmcx, apsz);  // the sanitizers check each string went
  MemCx_PszArrayFree(pmcx, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Arenas, MemCxTest, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "Dbll" : info.param == 1 ? "DbllThreadSafe" : "St");
});

// Deleting a parent frees live children and their blocks (the leak checker of
// the sanitizer build sees anything left); a child deleted first must not be
// freed again by its parent.
TEST(MemCxTree, ParentDeletesLiveChildrenOnly) {
  MemCx* pParent = DbllMemCx_New(nullptr, 1);
  MemCx* pEarly = DbllMemCx_New(pParent, 0);
  MemCx* pLive = DbllMemCx_New(pParent, 0);
  MemCx* pGrandchild = StMemCx_New(pLive, 0, 0, 0);
  MemCx* pLate = DbllMemCx_New(pParent, 0);
  for (MemCx* p : {pParent, pEarly, pLive, pGrandchild, pLate}) std::memset(MemCx_Alloc(p, 100), 1, 100);
  pEarly->Delete(pEarly);
  pLate->Delete(pLate);
  pParent->Delete(pParent);  // takes pLive and pGrandchild along
}

// Asserts nothing itself: a race on the parent's list of children or on the
// shared arena shows only under a sanitizer (label sanitizer; scripts/test
// --tsan and --asan run it).
TEST(MemCxTree, ChildrenMadeAndDeletedFromManyThreads) {
  MemCx* pParent = DbllMemCx_New(nullptr, 0);
  MemCx* pShared = DbllMemCx_New(pParent, 1);
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 8; ++t)
    vThreads.emplace_back([pParent, pShared] {
      for (int i = 0; i < 500; ++i) {
        MemCx* pChild = DbllMemCx_New(pParent, 0);
        MemCx_PszDup(pChild, "session text");
        char* p = MemCx_PszDup(pShared, "shared");
        if (i % 2) MemCx_Free(pShared, p);
        if (i % 3) pChild->Delete(pChild);  // the rest stay for the parent
      }
    });
  for (auto& t : vThreads) t.join();
  pParent->Delete(pParent);
}

}  // namespace
