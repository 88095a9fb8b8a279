// Containers, pool, clock and the errors registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "core/CSG.h"
#include "core/MemoryPool.h"
#include "core/VectorPreferredSize.h"
#include "core/clock.h"

using namespace solx;

TEST(VectorPreferredSize, HeapCapacityFollowsSize) {
  struct Case {
    uint64_t n;
    uint64_t cap;
  };
  // N = 4: capacity is the smallest power of two >= 8 with cap + 4 >= n.
  for (Case c : {Case{4, 0}, Case{5, 8}, Case{12, 8}, Case{13, 16}, Case{20, 16}, Case{21, 32}})
    EXPECT_EQ((VectorPreferredSize<int, 4>::capacityFor(c.n)), c.cap) << "n=" << c.n;
}

TEST(VectorPreferredSize, AppendSpillsToHeapAndKeepsOrder) {
  VectorPreferredSize<int, 3> v;
  for (int i = 0; i < 3; i++) v.push_back(i);
  EXPECT_EQ(v.heap, nullptr);
  v.push_back(3);
  ASSERT_NE(v.heap, nullptr);
  EXPECT_EQ(v.heap[0], 3);
  for (int i = 4; i < 100; i++) v.push_back(i);
  for (int i = 0; i < 100; i++) EXPECT_EQ(v[i], i);
  // Appending an element of the vector itself across a reallocation.
  VectorPreferredSize<int, 3> w;
  for (int i = 0; i < 11; i++) w.push_back(i * 10);
  w.push_back(w[10]);
  EXPECT_EQ(w[11], 100);
}

TEST(VectorPreferredSize, ShrinkFreesHeapOnlyAtOrBelowInline) {
  VectorPreferredSize<int, 4> v;
  for (int i = 0; i < 10; i++) v.push_back(i);
  v.resize(6);
  EXPECT_NE(v.heap, nullptr);
  EXPECT_EQ(v[5], 5);
  v.resize(2);
  EXPECT_EQ(v.heap, nullptr);
  EXPECT_EQ(v[1], 1);
}

TEST(VectorPreferredSize, CopyIsDeepAndMoveSteals) {
  VectorPreferredSize<int, 4> a;
  for (int i = 0; i < 9; i++) a.push_back(i);
  VectorPreferredSize<int, 4> b(a);
  b[7] = 70;
  EXPECT_EQ(a[7], 7);
  EXPECT_NE(a.heap, b.heap);
  VectorPreferredSize<int, 4> c(std::move(b));
  EXPECT_EQ(c[7], 70);
  EXPECT_EQ(b.size(), 0u);
  a = c;
  EXPECT_EQ(a[7], 70);
  a.resize(12, -1);
  EXPECT_EQ(a[11], -1);
  a.resize(3, -1);
  EXPECT_EQ(a.size(), 3u);
}

TEST(MemoryPool, BlockGeometryAndLifoOrder) {
  MemoryPool p256(256), p300(300);
  EXPECT_EQ(p256.unitsPerBlock(), 4096u);
  EXPECT_EQ(p300.unitsPerBlock(), 3495u);
  char* a = static_cast<char*>(p256.allocate());
  char* b = static_cast<char*>(p256.allocate());
  EXPECT_EQ(a - b, 256);  // handed out from the end of the block towards its start
  p256.release(a);
  EXPECT_EQ(p256.allocate(), a);
  std::set<void*> seen;
  for (int i = 0; i < 5000; i++) EXPECT_TRUE(seen.insert(p256.allocate()).second);
  EXPECT_EQ(p256.blockCount(), 2u);
  EXPECT_EQ(p256.releaseAll(), 2u * 4096u);
}

TEST(Clock, MillisecondsAdvance) {
  double t0 = getMilliseconds();
  EXPECT_GT(t0, 1e13);  // milliseconds since 1601
  EXPECT_LE(t0, getMilliseconds());
}

TEST(ErrorRegistry, CountsPerTextInFirstOccurrenceOrder) {
  CSG csg{CSGParameters()};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; i++) csg.errors.add("b error");
  csg.errors.add("a error");
  csg.printErrors();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "  5 times b error\n  1 times a error\n");
  EXPECT_EQ(csg.errors.count("b error"), 5);
}

TEST(ErrorRegistry, EchoesAtVerbosityTwo) {
  CSG csg{CSGParameters()};
  testing::internal::CaptureStdout();
  csg.verbosity = 1;
  csg.errors.add("quiet");
  csg.verbosity = 2;
  csg.errors.add("loud");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: loud\n");
}
