// Containers, pool, clock and the errors registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CSG.h"
#include "core/InlineList.h"
#include "core/MemoryPool.h"
#include "core/ScratchArrays.h"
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

// Random edits of a list, checked against std::vector after every step:
// growth past the inline room and back, resizes with and without a value,
// appends of the list's own elements, copies, moves and clearing.
template <size_t N>
void editLikeAVector(uint32_t seed) {
  std::mt19937 random(seed);
  InlineList<int32_t, N> list;
  std::vector<int32_t> oracle;
  auto same = [&](const InlineList<int32_t, N>& l) {
    ASSERT_EQ(l.size(), oracle.size());
    for (size_t i = 0; i < oracle.size(); i++) ASSERT_EQ(l[i], oracle[i]) << "at " << i;
    if (!oracle.empty()) {
      ASSERT_EQ(std::vector<int32_t>(l.begin(), l.end()), oracle);
    }
  };
  for (int step = 0; step < 3000; step++) {
    const int32_t value = int32_t(random() % 1000);
    switch (random() % 8) {
      case 0:
      case 1: list.push_back(value), oracle.push_back(value); break;
      case 2:
        if (!oracle.empty()) {
          const size_t i = random() % oracle.size();
          list.push_back(list[i]), oracle.push_back(oracle[i]);
        }
        break;
      case 3: {
        const size_t m = random() % (3 * N);
        list.resize(m, value), oracle.resize(m, value);
        break;
      }
      case 4: {  // new elements are written after the resize
        const size_t m = random() % (5 * N), old = oracle.size();
        list.resize(m), oracle.resize(m);
        for (size_t i = old; i < m; i++) list[i] = oracle[i] = int32_t(i);
        break;
      }
      case 5: {
        InlineList<int32_t, N> copy(list);
        same(copy);
        copy.push_back(value);  // the original stays as it was
        InlineList<int32_t, N> moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        list = moved;
        list = std::move(moved);
        oracle.push_back(value);
        break;
      }
      case 6:
        if (random() % 8 == 0) list.clear(), oracle.clear();
        break;
      default:
        if (!oracle.empty()) list.back() = oracle.back() = value;
    }
    same(list);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(InlineList, EditsLikeAVectorAcrossTheInlineRoom) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    editLikeAVector<4>(seed);
    editLikeAVector<8>(seed);
  }
  // No pointer beside the elements: a facet's two lists of four in 40 bytes.
  EXPECT_EQ(sizeof(InlineList<int32_t, 4>), 20u);
}

// A facet's result loops sit behind one pointer: a facet that never reached
// the result reads empty loops, a copied facet owns its own loops (a shared
// block would be freed twice when the facet table grows), a moved one hands
// them over.
TEST(FacetLoops, EmptyUntilWrittenCopiesDeepMovesSteal) {
  Facet a;
  EXPECT_TRUE(a.result().loops.empty());
  EXPECT_TRUE(a.result().outputVertexNos.empty());
  EXPECT_EQ(a.result().n_same, 0);
  FacetLoops& r = a.editResult();
  for (int32_t v : {4, 7, 9}) r.outputVertexNos.push_back(v);
  r.loops.push_back(3);
  r.n_same = 1;
  Facet b = a;
  b.editResult().outputVertexNos[0] = 40;
  EXPECT_EQ(a.result().outputVertexNos[0], 4);
  EXPECT_NE(&a.result(), &b.result());
  std::vector<Facet> table(1, b);
  for (int i = 0; i < 100; i++) table.push_back(a);  // the table grows and moves its records
  EXPECT_EQ(table[0].result().outputVertexNos[0], 40);
  EXPECT_EQ(table[100].result().n_same, 1);
  Facet c(std::move(b));
  EXPECT_EQ(c.result().outputVertexNos[0], 40);
  EXPECT_TRUE(b.result().loops.empty());
  c.clearResult();
  EXPECT_TRUE(c.result().loops.empty());
  a = c;
  EXPECT_TRUE(a.result().outputVertexNos.empty());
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

// Buffers handed over by the scratch arrays serve the pool's next blocks,
// in the order given, before any memory of its own; loans taken afterwards
// get new buffers, and the pool's release unmaps what it adopted.
TEST(MemoryPool, AdoptedScratchBuffersServeTheNextBlocks) {
  ScratchArrays scratch;
  std::vector<std::pair<char*, size_t>> given;
  {
    ScratchArrays::Loan big(scratch, (size_t(3) << 20) + 1), small(scratch, 100);
    std::memset(big.data(), 0x5a, (size_t(3) << 20) + 1);  // touched, as a stage would
    std::memset(small.data(), 0x5a, 100);
  }
  MemoryPool pool(256);
  scratch.handOver([&](void* base, size_t bytes) {
    given.push_back({static_cast<char*>(base), bytes});
    pool.adoptArena(base, bytes);
  });
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].second, size_t(4) << 20);  // whole huge pages
  EXPECT_EQ(given[1].second, size_t(2) << 20);
  scratch.handOver([](void*, size_t) { ADD_FAILURE() << "handed over twice"; });
  {
    ScratchArrays::Loan again(scratch, 64);
    for (const auto& g : given) EXPECT_NE(static_cast<char*>(again.data()), g.first);
  }
  auto inside = [&](const void* u) {
    for (size_t i = 0; i < given.size(); i++)
      if (u >= given[i].first && u < given[i].first + given[i].second) return int(i);
    return -1;
  };
  std::set<void*> seen;
  const size_t adoptedUnits = 6 * pool.unitsPerBlock();
  for (size_t i = 0; i < adoptedUnits + 10; i++) {
    void* u = pool.allocate();
    EXPECT_TRUE(seen.insert(u).second);
    const int expected = i < adoptedUnits ? (i < 4 * pool.unitsPerBlock() ? 0 : 1) : -1;
    EXPECT_EQ(inside(u), expected) << "unit " << i;
    std::memset(u, 0, 256);
  }
  EXPECT_EQ(pool.blockCount(), 7u);
  EXPECT_EQ(pool.releaseAll(), 7u * 4096u);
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
