#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/BufPool.h"

namespace {

TEST(BufPool, SizeBelowOneGivesDefault) {
  for (int n : {0, -5}) {
    BufPool* pbp = BufPool_New(0, n);
    BPBuf* pb = BufPool_GetBuf(pbp);
    EXPECT_EQ(pb->nSize, 8192);
    std::memset(pb->data, 1, pb->nSize);
    BufPool_ReleaseBuf(pbp, pb);
    BufPool_Delete(pbp);
  }
}

TEST(BufPool, ReusedBufferHasItsFullSizeAgain) {
  BufPool* pbp = BufPool_New(0, 1024);
  BPBuf* pb = BufPool_GetBuf(pbp);
  pb->nSize = 3;  // a user may shrink what it reports
  BufPool_ReleaseBuf(pbp, pb);
  pb = BufPool_GetBuf(pbp);
  EXPECT_EQ(pb->nSize, 1024);
  BufPool_ReleaseBuf(pbp, pb);
  BufPool_Delete(pbp);
}

// A buffer given back waits on the thread that gave it back: that thread
// gets it again, another thread gets a fresh one (so two threads never
// share a list), and pools of one size share what they keep.
TEST(BufPool, GivenBackBufferIsReusedByItsThreadAndPoolsOfItsSize) {
  BufPool* pbpA = BufPool_New(0, 4096);
  BufPool* pbpB = BufPool_New(0, 4096);
  BufPool* pbpOther = BufPool_New(0, 2048);
  BPBuf* pb = BufPool_GetBuf(pbpA);
  BufPool_ReleaseBuf(pbpA, pb);

  BPBuf* pbThere = nullptr;
  std::thread([&] { pbThere = BufPool_GetBuf(pbpA); }).join();
  EXPECT_NE(pbThere, pb);
  BPBuf* pbOther = BufPool_GetBuf(pbpOther);
  EXPECT_NE(pbOther, pb);
  EXPECT_EQ(pbOther->nSize, 2048);

  BPBuf* pbAgain = BufPool_GetBuf(pbpB);  // another pool of the same size
  EXPECT_EQ(pbAgain, pb);
  EXPECT_EQ(pbAgain->nSize, 4096);
  // A pool deleted with buffers kept leaves them to the others of its size.
  BufPool_ReleaseBuf(pbpB, pbAgain);
  BufPool_Delete(pbpB);
  EXPECT_EQ(BufPool_GetBuf(pbpA), pb);

  BufPool_ReleaseBuf(pbpA, pb);
  BufPool_ReleaseBuf(pbpA, pbThere);  // given back here, from the other thread's
  BufPool_ReleaseBuf(pbpOther, pbOther);
  BufPool_Delete(pbpA);
  BufPool_Delete(pbpOther);
}

// Several threads take and give back buffers, holding up to many at a time
// (beyond what the pool keeps idle). A buffer must never be handed out twice
// at once: each thread stamps its buffers and checks the stamp survives.
TEST(BufPool, ConcurrentGetAndRelease) {
  constexpr int kSize = 1024;
  BufPool* pbp = BufPool_New(0, kSize);
  std::atomic<int> nCorrupt{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 8; ++t)
    vThreads.emplace_back([&, t] {
      std::vector<BPBuf*> vHeld;
      for (int i = 0; i < 2000; ++i) {
        BPBuf* pb = BufPool_GetBuf(pbp);
        ASSERT_EQ(pb->nSize, kSize);
        std::memset(pb->data, 'a' + t, kSize);
        vHeld.push_back(pb);
        if (vHeld.size() > static_cast<size_t>(i % 97)) {
          for (BPBuf* p : vHeld) {
            if (p->data[0] != 'a' + t || p->data[kSize - 1] != 'a' + t) ++nCorrupt;
            BufPool_ReleaseBuf(pbp, p);
          }
          vHeld.clear();
        }
      }
      for (BPBuf* p : vHeld) BufPool_ReleaseBuf(pbp, p);
    });
  for (auto& th : vThreads) th.join();
  EXPECT_EQ(nCorrupt.load(), 0);
  BufPool_Delete(pbp);
}

}  // namespace
