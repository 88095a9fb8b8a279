// The one-pointer list of the facet records, checked against std::vector
// over the same sequence of operations.
#include <gtest/gtest.h>

#include <vector>

#include "core/PackedList.h"
#include "core/VectorPreferredSize.h"

namespace solx_test {
namespace {

using solx::PackedList;

std::vector<int32_t> contents(const PackedList<int32_t>& l) {
  return std::vector<int32_t>(l.begin(), l.end());
}

TEST(PackedList, FollowsAVectorThroughGrowthClearAndResize) {
  PackedList<int32_t> l;
  std::vector<int32_t> v;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.data(), nullptr);  // an empty list owns no block
  for (int32_t i = 0; i < 1000; i++) {
    l.push_back(i * 7);
    v.push_back(i * 7);
    // An element of the list itself, pushed while the block is full.
    if (i % 97 == 0) {
      l.push_back(l[0]);
      v.push_back(v[0]);
    }
  }
  EXPECT_EQ(contents(l), v);
  EXPECT_EQ(l.back(), v.back());
  l.pop_back();
  v.pop_back();
  l.resize(10);
  v.resize(10);
  EXPECT_EQ(contents(l), v);
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_NE(l.data(), nullptr);  // a cleared list keeps its block for reuse
  l.push_back(5);
  EXPECT_EQ(contents(l), std::vector<int32_t>{5});
  l.resize(0);
  EXPECT_TRUE(l.empty());
}

TEST(PackedList, CopiesAreDeepMovesLeaveTheSourceEmpty) {
  PackedList<int32_t> a;
  for (int32_t i = 0; i < 9; i++) a.push_back(i);
  PackedList<int32_t> b(a);
  b[0] = 100;
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b.size(), 9u);
  PackedList<int32_t> c(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c[0], 100);
  a = c;
  EXPECT_EQ(contents(a), contents(c));
  a = a;  // self-assignment keeps the contents
  EXPECT_EQ(contents(a), contents(c));
  PackedList<int32_t> empty;
  a = empty;
  EXPECT_TRUE(a.empty());
  a = std::move(c);
  EXPECT_EQ(a.size(), 9u);
  EXPECT_TRUE(c.empty());

  solx::VectorPreferredSize<int32_t, 4> small;
  for (int32_t i = 0; i < 11; i++) small.push_back(i * i);  // inline and heap parts
  a = small;
  ASSERT_EQ(a.size(), 11u);
  for (size_t i = 0; i < 11; i++) EXPECT_EQ(a[i], small[i]);
}

}  // namespace
}  // namespace solx_test
