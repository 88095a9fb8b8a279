// The cone intersection in the cameras' images, on the store: following the
// result's lines from the rays' vertices finds what the search over every
// facet pair of every two cones finds, and cones the method cannot take
// leave the store untouched for the kd-tree.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "cones/cone_hull.h"
#include "cones/cones.h"
#include "core/CSG.h"
#include "tests/support/cameras.h"

namespace solx_test {
namespace {

using solx::CSG;
using solx::CSGParameters;

// Camera c of n on a spiral at distance 6, looking at the origin, sees a
// gear outline of `teeth` teeth around the origin's image (or, with two
// blobs, two circles side by side), oriented so its cone holds the origin.
std::vector<double> outline(const PinholeCamera& cam, int teeth, double phase, int npt, double shift) {
  const ImagePoint c = cam.project(Vec3());
  std::vector<double> pts;
  for (int i = 0; i < npt; i++) {
    // Clockwise in the image (y down), the winding of an outline.
    const double t = -2 * M_PI * i / npt;
    const double r = 150 * (1 + 0.25 * std::sin(teeth * t + phase));
    pts.push_back(c.first + shift + r * std::cos(t));
    pts.push_back(c.second + r * std::sin(t));
  }
  pts.push_back(pts[0]);
  pts.push_back(pts[1]);
  return pts;
}

void addCones(CSG& csg, int ncam, int npt, double depth) {
  for (int i = 0; i < ncam; i++) {
    const Vec3 dir = spiralDirection(i, ncam);
    const PinholeCamera cam(dir * 6, Vec3(), upFor(dir));
    const std::vector<double> pts = outline(cam, 5 + i % 4, 0.7 * i, npt, 0);
    solx::makeCone(csg, int(pts.size() / 2), pts.data(), cam.P, depth);
  }
}

struct Summary {
  size_t vertices = 0, loops = 0, loopPoints = 0;
  double volume = 0;
};

// Volume by the divergence theorem over every facet's loops.
Summary summarize(const CSG& csg) {
  Summary s;
  s.vertices = csg.vertices.size();
  for (const solx::Facet& f : csg.facets) {
    size_t p = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      const size_t e = size_t(f.result().loops[l]);
      const Vec3& a = csg.vertices[size_t(f.result().outputVertexNos[p])].coords;
      for (size_t k = p + 1; k + 1 < e; k++)
        s.volume += dot(a, cross(csg.vertices[size_t(f.result().outputVertexNos[k])].coords,
                                 csg.vertices[size_t(f.result().outputVertexNos[k + 1])].coords)) /
                    6;
      s.loopPoints += e - p;
      p = e;
    }
    s.loops += f.result().loops.size();
  }
  return s;
}

TEST(ConeHull, FollowingTheRaysFindsWhatEveryPairFinds) {
  for (int ncam : {3, 5, 8}) {
    SCOPED_TRACE(ncam);
    CSGParameters params;
    CSG rays(params), pairs(params);
    addCones(rays, ncam, 120, 12);
    addCones(pairs, ncam, 120, 12);
    ASSERT_TRUE(solx::intersectCones(rays, solx::ConeSearch::FromRays));
    ASSERT_TRUE(solx::intersectCones(pairs, solx::ConeSearch::AllPairs));
    const Summary a = summarize(rays), b = summarize(pairs);
    EXPECT_GT(a.loops, 0u);
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.loops, b.loops);
    EXPECT_EQ(a.loopPoints, b.loopPoints);
    EXPECT_NEAR(a.volume, b.volume, 1e-12 * b.volume);
    EXPECT_GT(a.volume, 0);
  }
}

// The lines are followed in chunks on the store's threads: the vertices
// (numbers and coordinates, bit for bit) and every facet's loops are the
// same for any thread count.
TEST(ConeHull, SameResultOnEveryThreadCount) {
  auto hull = [](int threads) {
    CSGParameters params;
    params.parallel_nt = threads;
    auto csg = std::make_unique<CSG>(params);
    addCones(*csg, 8, 400, 12);
    EXPECT_TRUE(solx::intersectCones(*csg));
    return csg;
  };
  const std::unique_ptr<CSG> one = hull(1);
  ASSERT_GT(summarize(*one).loops, 0u);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const std::unique_ptr<CSG> many = hull(threads);
    ASSERT_EQ(many->vertices.size(), one->vertices.size());
    for (size_t v = 0; v < one->vertices.size(); v++) {
      const Vec3 &a = one->vertices[v].coords, &b = many->vertices[v].coords;
      ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << "vertex " << v;
    }
    ASSERT_EQ(many->facets.size(), one->facets.size());
    for (size_t F = 0; F < one->facets.size(); F++) {
      const solx::FacetLoops &a = one->facets[F].result(), &b = many->facets[F].result();
      ASSERT_EQ(std::vector<int32_t>(a.outputVertexNos.begin(), a.outputVertexNos.end()),
                std::vector<int32_t>(b.outputVertexNos.begin(), b.outputVertexNos.end()))
          << "facet " << F;
      ASSERT_EQ(std::vector<int32_t>(a.loops.begin(), a.loops.end()),
                std::vector<int32_t>(b.loops.begin(), b.loops.end()))
          << "facet " << F;
      ASSERT_EQ(a.n_same, b.n_same);
    }
  }
}

// A single cone is open; cones too short to hold the hull end inside it
// (depth 8 puts these cameras' bases about 6.2 from their centres, just past
// the origin), where the result would be open. Neither changes the store.
TEST(ConeHull, CasesForTheKdTreeLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    int ncam;
    double depth;
  };
  for (const Case& c : {Case{"one cone", 1, 12}, Case{"cones ending inside the hull", 4, 8}})
    for (int threads : {1, 2}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threads);
      CSGParameters params;
      params.parallel_nt = threads;
      CSG csg(params);
      addCones(csg, c.ncam, 60, c.depth);
      const size_t nv = csg.vertices.size();
      EXPECT_FALSE(solx::intersectCones(csg));
      EXPECT_EQ(csg.vertices.size(), nv);
      for (const solx::Facet& f : csg.facets) {
        EXPECT_EQ(f.result().loops.size(), 0u);
        EXPECT_EQ(f.result().outputVertexNos.size(), 0u);
      }
    }
}

}  // namespace
}  // namespace solx_test
