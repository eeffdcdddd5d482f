/*
 * Runs SbbTree through its edge cases and then through a random load checked against std::map.
 * Insert, search and removal are each given the comparator and a pointer to the key, so CmpInt
 * alone defines the order. The tree holds pointers to records the tests own: those on the stack
 * are left alone by passing Delete no callback, those on the heap are freed by whoever takes them
 * out.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "platform/SbbTree.h"

namespace {

struct Rec {
  int nKey;
  int nValue;
};

// The arguments differ in type: a bare int key first, a stored Rec second. Comparing rather than
// subtracting keeps the sign right even where a difference would overflow.
int CmpInt(const void* pKey, const void* pData) {
  int a = *static_cast<const int*>(pKey), b = static_cast<const Rec*>(pData)->nKey;
  return a < b ? -1 : a > b ? 1 : 0;
}

std::vector<int> Keys(SbbTree* pt) {
  std::vector<int> v;
  for (SbbNode* pn = SbbTree_First(pt); pn; pn = SbbNode_Next(pn)) v.push_back(static_cast<Rec*>(SbbNode_GetData(pn))->nKey);
  return v;
}

TEST(SbbTree, EmptyTree) {
  SbbTree* pt = SbbTree_New();
  int k = 1;
  EXPECT_EQ(SbbTree_First(pt), nullptr);
  EXPECT_EQ(SbbTree_Search(pt, CmpInt, &k), nullptr);
  EXPECT_EQ(SbbTree_Remove(pt, CmpInt, &k), nullptr);
  EXPECT_EQ(SbbTree_Count(pt), 0);
  SbbTree_Delete(pt, nullptr, nullptr);
}

TEST(SbbTree, DuplicateKeyIsRefusedAndKeepsTheFirstRecord) {
  SbbTree* pt = SbbTree_New();
  Rec r1{7, 1}, r2{7, 2};
  EXPECT_EQ(SbbTree_Insert(pt, &r1, CmpInt, &r1.nKey), 0);
  EXPECT_EQ(SbbTree_Insert(pt, &r2, CmpInt, &r2.nKey), -1);
  EXPECT_EQ(SbbTree_Count(pt), 1);
  int k = 7;
  EXPECT_EQ(SbbNode_GetData(SbbTree_Search(pt, CmpInt, &k)), &r1);
  SbbTree_Delete(pt, nullptr, nullptr);
}

// Random inserts and removals against std::map: search, order and count must
// agree throughout, and Delete hands every remaining record to the callback.
TEST(SbbTree, AgreesWithOrderedMap) {
  SbbTree* pt = SbbTree_New();
  std::map<int, Rec*> ref;
  // The fixed seed makes a failure repeatable. With 500 keys over 5000 steps, refused duplicates
  // and removals that find their key both come up often.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> key(0, 499);
  for (int i = 0; i < 5000; ++i) {
    int k = key(rng);
    if (rng() % 3) {
      auto* pr = new Rec{k, i};
      int nRv = SbbTree_Insert(pt, pr, CmpInt, &pr->nKey);
      if (ref.count(k)) {
        EXPECT_EQ(nRv, -1);
        // A refused record never entered the tree, so it is still the test's to free.
        delete pr;
      } else {
        EXPECT_EQ(nRv, 0);
        ref[k] = pr;
      }
    } else {
      auto* pr = static_cast<Rec*>(SbbTree_Remove(pt, CmpInt, &k));
      auto it = ref.find(k);
      if (it == ref.end()) {
        EXPECT_EQ(pr, nullptr);
      } else {
        EXPECT_EQ(pr, it->second);
        ref.erase(it);
        delete pr;
      }
    }
    // Whichever branch ran, the tree and the map must now agree on whether k is present.
    SbbNode* pn = SbbTree_Search(pt, CmpInt, &k);
    EXPECT_EQ(pn != nullptr, ref.count(k) == 1);
  }
  std::vector<int> vExpected;
  for (auto& [k, pr] : ref) vExpected.push_back(k);
  EXPECT_EQ(Keys(pt), vExpected);
  EXPECT_EQ(SbbTree_Count(pt), static_cast<int>(ref.size()));

  struct Seen {
    std::vector<int> v;
  } seen;
  SbbTree_Delete(
      pt,
      [](void* pCx, void* pData) {
        auto* pr = static_cast<Rec*>(pData);
        static_cast<Seen*>(pCx)->v.push_back(pr->nKey);
        delete pr;
      },
      &seen);
  // Equality with the sorted keys also demands that Delete visits records in ascending order, each
  // once.
  EXPECT_EQ(seen.v, vExpected);
}

}  // namespace
