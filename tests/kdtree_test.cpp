// KD-tree: cutting checked against an independent clipper, the mesh side of
// emptied cells against brute-force ray parity, and the rules of splitting,
// cropping, expansion and the diagnostics pinned on small exact cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "core/bitvectors.h"
#include "kdtree/kdtree.h"
#include "tests/support/meshes.h"

using namespace solx;
using solx_test::Mesh;
using solx_test::Random;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- helpers

std::vector<Vec3> pointsOf(const ConvexPolygon& p) {
  std::vector<Vec3> v;
  for (size_t i = 0; i < p.points.size(); i++) v.push_back(p.points[i].coords);
  return v;
}

// A pool polygon with vertexNo 100+i and borderFacet 200+i at point i.
ConvexPolygon* makePolygon(CSG& csg, const std::vector<Vec3>& pts, const Vec3& normal, int meshno = 0,
                           int facetNo = 0) {
  ConvexPolygon* p = newPolygon(csg.polygonPool);
  for (size_t i = 0; i < pts.size(); i++) p->points.push_back({pts[i], int(100 + i), int(200 + i)});
  p->normal = normal;
  p->d = dot(normal, pts[0]);
  p->meshno = meshno;
  p->facetNo = facetNo;
  p->computeBBox();
  return p;
}

// A standalone node owned by the store as its root (so teardown releases it).
Node* makeRoot(CSG& csg, const std::vector<ConvexPolygon*>& polys) {
  Node* node = newNode(csg.nodePool, nullptr);
  for (ConvexPolygon* p : polys) {
    node->polygons.push_back(p);
    for (int k = 0; k < 3; k++) {
      node->bbox.min[k] = std::fmin(node->bbox.min[k], p->bbox.min[k]);
      node->bbox.max[k] = std::fmax(node->bbox.max[k], p->bbox.max[k]);
    }
  }
  setRoot(csg, node);
  return node;
}

// Test-side Sutherland-Hodgman clip by the half-space of axis k at x.
std::vector<Vec3> clipHalf(const std::vector<Vec3>& poly, int k, double x, bool keepUpper) {
  std::vector<Vec3> out;
  for (size_t i = 0; i < poly.size(); i++) {
    const Vec3& a = poly[i];
    const Vec3& b = poly[(i + 1) % poly.size()];
    double da = keepUpper ? a[k] - x : x - a[k], db = keepUpper ? b[k] - x : x - b[k];
    if (da >= 0) out.push_back(a);
    if ((da < 0) != (db < 0)) out.push_back(a + (b - a) * (da / (da - db)));
  }
  return out;
}

double area(const std::vector<Vec3>& pts) {
  Vec3 s;
  for (size_t i = 0; i < pts.size(); i++) s += cross(pts[i], pts[(i + 1) % pts.size()]);
  return 0.5 * length(s);
}

double distanceToSegment(const Vec3& p, const Vec3& a, const Vec3& b) {
  Vec3 ab = b - a;
  double t = dot(p - a, ab) / dot(ab, ab);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return length(p - (a + ab * t));
}

// Random convex polygon with m points on an ellipse in a random plane, CCW
// around the returned normal.
std::vector<Vec3> randomConvexPolygon(Random& rnd, uint32_t seed, int m, Vec3& normal) {
  solx_test::Mat3 r = solx_test::randomRotation(seed);
  Vec3 u = r.apply(Vec3(1, 0, 0)), v = r.apply(Vec3(0, 1, 0));
  normal = cross(u, v);
  Vec3 c = rnd.inBall(1.0);
  double rx = rnd.uniform(0.2, 1.0), ry = rnd.uniform(0.2, 1.0);
  std::vector<double> ang;
  for (int i = 0; i < m; i++) ang.push_back(rnd.uniform(0, 2 * kPi));
  std::sort(ang.begin(), ang.end());
  std::vector<Vec3> pts;
  for (double a : ang) pts.push_back(c + u * (rx * std::cos(a)) + v * (ry * std::sin(a)));
  return pts;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tempPath(const char* name) { return ::testing::TempDir() + "kdtree_test_" + name; }

// ---------------------------------------------------------------- cutting

// Checks a piece of `orig` (points vertexNo 100+i, borderFacet 200+i) kept on
// one side of x_k = x: side, plane, convexity, ownership and border rules.
void checkPiece(const ConvexPolygon& piece, const std::vector<Vec3>& orig, const Vec3& n, double d, int k,
                double x, bool upper, std::vector<int>& owned) {
  size_t m = piece.points.size();
  ASSERT_GE(m, 3u);
  for (size_t i = 0; i < m; i++) {
    const PolygonPoint& p = piece.points[i];
    const PolygonPoint& prev = piece.points[(i + m - 1) % m];
    const PolygonPoint& next = piece.points[(i + 1) % m];
    if (upper) EXPECT_GE(p.coords[k], x);
    else EXPECT_LE(p.coords[k], x);
    EXPECT_NEAR(dot(n, p.coords), d, 1e-12);
    EXPECT_GE(dot(cross(p.coords - prev.coords, next.coords - p.coords), n), -1e-12) << "not convex";
    if (p.vertexNo >= 0) {
      ASSERT_GE(p.vertexNo, 100);
      EXPECT_TRUE(p.coords == orig[size_t(p.vertexNo - 100)]);
      owned[size_t(p.vertexNo - 100)]++;
    } else {
      EXPECT_EQ(p.coords[k], x) << "a made point lies exactly in the plane";
    }
    if (p.borderFacet < 0) {
      EXPECT_EQ(p.borderFacet, -1);
      EXPECT_EQ(prev.coords[k], x);
      EXPECT_EQ(p.coords[k], x);
    } else {
      size_t j = size_t(p.borderFacet - 200);
      const Vec3& a = orig[(j + orig.size() - 1) % orig.size()];
      const Vec3& b = orig[j];
      EXPECT_LT(distanceToSegment(prev.coords, a, b), 1e-12) << "edge not on its input edge";
      EXPECT_LT(distanceToSegment(p.coords, a, b), 1e-12) << "edge not on its input edge";
      EXPECT_GT(dot(p.coords - prev.coords, b - a), 0) << "edge reversed";
    }
  }
}

TEST(ConvexPolygonCut, PiecesMatchAnIndependentClipper) {
  CSG csg{CSGParameters()};
  Random rnd(11);
  int straddling = 0, throughVertex = 0;
  for (int trial = 0; trial < 3000; trial++) {
    Vec3 n;
    int m = 3 + trial % 8;
    std::vector<Vec3> orig = randomConvexPolygon(rnd, uint32_t(trial + 1), m, n);
    ConvexPolygon* p = makePolygon(csg, orig, n);
    double d = p->d;
    int k = trial % 3;
    double lo = p->bbox.min[k], hi = p->bbox.max[k];
    double x = trial % 4 == 0 ? orig[size_t(trial / 4) % orig.size()][k]  // a vertex in the plane
                              : rnd.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo));
    if (trial % 4 == 0 && x > lo && x < hi) throughVertex++;
    ConvexPolygon *lower, *upper;
    p->cut(k, x, csg.polygonPool, lower, upper);
    if (lower && upper) straddling++;
    double scale = area(orig);
    double aLow = area(clipHalf(orig, k, x, false)), aUp = area(clipHalf(orig, k, x, true));
    std::vector<int> owned(orig.size(), 0);
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    if (lower) {
      checkPiece(*lower, orig, n, d, k, x, false, owned);
      EXPECT_NEAR(area(pointsOf(*lower)), aLow, 1e-12 * scale + 1e-15);
    } else {
      EXPECT_NEAR(aLow, 0, 1e-12 * scale + 1e-15);
    }
    if (upper) {
      checkPiece(*upper, orig, n, d, k, x, true, owned);
      EXPECT_NEAR(area(pointsOf(*upper)), aUp, 1e-12 * scale + 1e-15);
    } else {
      EXPECT_NEAR(aUp, 0, 1e-12 * scale + 1e-15);
    }
    for (size_t i = 0; i < owned.size(); i++) EXPECT_EQ(owned[i], 1) << "vertex " << i;
    if (lower) deletePolygon(csg.polygonPool, lower);
    if (upper) deletePolygon(csg.polygonPool, upper);
  }
  EXPECT_GT(straddling, 1500);
  EXPECT_GT(throughVertex, 300);
}

// Two triangles sharing the edge (a, b), walked in opposite directions, must
// get the same cut point on it, bit for bit.
TEST(ConvexPolygonCut, SharedEdgeGetsBitIdenticalCutPoints) {
  CSG csg{CSGParameters()};
  Random rnd(5);
  for (int trial = 0; trial < 2000; trial++) {
    Vec3 a = rnd.inBall(1), b = rnd.inBall(1), c = rnd.inBall(1), e = rnd.inBall(1);
    int k = trial % 3;
    if (std::fabs(a[k] - b[k]) < 1e-3) continue;
    double x = a[k] + (b[k] - a[k]) * rnd.uniform(0.05, 0.95);
    Vec3 n1 = cross(b - a, c - a), n2 = cross(a - b, e - b);
    ConvexPolygon* t1 = makePolygon(csg, {a, b, c}, n1 * (1 / length(n1)));
    ConvexPolygon* t2 = makePolygon(csg, {b, a, e}, n2 * (1 / length(n2)));
    std::vector<Vec3> onEdge;
    for (ConvexPolygon* t : {t1, t2}) {
      ConvexPolygon *lo, *up;
      t->cut(k, x, csg.polygonPool, lo, up);
      for (ConvexPolygon* piece : {lo, up}) {
        if (!piece) continue;
        for (size_t i = 0; i < piece->points.size(); i++) {
          const Vec3& q = piece->points[i].coords;
          if (piece->points[i].vertexNo < 0 && distanceToSegment(q, a, b) < 1e-9) onEdge.push_back(q);
        }
        deletePolygon(csg.polygonPool, piece);
      }
    }
    ASSERT_EQ(onEdge.size(), 4u) << "trial " << trial;  // lower and upper piece of each triangle
    for (const Vec3& q : onEdge)
      EXPECT_EQ(std::memcmp(&q, &onEdge[0], sizeof(Vec3)), 0) << "trial " << trial;
  }
}

struct CutCase {
  const char* name;
  std::vector<Vec3> pts;
  double x;  // plane x_0 = x
  // Expected pieces: outlines as (coords, vertexNo, borderFacet); empty = absent.
  std::vector<PolygonPoint> lower, upper;
};

TEST(ConvexPolygonCut, WorkedExamples) {
  const Vec3 up(0, 0, 1);
  std::vector<CutCase> cases = {
      {"triangle touching from below goes whole to the lower child",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       1,
       {{{0, 0, 0}, 100, 200}, {{1, 0, 0}, 101, 201}, {{0, 1, 0}, 102, 202}},
       {}},
      {"triangle touching from above goes whole to the upper child",
       {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}},
       1,
       {},
       {{{1, 0, 0}, 100, 200}, {{2, 0, 0}, 101, 201}, {{2, 1, 0}, 102, 202}}},
      {"quadrilateral cut through two opposite edges",
       {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}},
       1,
       {{{0, 2, 0}, 103, 203}, {{0, 0, 0}, 100, 200}, {{1, 0, 0}, -1, 201}, {{1, 2, 0}, -1, -1}},
       {{{2, 0, 0}, 101, 201}, {{2, 2, 0}, 102, 202}, {{1, 2, 0}, -1, 203}, {{1, 0, 0}, -1, -1}}},
      {"owned vertex in the plane stays owned by the lower piece",
       {{1, -1, 0}, {2, 0, 0}, {1, 1, 0}, {0, 0, 0}},
       1,
       {{{1, 1, 0}, 102, -1}, {{0, 0, 0}, 103, 203}, {{1, -1, 0}, 100, 200}},
       {{{2, 0, 0}, 101, 201}, {{1, 1, 0}, -1, 202}, {{1, -1, 0}, -1, -1}}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    CSG csg{CSGParameters()};
    ConvexPolygon* p = makePolygon(csg, c.pts, up);
    ConvexPolygon *lower, *upper;
    p->cut(0, c.x, csg.polygonPool, lower, upper);
    for (auto side : {std::make_pair(lower, &c.lower), std::make_pair(upper, &c.upper)}) {
      const std::vector<PolygonPoint>& want = *side.second;
      ASSERT_EQ(side.first != nullptr, !want.empty());
      if (!side.first) continue;
      ASSERT_EQ(side.first->points.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_TRUE(side.first->points[i].coords == want[i].coords) << "point " << i;
        EXPECT_EQ(side.first->points[i].vertexNo, want[i].vertexNo) << "point " << i;
        EXPECT_EQ(side.first->points[i].borderFacet, want[i].borderFacet) << "point " << i;
      }
      deletePolygon(csg.polygonPool, side.first);
    }
    // A polygon on one side needs no new unit: it is that piece itself.
    if (lower && !upper) {
      EXPECT_EQ(lower, p);
    }
    if (upper && !lower) {
      EXPECT_EQ(upper, p);
    }
  }
}

// A vertex a rounding error off the plane: its piece collapses (both cut
// points round onto the same place) but the vertex must keep one owner, at
// the made point of the other piece next to it.
TEST(ConvexPolygonCut, VertexARoundingErrorOffThePlaneKeepsItsOwner) {
  for (bool below : {true, false}) {
    SCOPED_TRACE(below ? "just below" : "just above");
    CSG csg{CSGParameters()};
    double x = 0.5;
    double vx = std::nextafter(x, below ? 0.0 : 1.0);
    double far = below ? 100 : -100;
    Vec3 v(vx, 0.3, 0.2);
    ConvexPolygon* p =
        makePolygon(csg, {v, {far, 1.3, 0.2}, {far, 0.3, 1.2}}, Vec3(below ? 1 : -1, 0, 0));
    ConvexPolygon *lower, *upper;
    p->cut(0, x, csg.polygonPool, lower, upper);
    ConvexPolygon* kept = below ? upper : lower;
    ASSERT_EQ(below ? lower : upper, nullptr) << "the sliver is too thin to keep";
    ASSERT_NE(kept, nullptr);
    int owners[3] = {0, 0, 0};
    for (size_t i = 0; i < kept->points.size(); i++) {
      const PolygonPoint& q = kept->points[i];
      if (q.vertexNo < 0) continue;
      owners[q.vertexNo - 100]++;
      if (q.vertexNo == 100) {
        EXPECT_TRUE(q.coords == Vec3(x, 0.3, 0.2));
      }
    }
    EXPECT_EQ(owners[0], 1);
    EXPECT_EQ(owners[1], 1);
    EXPECT_EQ(owners[2], 1);
    deletePolygon(csg.polygonPool, kept);
  }
}

// Polygons with more points than the inline storage, cut again and again:
// overflow storage follows the pieces and is freed with them (checked by
// the sanitizer build's leak detector).
TEST(ConvexPolygonCut, LargePolygonsKeepTheirPointsAcrossCuts) {
  CSG csg{CSGParameters()};
  Random rnd(3);
  Vec3 n;
  std::vector<Vec3> orig = randomConvexPolygon(rnd, 99, 40, n);
  std::vector<ConvexPolygon*> pieces{makePolygon(csg, orig, n)};
  double total = area(orig);
  for (int round = 0; round < 6; round++) {
    std::vector<ConvexPolygon*> next;
    for (ConvexPolygon* p : pieces) {
      int k = round % 3;
      double x = 0.5 * (p->bbox.min[k] + p->bbox.max[k]);
      ConvexPolygon *lo, *up;
      p->cut(k, x, csg.polygonPool, lo, up);
      if (lo) next.push_back(lo);
      if (up) next.push_back(up);
    }
    pieces = next;
  }
  double sum = 0;
  for (ConvexPolygon* p : pieces) {
    sum += area(pointsOf(*p));
    deletePolygon(csg.polygonPool, p);
  }
  EXPECT_GT(pieces.size(), 20u);
  EXPECT_NEAR(sum, total, 1e-12 * total);
}

// ---------------------------------------------------------------- root

TEST(BuildRoot, PolygonsInFacetOrderWithOwnershipAndNeighbours) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::randomConvex(8, 1));
  int nfirst = int(csg.facets.size());
  solx_test::appendToStore(csg, solx_test::box(Vec3(2, 2, 2), Vec3(3, 3, 3)));
  csg.afterLoad();
  csg.buildRoot();
  Node* root = csg.root;
  ASSERT_EQ(root->polygons.size(), csg.facets.size());
  EXPECT_EQ(root->npolyInit, int(csg.facets.size()));
  EXPECT_EQ(root->meshpos.toString(2), "[..]");
  EXPECT_EQ(root->name(), "<>");
  // The root holds whole facets until something reads their points.
  for (size_t f = 0; f < csg.facets.size(); f++) {
    ASSERT_TRUE(isWholeFacet(root->polygons[f]));
    EXPECT_EQ(wholeFacetNo(root->polygons[f]), int(f));
  }
  makePolygons(csg, *root);
  std::vector<int> owners(csg.vertices.size(), 0);
  Box all;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const ConvexPolygon& p = *root->polygons[f];
    const Facet& fc = csg.facets[f];
    EXPECT_EQ(p.facetNo, int(f));
    EXPECT_EQ(p.meshno, int(f) < nfirst ? 0 : 1);
    for (size_t i = 0; i < p.points.size(); i++) {
      int v = fc.vertexNos[i];
      EXPECT_TRUE(p.points[i].coords == csg.vertices[size_t(v)].coords);
      EXPECT_EQ(p.points[i].borderFacet, fc.opposite[i]);
      bool first = csg.vertices[size_t(v)].facetNos[0] == int(f);
      EXPECT_EQ(p.points[i].vertexNo, first ? v : -1);
      if (p.points[i].vertexNo >= 0) owners[size_t(v)]++;
      all.extend(p.points[i].coords);
    }
  }
  for (int o : owners) EXPECT_EQ(o, 1);
  EXPECT_TRUE(root->bbox.min == all.min && root->bbox.max == all.max);
  EXPECT_EQ(csg.minCellVolume, all.volume() * 1e-15);
}

// Whole facets are split through their vertices and become polygon records
// only when cut: the tree must be the one that records made up front give,
// node for node and piece for piece (points, owners, borders, boxes), and
// the mesh sides decided from the same pieces.
TEST(BuildRoot, WholeFacetsSplitLikeTheirPolygons) {
  struct Case {
    const char* name;
    double threshold;
    int tightBboxDepth;
  };
  const Case cases[] = {{"middle", 0.5, 0}, {"median", 0.3, 0}, {"exact halves", 0.5, 4}};
  std::vector<Mesh> scene = {
      solx_test::box(Vec3(-0.5, -0.5, -0.5), Vec3(0.5, 0.5, 0.5)),
      solx_test::uvSphere(8, 16, 1.0),
      solx_test::rotate(solx_test::torus(1.0, 0.3, 16, 8), 5),
      solx_test::icosphere(2, 0.75, Vec3(0.6, 0.2, 0.1)),
  };
  auto samePiece = [](const ConvexPolygon& a, const ConvexPolygon& b) {
    if (a.facetNo != b.facetNo || a.meshno != b.meshno || a.points.size() != b.points.size()) return false;
    if (!(a.bbox.min == b.bbox.min && a.bbox.max == b.bbox.max)) return false;
    for (size_t i = 0; i < a.points.size(); i++)
      if (a.points[i].coords != b.points[i].coords || a.points[i].vertexNo != b.points[i].vertexNo ||
          a.points[i].borderFacet != b.points[i].borderFacet)
        return false;
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSGParameters params;
    params.split_threshold = c.threshold;
    params.tight_bbox_depth = c.tightBboxDepth;
    params.max_in_leaf = 6;
    CSG lazy(params), made(params);
    for (CSG* csg : {&lazy, &made}) {
      for (const Mesh& m : scene) solx_test::appendToStore(*csg, m);
      csg->afterLoad();
      csg->buildRoot();
    }
    makePolygons(made, *made.root);
    std::vector<Node*> a{lazy.root}, b{made.root};
    size_t whole = 0, splits = 0;
    ConvexPolygon scratch;
    for (size_t i = 0; i < a.size() && i < 6000; i++) {
      Node *x = a[i], *y = b[i];
      ASSERT_EQ(x->polygons.size(), y->polygons.size()) << x->name();
      ASSERT_TRUE(x->bbox.min == y->bbox.min && x->bbox.max == y->bbox.max) << x->name();
      ASSERT_EQ(x->meshpos.toString(4), y->meshpos.toString(4)) << x->name();
      for (size_t j = 0; j < x->polygons.size(); j++) {
        whole += isWholeFacet(x->polygons[j]);
        ASSERT_TRUE(samePiece(entryPolygon(lazy, x->polygons[j], scratch), *y->polygons[j])) << x->name() << " " << j;
      }
      if (x->state != 0 || x->polygons.empty()) continue;
      x->split(lazy);
      y->split(made);
      ASSERT_EQ(x->state, y->state) << x->name();
      if (x->state != 1) continue;
      splits++;
      ASSERT_EQ(x->splitDim, y->splitDim);
      ASSERT_EQ(x->splitValue, y->splitValue) << x->name();
      a.push_back(x->child1), a.push_back(x->child2);
      b.push_back(y->child1), b.push_back(y->child2);
    }
    EXPECT_GT(splits, 100u);
    EXPECT_GT(whole, 1000u);  // most facets reach small cells uncut
    ASSERT_EQ(lazy.errors.entries().size(), made.errors.entries().size());
    for (size_t e = 0; e < lazy.errors.entries().size(); e++)
      EXPECT_EQ(lazy.errors.entries()[e].count, made.errors.entries()[e].count);
  }
}

// The facet box table is single precision, rounded outward: every bound
// holds the double it came from, and is the nearest float that does.
TEST(FloatBox, BoundsHoldTheirDoublesAndAreTheNearest) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.1,
                           -0.1,
                           1e-300,
                           -1e-300,
                           1 + 0x1p-40,
                           1 - 0x1p-40,
                           3.4028234663852886e38,
                           1e39,
                           -1e39,
                           kHuge,
                           -kHuge,
                           inf,
                           -inf,
                           0x1p-149,
                           0x1p-150,
                           -0x1p-150,
                           2.5,
                           16777217.0};
  for (double x : values) {
    SCOPED_TRACE(x);
    const float lo = FloatBox::below(x), hi = FloatBox::above(x);
    EXPECT_LE(double(lo), x);
    EXPECT_GE(double(hi), x);
    if (std::isfinite(lo)) {
      EXPECT_GT(double(std::nextafter(lo, INFINITY)), x);
    }
    if (std::isfinite(hi)) {
      EXPECT_LT(double(std::nextafter(hi, -INFINITY)), x);
    }
    if (double(float(x)) == x) {
      EXPECT_TRUE(lo == x && hi == x);  // no widening when exact
    }
  }
  EXPECT_TRUE(std::isnan(FloatBox::below(kNaN)) && std::isnan(FloatBox::above(kNaN)));
  Random rnd(5);
  for (int i = 0; i < 10000; i++) {
    const double x = std::ldexp(rnd.uniform(-1, 1), int(rnd.uniform(-60, 60)));
    ASSERT_LE(double(FloatBox::below(x)), x) << x;
    ASSERT_GE(double(FloatBox::above(x)), x) << x;
  }
  Box b;
  b.min = Vec3(0.1, -0.2, 1 + 0x1p-40);
  b.max = Vec3(0.3, 0.7, 1 + 0x1p-39);
  const FloatBox f(b);
  EXPECT_TRUE(f.within(b) == false);  // the outer box reaches past the exact one
  Box wider = b;
  wider.min = Vec3(0, -1, 0);
  wider.max = Vec3(1, 1, 2);
  EXPECT_TRUE(f.within(wider));
  wider.min.x = kNaN;
  EXPECT_FALSE(f.within(wider));
}

// The facet box table keeps 16-bit codes on a grid of power-of-two steps
// over the scene's frame: every decoded bound holds the exact one and is
// at most one step away; coordinates on the grid (round ones) come back
// exactly; an axis the grid cannot hold reads as unknown.
TEST(BoxGrid, BoundsHoldTheBoxWithinOneStep) {
  Box frame;
  frame.min = Vec3(-1.5, -1.25, -0.75);
  frame.max = Vec3(1.5, 1.75, 2.5);
  const BoxGrid grid(frame);
  Random rnd(11);
  for (int i = 0; i < 20000; i++) {
    Box b;
    for (int k = 0; k < 3; k++) {
      double u = rnd.uniform(frame.min[k], frame.max[k]);
      double w = rnd.uniform(frame.min[k], frame.max[k]);
      if (i % 7 == 0) w = u;  // flat along k, as the faces of boxes are
      b.min[k] = std::min(u, w);
      b.max[k] = std::max(u, w);
    }
    const GridBox g = grid.encode(b);
    for (int k = 0; k < 3; k++) {
      double lo, hi;
      ASSERT_TRUE(grid.bounds(g, k, lo, hi)) << i << " axis " << k;
      const double step = 2 * (frame.max[k] - frame.min[k]) / 65000;  // above the grid's step
      ASSERT_TRUE(lo <= b.min[k] && b.min[k] - lo < step) << i << " axis " << k;
      ASSERT_TRUE(hi >= b.max[k] && hi - b.max[k] < step) << i << " axis " << k;
    }
  }
  // Axis-aligned boxes with round coordinates keep them.
  Box scene;
  scene.min = Vec3(0, -10, 100);
  scene.max = Vec3(10, 10, 164);
  const BoxGrid round(scene);
  const double corners[][6] = {
      {0, -10, 100, 10, 10, 164}, {1, 2.5, 101.75, 2, 3, 120}, {9.5, -0.125, 150, 9.5, 7, 150}};
  for (const auto& c : corners) {
    Box b;
    b.min = Vec3(c[0], c[1], c[2]);
    b.max = Vec3(c[3], c[4], c[5]);
    const GridBox g = round.encode(b);
    for (int k = 0; k < 3; k++) {
      double lo, hi;
      ASSERT_TRUE(round.bounds(g, k, lo, hi));
      EXPECT_EQ(lo, b.min[k]);
      EXPECT_EQ(hi, b.max[k]);
    }
    EXPECT_TRUE(round.within(g, b));
  }
}

TEST(BoxGrid, AxesItCannotHoldAreUnknown) {
  const double inf = std::numeric_limits<double>::infinity();
  Box frame;
  frame.min = Vec3(0, 0, 0);
  frame.max = Vec3(1, 1, 1);
  const BoxGrid grid(frame);
  struct Case {
    const char* what;
    double lo, hi;
  };
  const Case cases[] = {{"not a number", kNaN, 0.5},
                        {"empty axis", kHuge, -kHuge},
                        {"below the frame", -0.5, 0.5},
                        {"above the frame", 0.5, 2},
                        {"infinite", 0.5, inf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Box b;
    b.min = Vec3(0.25, c.lo, 0.25);
    b.max = Vec3(0.75, c.hi, 0.75);
    const GridBox g = grid.encode(b);
    double lo, hi;
    EXPECT_TRUE(grid.bounds(g, 0, lo, hi) && grid.bounds(g, 2, lo, hi));
    EXPECT_FALSE(grid.bounds(g, 1, lo, hi));
    Box everything;
    everything.min = Vec3(-inf, -inf, -inf);
    everything.max = Vec3(inf, inf, inf);
    EXPECT_FALSE(grid.within(g, everything));
  }
  // Frames the grid cannot decode exactly, or at all, hold no axis.
  Box far, open, none;
  far.min = Vec3(1e12, 0, 0);
  far.max = Vec3(1e12 + 1e-3, 1, 1);
  open.min = Vec3(-inf, 0, 0);
  open.max = Vec3(1, 1, 1);
  Box inside;
  inside.min = Vec3(0.5, 0.5, 0.5);
  inside.max = Vec3(0.75, 0.75, 0.75);
  for (const Box* f : {&far, &open, &none}) {
    const BoxGrid g(*f);
    Box b = inside;
    if (f == &far) b.min.x = b.max.x = 1e12 + 5e-4;
    double lo, hi;
    EXPECT_FALSE(g.bounds(g.encode(b), 0, lo, hi));
    EXPECT_EQ(g.bounds(g.encode(b), 1, lo, hi), f != &none);
  }
  const BoxGrid unset;
  double lo, hi;
  EXPECT_FALSE(unset.bounds(unset.encode(inside), 0, lo, hi));
}

// Splits of whole facets, decided on the outer boxes where they can, must
// give the children the lists and boxes the polygons built from the facets
// get. The scenes put every coordinate within one step of the outer boxes
// (a float step, a grid step) from the planes, where the boxes decide
// nothing and the exact boxes must.
void expectWholeFacetSplitsAsPolygons(const std::vector<Mesh>& scene, const Vec3& at, double e,
                                      const std::vector<double>& offsets) {
  for (int k = 0; k < 3; k++)
    for (double o : offsets) {
      const double x = at[k] + o * e;
      SCOPED_TRACE(::testing::Message() << "axis " << k << " at " << at[k] << " + " << o << " e");
      CSGParameters params;
      CSG lazy(params), made(params);
      for (CSG* csg : {&lazy, &made}) {
        for (const Mesh& m : scene) solx_test::appendToStore(*csg, m);
        csg->afterLoad();
        csg->buildRoot();
      }
      makePolygons(made, *made.root);
      ASSERT_TRUE(lazy.root->bbox.min == made.root->bbox.min &&
                  lazy.root->bbox.max == made.root->bbox.max);
      lazy.root->splitAt(lazy, k, x);
      made.root->splitAt(made, k, x);
      ConvexPolygon scratch;
      for (int c = 0; c < 2; c++) {
        Node* a = c ? lazy.root->child2 : lazy.root->child1;
        Node* b = c ? made.root->child2 : made.root->child1;
        ASSERT_EQ(a->polygons.size(), b->polygons.size()) << "child " << c + 1;
        EXPECT_TRUE(a->bbox.min == b->bbox.min && a->bbox.max == b->bbox.max) << "child " << c + 1;
        EXPECT_EQ(a->meshpos.toString(int(scene.size())), b->meshpos.toString(int(scene.size())));
        for (size_t j = 0; j < a->polygons.size(); j++) {
          const ConvexPolygon& pa = entryPolygon(lazy, a->polygons[j], scratch);
          const ConvexPolygon& pb = *b->polygons[j];
          ASSERT_EQ(pa.facetNo, pb.facetNo);
          ASSERT_EQ(pointsOf(pa), pointsOf(pb)) << "facet " << pa.facetNo;
        }
      }
    }
}

TEST(BuildRoot, WholeFacetsWithinAFloatStepOfThePlane) {
  const double e = 0x1p-44;
  std::vector<Mesh> scene;
  for (int i = 0; i < 6; i++) {
    const Vec3 lo(1 - (i + 1) * e, 1 - (2 * i + 1) * e, 1 + (i - 3) * e);
    scene.push_back(solx_test::box(lo, lo + Vec3((7 - i) * e, (i + 2) * e, 5 * e)));
  }
  scene.push_back(solx_test::icosphere(1, 3 * e, Vec3(1, 1, 1)));
  // Planes between coordinates, on a coordinate, and beyond every facet.
  expectWholeFacetSplitsAsPolygons(scene, Vec3(1, 1, 1), e, {0, 0.5, 1, -3, -2.5, 3, 4.5, 20, -20});
}

// A large box sets a coarse grid (steps of 1/32); small boxes and a sphere
// off the grid sit within one step of the planes, which cut some, pass
// between others and run along their faces.
TEST(BuildRoot, WholeFacetsWithinAGridStepOfThePlane) {
  const double e = 1.0 / 512;
  const Vec3 at(0.3, -0.2, 0.7);
  std::vector<Mesh> scene{solx_test::box(Vec3(-1000, -1000, -1000), Vec3(1000, 1000, 1000))};
  for (int i = 0; i < 5; i++) {
    const Vec3 lo = at + Vec3(-(i + 1) * e, (i - 2) * e, -(2 * i + 1) * e * 0.5);
    scene.push_back(solx_test::box(lo, lo + Vec3((5 - i) * e, (i + 1.5) * e, 3 * e)));
  }
  scene.push_back(solx_test::uvSphere(8, 12, 3 * e, at));
  expectWholeFacetSplitsAsPolygons(scene, at, e, {0, 0.5, 1, -3, -2.5, 3, 4.5, 10, -10, 40});
}

TEST(BuildRoot, MeshWithoutFacetsIsKnownOutside) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  solx_test::appendToStore(csg, Mesh());
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(2, 1, 1)));
  csg.afterLoad();
  csg.buildRoot();
  EXPECT_EQ(csg.root->meshpos.toString(3), "[.0.]");
}

// Facets of one or two vertices bound nothing and cannot be clipped: in the
// tree they would go to both children of every split, the cells around them
// would never shrink and the exploration would recurse without end.
TEST(BuildRoot, FacetsOfFewerThanThreeVerticesStayOutOfTheTree) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  Mesh needles;
  needles.points = {Vec3(-1, -1, -1), Vec3(2, 2, 2)};
  for (int i = 0; i < 30; i++) needles.facets.push_back({0, 1});
  solx_test::appendToStore(csg, needles);
  csg.afterLoad();
  csg.buildRoot();
  EXPECT_EQ(csg.root->polygons.size(), 6u);
  EXPECT_EQ(csg.root->npolyInit, 36);
  CSGUnion op(csg.nmesh);
  csg.exploreTree(op);  // must end
  int kept = 0;
  for (const Vertex& v : csg.vertices) kept += v.state == 1;
  EXPECT_EQ(kept, 8);  // the box's corners; the needles add nothing
}

// ---------------------------------------------------------------- splitting

TEST(PartialSelect, WorkedExamples) {
  double a[] = {4, 1, 9, 2, 6, 5};
  EXPECT_EQ(partialSelect(a, 6, 3), 9);  // stops early: the value of rank 3 would be 5
  double b[] = {5, 1, 9, 7, 3};
  EXPECT_EQ(partialSelect(b, 5, 2), 5);
}

// Whatever value it settles on, the selection permutes the list so that no
// value before q exceeds any value from q on.
TEST(PartialSelect, PartitionsAroundTheTarget) {
  Random rnd(17);
  for (int trial = 0; trial < 2000; trial++) {
    int n = 2 + trial % 40;
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(std::floor(rnd.uniform(0, trial % 2 ? 5 : 1000)));
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    int q = n / 2;
    double a = partialSelect(v.data(), n, q);
    EXPECT_EQ(a, v[size_t(q)]);
    std::vector<double> after = v;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, sorted) << "not a permutation";
    double maxBefore = *std::max_element(v.begin(), v.begin() + q);
    double minFrom = *std::min_element(v.begin() + q, v.end());
    EXPECT_LE(maxBefore, minFrom) << "trial " << trial;
  }
}

// A node whose box is [0,dx]x[0,dy]x[0,dz], holding `count` small triangles.
Node* boxNode(CSG& csg, const Vec3& ext, int count, double xAt = -1) {
  std::vector<ConvexPolygon*> polys;
  for (int i = 0; i < count; i++) {
    double t = (i + 0.5) / count;
    double x = xAt >= 0 ? xAt : t * ext.x;
    Vec3 a(x, t * ext.y, t * ext.z);
    polys.push_back(makePolygon(csg, {a, a + Vec3(0, 0.01, 0), a + Vec3(0, 0, 0.01)}, Vec3(1, 0, 0)));
  }
  Node* node = makeRoot(csg, polys);
  node->bbox.min = Vec3(0, 0, 0);
  node->bbox.max = ext;
  return node;
}

TEST(NodeSplit, LeafTestAndAxisChoice) {
  struct Case {
    const char* name;
    Vec3 ext;
    int polygons, maxInLeaf;
    double minCellVolume;
    int state, axis;
  };
  const Case cases[] = {
      {"19 polygons, max_in_leaf 20: leaf", {1, 1, 1}, 19, 20, 0, 2, -1},
      {"20 polygons, max_in_leaf 20: split", {1, 1, 1}, 20, 20, 0, 1, 2},
      {"cell smaller than minCellVolume: leaf", {1, 1, 1}, 20, 20, 1.5, 2, -1},
      {"cube: z", {1, 1, 1}, 1, 1, 0, 1, 2},
      {"dx = dy > dz: y", {2, 2, 1}, 1, 1, 0, 1, 1},
      {"dx > dy = dz: x", {2, 1, 1}, 1, 1, 0, 1, 0},
      {"dx = dz > dy: z", {2, 1, 2}, 1, 1, 0, 1, 2},
      {"dy = dz > dx: z", {1, 2, 2}, 1, 1, 0, 1, 2},
      {"dy > dx = dz: y", {1, 2, 1}, 1, 1, 0, 1, 1},
      {"cell at the resolution of the doubles: leaf", {5e-324, 5e-324, 5e-324}, 1, 1, 0, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSG csg{CSGParameters()};
    csg.max_in_leaf = c.maxInLeaf;
    csg.minCellVolume = c.minCellVolume;
    Node* node = boxNode(csg, c.ext, c.polygons);
    node->split(csg);
    EXPECT_EQ(node->state, c.state);
    if (c.state != 1) continue;
    EXPECT_EQ(node->splitDim, c.axis);
    // A single triangle sits on the middle of the cell: the plane moves off it.
    if (c.polygons > 1) {
      EXPECT_EQ(node->splitValue, c.ext[c.axis] * 0.5);
    } else {
      EXPECT_TRUE(node->splitValue > c.ext[c.axis] * 0.5 && node->splitValue < c.ext[c.axis]);
    }
    EXPECT_TRUE(node->polygons.empty());
    EXPECT_EQ(node->child1->npolyInit + node->child2->npolyInit >= c.polygons, true);
  }
}

// The highest coordinate that still counts as near the middle (50) of a
// cell 100 wide.
const double kNearTop = 50 + 100 * 0x1p-20;

TEST(NodeSplit, SplitCoordinate) {
  struct Case {
    const char* name;
    double threshold;
    std::vector<std::vector<double>> xs;  // x of each triangle's points
    double expected;
  };
  const Case cases[] = {
      {"0.5: exact middle whatever the points", 0.5, {{10, 10, 10}, {11, 12, 10}}, 50},
      {"0.3, all at 10%: raised to 30%", 0.3, {{10, 10, 10}, {10, 10, 10}}, 30},
      {"0.3, all at 95%: lowered to 70%", 0.3, {{95, 95, 95}, {95, 95, 95}}, 70},
      // A selected coordinate is a point's: it moves halfway to the next
      // larger point coordinate, or to the cell's top face.
      {"0.3, selection within bounds, off the point at 45", 0.3, {{40, 35, 60}, {45, 38, 62}}, 52.5},
      {"partial selection, not the median, off the point at 90", 0.05, {{40, 10, 90}, {20, 60, 50}}, 95},
      {"0: a coordinate on a face gives way to the middle", 0.0, {{100, 100, 100}, {100, 100, 100}}, 50},
      {"0.5: middle on a point moves halfway up", 0.5, {{50, 10, 10}, {60, 70, 10}}, 55},
      {"0.5: middle on the top point moves halfway to the face", 0.5, {{50, 10, 10}, {20, 30, 40}}, 75},
      // Points a hair off the plane count as on it: a plane an ulp away
      // would cut facets into slivers whose cut points round off their
      // planes. Near means within 2^-20 of the cell's extent.
      {"0.5: a point an ulp above the middle moves it halfway to the face", 0.5,
       {{50, std::nextafter(50.0, 100.0), 10}, {30, 10, 10}}, 75},
      {"0.5: no room above the points near the middle, halfway down", 0.5,
       {{50, kNearTop, std::nextafter(kNearTop, 100.0)}, {30, 10, 10}}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSG csg{CSGParameters()};
    csg.max_in_leaf = 1;
    csg.split_threshold = c.threshold;
    std::vector<ConvexPolygon*> polys;
    for (const auto& t : c.xs)
      polys.push_back(makePolygon(csg, {{t[0], 0.1, 0.1}, {t[1], 0.5, 0.2}, {t[2], 0.2, 0.5}},
                                  Vec3(0, 0, 1)));
    Node* node = makeRoot(csg, polys);
    node->bbox.min = Vec3(0, 0, 0);
    node->bbox.max = Vec3(100, 1, 1);
    node->split(csg);
    ASSERT_EQ(node->state, 1);
    EXPECT_EQ(node->splitDim, 0);
    EXPECT_DOUBLE_EQ(node->splitValue, c.expected);
  }
}

TEST(NodeSplit, NoRoomBetweenNeighbouringPointCoordinatesMakesALeaf) {
  // Points crowd the middle of the cell, and the nearest ones beyond them
  // are their neighbouring doubles on both sides: no plane fits.
  CSG csg{CSGParameters()};
  csg.max_in_leaf = 1;
  double nearBottom = 50 - 100 * 0x1p-20;
  double below = std::nextafter(nearBottom, 0.0), above = std::nextafter(kNearTop, 100.0);
  ConvexPolygon* p =
      makePolygon(csg, {{nearBottom, 0.1, 0.1}, {50, 0.5, 0.2}, {kNearTop, 0.2, 0.5}}, Vec3(0, 0, 1));
  ConvexPolygon* q = makePolygon(csg, {{0, 0.1, 0.1}, {100, 0.5, 0.2}, {50, 0.2, 0.5}}, Vec3(0, 0, 1));
  ConvexPolygon* r = makePolygon(csg, {{below, 0.1, 0.1}, {above, 0.5, 0.2}, {50, 0.2, 0.5}}, Vec3(0, 0, 1));
  Node* node = makeRoot(csg, {p, q, r});
  node->split(csg);
  EXPECT_EQ(node->state, 2);
}

// Symmetric, round-coordinate scenes put the middle of many cells exactly on
// rings of vertices and on whole facets. Whatever the rule, the tree built
// over them must never choose a plane through a point of the node's pieces.
TEST(NodeSplit, NoPointOfTheNodeLiesOnTheChosenPlane) {
  struct Case {
    const char* name;
    double threshold;
    int tightBboxDepth;
    int maxInLeaf;
  };
  const Case cases[] = {
      {"middle rule, tight boxes", 0.5, 0, 4},
      {"middle rule, exact halves", 0.5, 100, 4},
      {"median rule", 0.3, 0, 4},
      {"median rule, exact halves", 0.4, 100, 6},
  };
  std::vector<Mesh> scene = {
      solx_test::box(Vec3(-0.5, -0.5, -0.5), Vec3(0.5, 0.5, 0.5)),
      solx_test::uvSphere(8, 16, 1.0),
      solx_test::cylinder(16, 0.25, -2, 2),
      solx_test::torus(1.0, 0.25, 16, 8),
      solx_test::icosphere(2, 0.75),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSGParameters params;
    params.split_threshold = c.threshold;
    params.tight_bbox_depth = c.tightBboxDepth;
    params.max_in_leaf = c.maxInLeaf;
    CSG csg(params);
    for (const Mesh& m : scene) solx_test::appendToStore(csg, m);
    csg.afterLoad();
    csg.buildRoot();
    std::vector<Node*> order{csg.root};
    std::vector<double> coords;
    size_t splits = 0, moved = 0;
    for (size_t i = 0; i < order.size(); i++) {
      Node* node = order[i];
      if (node->polygons.empty()) continue;
      double lo[3], hi[3];
      for (int k = 0; k < 3; k++) lo[k] = node->bbox.min[k], hi[k] = node->bbox.max[k];
      std::vector<std::vector<double>> before(3);
      ConvexPolygon scratch;
      for (size_t j = 0; j < node->polygons.size(); j++) {
        const ConvexPolygon& p = entryPolygon(csg, node->polygons[j], scratch);
        for (size_t t = 0; t < p.points.size(); t++)
          for (int k = 0; k < 3; k++) before[size_t(k)].push_back(p.points[t].coords[k]);
      }
      node->split(csg);
      if (node->state != 1) continue;
      splits++;
      int k = node->splitDim;
      double x = node->splitValue;
      EXPECT_TRUE(x > lo[k] && x < hi[k]) << node->name();
      if (x != lo[k] * 0.5 + hi[k] * 0.5) moved++;
      for (double v : before[size_t(k)])
        if (v == x) {
          ADD_FAILURE() << "node " << node->name() << " split at " << x << " on axis " << k
                        << " through a point of its pieces";
          return;
        }
      order.push_back(node->child1);
      order.push_back(node->child2);
    }
    EXPECT_GT(splits, 200u);
    // The scene is symmetric: without the rule many planes would go through points.
    if (c.threshold == 0.5) {
      EXPECT_GT(moved, 5u);
    }
  }
}

// The expansion around the meshes' overlap places its six planes at
// extreme coordinates of the meshes; on symmetric, round-coordinate input
// those are faces of boxes and rings of vertices. The planes move off every
// point, outwards, so no input vertex lies in one and the middle cell still
// holds the whole overlap.
TEST(ExpandForIntersection, PlacedPlanesMissEveryVertexAndEncloseTheOverlap) {
  std::vector<Mesh> scene = {
      solx_test::box(Vec3(-0.5, -0.5, -0.5), Vec3(0.5, 0.5, 0.5)),
      solx_test::uvSphereQuads(11, 22, 0.75),
      solx_test::cylinderAlong(2, 24, 0.25, Vec3(), 1.0),
      solx_test::griddedBox(Vec3(-0.25, -0.75, -0.25), Vec3(0.25, 0.75, 0.25), 4),
  };
  CSGParameters params;
  CSG csg(params);
  for (const Mesh& m : scene) solx_test::appendToStore(csg, m);
  csg.afterLoad();
  csg.buildRoot();
  Node* middle = expandForIntersection(csg);
  // The overlap of the meshes' extents, from the input.
  Box overlap;
  overlap.min = Vec3(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
  overlap.max = Vec3(HUGE_VAL, HUGE_VAL, HUGE_VAL);
  for (const Mesh& m : scene) {
    for (int k = 0; k < 3; k++) {
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (const Vec3& p : m.points) lo = std::min(lo, p[k]), hi = std::max(hi, p[k]);
      overlap.min[k] = std::max(overlap.min[k], lo);
      overlap.max[k] = std::min(overlap.max[k], hi);
    }
  }
  size_t planes = 0;
  for (Node* n = middle; n->parent; n = n->parent) {
    Node* p = n->parent;
    int k = p->splitDim;
    double x = p->splitValue;
    planes++;
    for (int32_t v = 0; v < csg.nInputVertices; v++)
      EXPECT_NE(csg.vertices[size_t(v)].coords[k], x)
          << "plane " << x << " on axis " << k << " through V" << v;
    // Below the overlap for the lower plane of an axis, above it for the upper.
    if (n == p->child2) {
      EXPECT_LT(x, overlap.min[k]) << "axis " << k;
    } else {
      EXPECT_GT(x, overlap.max[k]) << "axis " << k;
    }
  }
  EXPECT_EQ(planes, 6u);
}

TEST(NodeSplit, ChildrenBoxesTightOrExactHalves) {
  for (int tightDepth : {0, 1}) {
    CSG csg{CSGParameters()};
    csg.tight_bbox_depth = tightDepth;
    ConvexPolygon* p = makePolygon(csg, {{1, 1, 1}, {3, 1, 1}, {3, 2, 1}}, Vec3(0, 0, 1));
    Node* node = makeRoot(csg, {p});
    node->bbox.min = Vec3(0, 0, 0);
    node->bbox.max = Vec3(4, 3, 2);
    node->splitAt(csg, 0, 2);
    Node *c1 = node->child1, *c2 = node->child2;
    ASSERT_EQ(c1->polygons.size(), 1u);
    ASSERT_EQ(c2->polygons.size(), 1u);
    if (tightDepth == 0) {
      EXPECT_TRUE(c1->bbox.min == Vec3(1, 1, 1) && c1->bbox.max == Vec3(2, 1.5, 1));
      EXPECT_TRUE(c2->bbox.min == Vec3(2, 1, 1) && c2->bbox.max == Vec3(3, 2, 1));
    } else {
      EXPECT_TRUE(c1->bbox.min == Vec3(0, 0, 0) && c1->bbox.max == Vec3(2, 3, 2));
      EXPECT_TRUE(c2->bbox.min == Vec3(2, 0, 0) && c2->bbox.max == Vec3(4, 3, 2));
    }
    EXPECT_EQ(c1->depth, 1);
    EXPECT_EQ(c1->parent, node);
  }
}

TEST(NodeName, PathFromTheRoot) {
  CSG csg{CSGParameters()};
  Node* root = makeRoot(csg, {});
  root->bbox.min = Vec3(0, 0, 0);
  root->bbox.max = Vec3(1, 1, 1);
  root->splitAt(csg, 0, 0.5);
  root->child2->splitAt(csg, 1, 0.5);
  root->child2->child1->splitAt(csg, 2, 0.5);
  EXPECT_EQ(root->name(), "<>");
  EXPECT_EQ(root->child1->name(), "<1>");
  EXPECT_EQ(root->child2->child1->child2->name(), "<212>");
  EXPECT_EQ(root->child2->child1->child2->depth, 3);
}

// ---------------------------------------------------------------- mesh side

// Triangle with an explicit normal (only its sign along the axis matters).
ConvexPolygon* tri(CSG& csg, const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& n) {
  return makePolygon(csg, {a, b, c}, n);
}

TEST(MeshSide, DecisionRules) {
  CSG csg{CSGParameters()};
  const Vec3 upN(0.5, 0.5, 0.7), downN(0.5, 0.5, -0.7), sideN(1, 0, 0);
  // Tilted triangles with a single top vertex at height h (steep or flat).
  auto peak = [&](double x, double h, double run, const Vec3& n) {
    return tri(csg, {x, 0, h}, {x + run, 0, h - 1}, {x + run, 1, h - 1}, n);
  };
  ConvexPolygon* nanPoly = tri(csg, {0, 0, kNaN}, {1, 0, kNaN}, {0, 1, kNaN}, upN);
  nanPoly->bbox.min.z = nanPoly->bbox.max.z = kNaN;
  // Vertical wall and the top face of a unit cube: the wall's normal is
  // perpendicular to the axis and cannot tell the side, whatever the order.
  ConvexPolygon* wall = makePolygon(csg, {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}, Vec3(-1, 0, 0));
  ConvexPolygon* lid = makePolygon(csg, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, Vec3(0, 0, 1));
  // A top vertex whose two edges run along the axis never decides.
  ConvexPolygon* needle = tri(csg, {5, 5, 0}, {5, 5, 1}, {5, 5, 0.5}, downN);
  struct Case {
    const char* name;
    std::vector<ConvexPolygon*> polys;
    int expected;
    bool mirror;  // also check the mirrored case (no sideways normals)
  };
  const double eps = 1e-3;
  std::vector<Case> cases = {
      {"all kept pieces face up", {peak(0, 1, 1, upN), peak(3, 1.0005, 1, upN)}, 1, true},
      {"all face down or sideways",
       {peak(0, 1, 1, downN), tri(csg, {3, 0, 1}, {3, 1, 0}, {3, 0, 0}, sideN)}, 0, false},
      {"nothing kept", {nanPoly}, -1, true},
      {"higher by more than eps discards", {peak(0, 1, 1, upN), peak(3, 1.002, 1, downN)}, 0, true},
      {"higher by more than eps discards (2)", {peak(0, 1, 1, downN), peak(3, 1.002, 1, upN)}, 1, true},
      // The middle piece joins without moving best, so the third is more than
      // eps above best and discards both; had best moved, the flatter middle
      // piece would win the complex case and give 0.
      {"joining keeps best",
       {peak(0, 1, 0.1, upN), peak(3, 1.0008, 1, downN), peak(6, 1.0015, 0.1, upN)}, 1, true},
      {"flattest edge wins (up)", {peak(0, 1, -2, upN), peak(0, 1, 0.5, downN)}, 1, true},
      {"flattest edge wins (up, other order)", {peak(0, 1, 0.5, downN), peak(0, 1, -2, upN)}, 1, true},
      {"flattest edge wins (down)", {peak(0, 1, -0.5, upN), peak(0, 1, 2, downN)}, 0, true},
      {"flattest edge wins (down, other order)", {peak(0, 1, 2, downN), peak(0, 1, -0.5, upN)}, 0, true},
      {"a wall beside the lid says nothing (wall first)", {wall, lid}, 1, false},
      {"a wall beside the lid says nothing (lid first)", {lid, wall}, 1, false},
      {"walls alone count as facing down", {wall}, 0, false},
      {"vertical needle never decides", {needle, peak(3, 1, 1, upN)}, 1, true},
      {"vertical needle never decides (2)", {peak(3, 1, 1, upN), needle}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorPreferredSize<ConvexPolygon*, 16> list;
    for (ConvexPolygon* p : c.polys) list.push_back(p);
    EXPECT_EQ(getMeshSideMax(list, 0, int(list.size()), 2, eps, 0), c.expected);
    if (!c.mirror) continue;
    // Mirrored along z, the same pieces seen from above decide for the
    // region below, with up and down exchanged.
    std::vector<ConvexPolygon> mirrored;
    for (ConvexPolygon* p : c.polys) {
      ConvexPolygon m = *p;
      for (size_t i = 0; i < m.points.size(); i++) m.points[i].coords.z = -m.points[i].coords.z;
      m.normal.z = -m.normal.z;
      m.computeBBox();
      if (std::isnan(p->bbox.max.z)) m.bbox.min.z = m.bbox.max.z = kNaN;
      mirrored.push_back(m);
    }
    VectorPreferredSize<ConvexPolygon*, 16> mlist;
    for (ConvexPolygon& m : mirrored) mlist.push_back(&m);
    EXPECT_EQ(getMeshSideMin(mlist, 0, int(mlist.size()), 2, eps, 0), c.expected < 0 ? -1 : 1 - c.expected);
  }
}

// When no side can be read, the split registers the error and takes the
// child above the pieces as inside, the child below as outside.
TEST(MeshSide, UndecidableSideFallsBack) {
  for (bool below : {true, false}) {
    CSG csg{CSGParameters()};
    csg.nmesh = 2;
    ConvexPolygon* a = makePolygon(csg, {{0, 0, 0}, {1, 0, 2}, {0, 1, 2}}, Vec3(0, 0, 1), 0);
    ConvexPolygon* b = makePolygon(csg, {{0, 0, kNaN}, {1, 0, kNaN}, {0, 1, kNaN}}, Vec3(0, 0, 1), 1);
    if (!below) b->bbox.min.z = b->bbox.max.z = kNaN;  // reaches the upper child
    Node* node = makeRoot(csg, {a, b});
    node->splitAt(csg, 2, 1);
    if (below) {
      EXPECT_EQ(csg.errors.count("cannot determine side with getMeshSideMax"), 1);
      EXPECT_EQ(node->child2->meshpos.toString(2), "[.1]");
      EXPECT_EQ(node->child1->meshpos.toString(2), "[..]");
    } else {
      EXPECT_EQ(csg.errors.count("cannot determine side with getMeshSideMin"), 1);
      EXPECT_EQ(node->child1->meshpos.toString(2), "[.0]");
      EXPECT_EQ(node->child2->meshpos.toString(2), "[..]");
    }
  }
}

// ---------------------------------------------------------------- mesh side oracle

// Ray parity over the triangles of every facet (fan split); -1 when the ray
// passes too close to an edge or vertex to trust.
int rayParity(const Mesh& m, const Vec3& p, const Vec3& dir) {
  int hits = 0;
  for (const auto& f : m.facets) {
    for (size_t i = 1; i + 1 < f.size(); i++) {
      const Vec3& a = m.points[size_t(f[0])];
      Vec3 e1 = m.points[size_t(f[i])] - a, e2 = m.points[size_t(f[i + 1])] - a;
      Vec3 h = cross(dir, e2);
      double det = dot(e1, h);
      if (std::fabs(det) < 1e-14) continue;
      Vec3 s = p - a;
      double u = dot(s, h) / det;
      Vec3 q = cross(s, e1);
      double v = dot(dir, q) / det;
      double t = dot(e2, q) / det;
      const double tol = 1e-9;
      if (u < -tol || v < -tol || u + v > 1 + tol || t < -tol) continue;
      if (u < tol || v < tol || u + v > 1 - tol || t < tol) return -1;
      hits++;
    }
  }
  return hits & 1;
}

int insideMesh(const Mesh& m, const Vec3& p, Random& rnd) {
  for (int attempt = 0; attempt < 10; attempt++) {
    int r = rayParity(m, p, rnd.onSphere());
    if (r >= 0) return r;
  }
  return -1;
}

struct OracleCase {
  const char* name;
  uint32_t seed;
  double splitThreshold;
  int tightBboxDepth;
  int maxInLeaf;
  bool expand;
};

// Splits the tree over a rotated torus and a rotated bumpy sphere to a few
// thousand cells; wherever a mesh became known, its state must agree with
// ray parity at the centre of the cell's region (the half-spaces of the
// path, which the mesh's surface does not enter).
TEST(MeshSide, KnownStatesAgreeWithRayParity) {
  const OracleCase cases[] = {
      {"middle splits, tight boxes", 1, 0.5, 0, 4, false},
      {"partial selection", 2, 0.3, 0, 4, false},
      {"exact halves", 3, 0.5, 100, 4, false},
      {"mixed boxes, selection", 4, 0.4, 3, 6, false},
      {"after expansion", 5, 0.5, 0, 4, true},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Mesh> meshes = {
        solx_test::rotate(solx_test::torus(1.0, 0.4, 24, 12), c.seed),
        solx_test::translate(solx_test::rotate(solx_test::bumpySphere(3, 0.9, Vec3(), 0.3, 3.0, 0.7),
                                               c.seed + 100),
                             Vec3(0.7, 0.3, 0.2))};
    CSGParameters params;
    params.split_threshold = c.splitThreshold;
    params.tight_bbox_depth = c.tightBboxDepth;
    params.max_in_leaf = c.maxInLeaf;
    CSG csg(params);
    for (const Mesh& m : meshes) solx_test::appendToStore(csg, m);
    csg.afterLoad();
    csg.buildRoot();
    if (c.expand) expandForIntersection(csg);

    std::unordered_map<const Node*, Box> region{{csg.root, csg.root->bbox}};
    std::vector<Node*> order{csg.root};
    for (size_t i = 0; i < order.size() && order.size() < (c.expand ? 8000u : 4000u); i++) {
      Node* node = order[i];
      if (node->state == 0 && !node->polygons.empty()) node->split(csg);
      if (node->state != 1) continue;
      for (Node* child : {node->child1, node->child2}) {
        Box r = region[node];
        (child == node->child1 ? r.max : r.min)[node->splitDim] = node->splitValue;
        region[child] = r;
        order.push_back(child);
      }
    }
    EXPECT_GT(order.size(), 2000u);

    Random rnd(c.seed);
    int checked[2] = {0, 0}, mismatches = 0, unsure = 0;
    for (Node* node : order) {
      const Box& r = region[node];
      makePolygons(csg, *node);
      for (size_t i = 0; i < node->polygons.size(); i++) {
        const Box& pb = node->polygons[i]->bbox;
        for (int k = 0; k < 3; k++)
          // Interpolated cut points may pass a face of the cell by an ulp.
          ASSERT_TRUE(pb.min[k] >= r.min[k] - 1e-14 && pb.max[k] <= r.max[k] + 1e-14)
              << "piece outside its cell " << node->name() << " axis " << k << " " << pb.min[k] - r.min[k]
              << " " << r.max[k] - pb.max[k];
      }
      Vec3 centre = (r.min + r.max) * 0.5;
      for (int m = 0; m < 2; m++) {
        if (!node->meshpos.isKnown(m)) continue;
        int truth = insideMesh(meshes[size_t(m)], centre, rnd);
        if (truth < 0) {
          unsure++;
          continue;
        }
        checked[truth]++;
        if (truth != int(node->meshpos.isInside(m))) {
          mismatches++;
          ADD_FAILURE() << "node " << node->name() << " mesh " << m << " says "
                        << node->meshpos.isInside(m) << ", ray parity " << truth;
          if (mismatches > 5) return;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(checked[0], 300);
    EXPECT_GT(checked[1], 100);
    EXPECT_LT(unsure, 5);
    EXPECT_EQ(csg.errors.empty(), true);
  }
}

// ---------------------------------------------------------------- cropping and expansion

TEST(Crop, PolygonsAgainstTheBox) {
  Box box;
  box.min = Vec3(0, 0, 0);
  box.max = Vec3(1, 1, 1);
  CSG csg{CSGParameters()};
  const Vec3 up(0, 0, 1);
  std::vector<Vec3> inside = {{0.2, 0.2, 0.5}, {0.8, 0.2, 0.5}, {0.5, 0.8, 0.5}};
  std::vector<Vec3> touching = {{1, 0.2, 0.5}, {2, 0.2, 0.5}, {2, 0.8, 0.5}};
  std::vector<Vec3> touchingMin = {{-1, 0.2, 0.5}, {0, 0.2, 0.5}, {-1, 0.8, 0.5}};
  std::vector<Vec3> straddling = {{0.5, 0.1, 0.5}, {1.5, 0.3, 0.5}, {0.6, 0.9, 0.5}};
  std::vector<Vec3> covering = {{-1, -1, 0.5}, {2, -1, 0.5}, {2, 2, 0.5}, {-1, 2, 0.5}};
  Node* node = makeRoot(csg, {makePolygon(csg, inside, up), makePolygon(csg, touching, up),
                              makePolygon(csg, touchingMin, up), makePolygon(csg, straddling, up),
                              makePolygon(csg, covering, up)});
  EXPECT_EQ(node->cropPolygons(0, 5, box, csg), 2);
  ASSERT_NE(node->polygons[0], nullptr);
  EXPECT_EQ(node->polygons[1], nullptr);
  EXPECT_EQ(node->polygons[2], nullptr);
  const ConvexPolygon& in = *node->polygons[0];
  ASSERT_EQ(in.points.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(in.points[i].coords == inside[i]);
    EXPECT_EQ(in.points[i].vertexNo, int(100 + i));
  }
  // Clipped pieces: area of an independent clip, inside the box, made points
  // with vertexNo -1, edges along the box faces with borderFacet -1.
  for (int idx : {3, 4}) {
    const std::vector<Vec3>& orig = idx == 3 ? straddling : covering;
    std::vector<Vec3> want = orig;
    for (int k = 0; k < 3; k++) want = clipHalf(clipHalf(want, k, 0, true), k, 1, false);
    const ConvexPolygon& p = *node->polygons[size_t(idx)];
    EXPECT_NEAR(area(pointsOf(p)), area(want), 1e-14);
    size_t m = p.points.size();
    for (size_t i = 0; i < m; i++) {
      const PolygonPoint& q = p.points[i];
      const PolygonPoint& prev = p.points[(i + m - 1) % m];
      for (int k = 0; k < 3; k++) EXPECT_TRUE(q.coords[k] >= 0 && q.coords[k] <= 1);
      bool onFace = q.coords.x == 1 || q.coords.x == 0 || q.coords.y == 0 || q.coords.y == 1;
      if (q.vertexNo < 0) {
        EXPECT_TRUE(onFace);
      }
      if (q.borderFacet == -1) {
        bool sameFace = (q.coords.x == 1 && prev.coords.x == 1) || (q.coords.x == 0 && prev.coords.x == 0) ||
                        (q.coords.y == 1 && prev.coords.y == 1) || (q.coords.y == 0 && prev.coords.y == 0);
        EXPECT_TRUE(sameFace) << "point " << i;
      }
    }
    EXPECT_TRUE(p.bbox.max.x <= 1 && p.bbox.min.x >= 0);
  }
  EXPECT_EQ(node->polygons[4]->points.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(node->polygons[4]->points[i].borderFacet, -1);
  for (size_t i = 0; i < node->polygons.size(); i++)
    if (node->polygons[i]) deletePolygon(csg.polygonPool, node->polygons[i]);
  node->polygons.clear();
}

TEST(Crop, RootKeepsSurvivorsInOrderAndReportsLostMeshes) {
  for (bool loseOne : {false, true}) {
    CSG csg{CSGParameters()};
    solx_test::appendToStore(csg, solx_test::icosphere(1, 1.0));
    solx_test::appendToStore(csg, solx_test::icosphere(1, 1.0, Vec3(loseOne ? 5 : 0.5, 0, 0)));
    csg.afterLoad();
    csg.buildRoot();
    Box box;
    box.min = Vec3(-0.3, -2, -2);
    box.max = Vec3(2, 2, 2);
    cropRoot(csg, box);
    Node* root = csg.root;
    EXPECT_TRUE(root->bbox.min == box.min && root->bbox.max == box.max);
    EXPECT_EQ(csg.errors.count("after cropping to bbox, some meshes are lost"), loseOne ? 1 : 0);
    EXPECT_EQ(root->meshpos.toString(2), "[..]");
    int lastFacet = -1, lastMesh = 0;
    for (size_t i = 0; i < root->polygons.size(); i++) {
      const ConvexPolygon* p = root->polygons[i];
      ASSERT_NE(p, nullptr);
      EXPECT_GT(p->facetNo, lastFacet);
      EXPECT_GE(p->meshno, lastMesh);
      lastFacet = p->facetNo;
      lastMesh = p->meshno;
      EXPECT_GT(p->bbox.max.x, -0.3);
    }
    EXPECT_LT(root->polygons.size(), csg.facets.size());
    EXPECT_EQ(lastMesh, loseOne ? 0 : 1);
  }
}

TEST(Expand, SplitsAroundTheOverlapOfTheExtents) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(10, 10, 10)));
  solx_test::appendToStore(csg, solx_test::box(Vec3(4, 1, 2), Vec3(20, 9, 8)));
  csg.afterLoad();
  csg.buildRoot();
  Node* middle = expandForIntersection(csg);
  Node* root = csg.root;
  // The overlap is [4, 10] x [1, 9] x [2, 8]; each plane moves off the
  // faces there, outwards, halfway to the next point coordinate: x 4 -> 2
  // (next below: 0), 10 -> 15 (next above: 20), y 1 -> 0.5, 9 -> 9.5, z
  // 2 -> 1, 8 -> 9.
  EXPECT_EQ(root->splitDim, 0);
  EXPECT_EQ(root->splitValue, 2);
  EXPECT_EQ(root->child2->splitDim, 0);
  EXPECT_EQ(root->child2->splitValue, 15);
  Node* xMiddle = root->child2->child1;
  EXPECT_EQ(xMiddle->bbox.min.x, 2);
  EXPECT_EQ(xMiddle->bbox.max.x, 15);
  EXPECT_EQ(xMiddle->splitDim, 1);
  EXPECT_EQ(xMiddle->splitValue, 0.5);
  EXPECT_EQ(xMiddle->child2->splitValue, 9.5);
  EXPECT_EQ(xMiddle->child2->child1->splitValue, 1);
  EXPECT_EQ(xMiddle->child2->child1->child2->splitValue, 9);
  EXPECT_EQ(middle, xMiddle->child2->child1->child2->child1);
  EXPECT_EQ(middle->state, 0);
  EXPECT_TRUE(root->polygons.empty());

  // The expansion emptied the root: a crop afterwards finds nothing to clip.
  Box box;
  box.min = Vec3(-1, -1, -1);
  box.max = Vec3(30, 30, 30);
  cropRoot(csg, box);
  EXPECT_EQ(csg.errors.count("after cropping to bbox, some meshes are lost"), 1);
  EXPECT_TRUE(root->bbox.max == box.max);
}

TEST(Expand, DisjointExtentsStillSplitTwice) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  solx_test::appendToStore(csg, solx_test::box(Vec3(3, 0, 0), Vec3(4, 1, 1)));
  csg.afterLoad();
  csg.buildRoot();
  expandForIntersection(csg);
  Node* root = csg.root;
  // The overlap's low end (3, the second box's face) moves off the face,
  // down to 2; its high end (1) lies below the upper cell and stays.
  EXPECT_EQ(root->splitValue, 2);
  EXPECT_EQ(root->child2->splitValue, 1);
  EXPECT_TRUE(root->child2->child1->polygons.empty());
  EXPECT_EQ(root->child2->child1->state, 1);
}

// Meshes with the same extent on x and y, the first taller on z: the
// expansion's planes on x and y touch them only at vertices, those on z cut
// the tips of the first one's eight facets off, so every cell down to the
// middle one holds every polygon and the last two splits crossed a third of
// them. Those splits were placed, not chosen: they must not make the middle
// cell look stalled, or it stays one leaf with every piece (a visual hull,
// whose cones all cross the overlap box, was searched whole at quadratic
// cost).
TEST(Expand, PlacedSplitsDoNotStallTheMiddleCell) {
  CSGParameters params;
  params.max_in_leaf = 1;
  CSG csg{params};
  solx_test::appendToStore(csg, solx_test::bipyramid(4, 5, Vec3(5, 5, 5), 0, 10));
  solx_test::appendToStore(csg, solx_test::bipyramid(8, 5, Vec3(5, 5, 5), 1, 9));
  csg.afterLoad();
  csg.buildRoot();
  Node* middle = expandForIntersection(csg);
  ASSERT_EQ(middle->polygons.size(), size_t(8 + 16));
  ASSERT_EQ(middle->parent->npolyInit, 24);
  ASSERT_EQ(middle->parent->parent->npolyInit, 24);
  ASSERT_EQ(middle->parent->child2->npolyInit, 4);
  ASSERT_EQ(middle->parent->parent->child1->npolyInit, 4);
  EXPECT_TRUE(splitsStalled(*middle, 0)) << "the rule would stop here if placed splits counted";
  EXPECT_FALSE(splitsStalled(*middle, csg.forcedSplitDepth));
  middle->split(csg);
  EXPECT_NE(middle->child1, nullptr) << "the middle cell was made a leaf";
}

// ---------------------------------------------------------------- split progress

struct TreeShape {
  size_t largestLeaf = 0;  // of the leaves where two or more meshes meet
  size_t nodes = 0;
  int depth = 0;
};

// Splits every cell where two or more meshes have pieces, as the exploration
// does before it searches the leaves, and measures the tree. A cell of one
// mesh only is not split (its search is linear).
TreeShape splitEverything(CSG& csg) {
  csg.afterLoad();
  csg.buildRoot();
  TreeShape shape;
  std::vector<Node*> stack{csg.root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    shape.nodes++;
    shape.depth = std::max(shape.depth, int(n->depth));
    if (n->meshpos.nKnown() < csg.nmesh - 1) n->split(csg);
    if (n->state == Node::Split) {
      stack.push_back(n->child1);
      stack.push_back(n->child2);
    } else if (n->meshpos.nKnown() < csg.nmesh - 1) {
      shape.largestLeaf = std::max(shape.largestLeaf, size_t(n->polygons.size()));
    }
  }
  return shape;
}

// A long thin tetrahedron from inside the spheres to far away.
Mesh needle(const Vec3& far) {
  return solx_test::convexHull({{0, 0, 0}, {0.02, 0, 0}, {0, 0.02, 0}, far});
}

// Three points on a line as two facets of no area (a broken chained result
// holds such facets, their normals not numbers).
Mesh zeroAreaFin(const Vec3& far) {
  Mesh m;
  m.points = {{0, 0, 0}, far * 0.5, far};
  m.facets = {{0, 1, 2}, {0, 2, 1}};
  return m;
}

// Facets reaching far out of a crowd of small ones cross every cell around
// it: each split cuts the reaching facets and leaves all the small ones on
// one side, so the cell keeps its polygon count. Those splits trimmed empty
// space, not a region the polygons share: the small facets must still be
// separated into small leaves (they were searched as one leaf of thousands
// of pieces, at quadratic and cubic cost). Crowds that no split separates
// still stop.
TEST(SplitProgress, FacetsReachingFarOutDoNotStopTheSplits) {
  const Mesh a = solx_test::uvSphereWithTriangles(2000, 1.0, Vec3(0, 0, 0));
  const Mesh b = solx_test::uvSphereWithTriangles(2000, 1.0, Vec3(0.5, 0.3, 0.2));
  const Vec3 far(40, 30, 20);
  struct Case {
    const char* name;
    std::vector<Mesh> meshes;
    size_t maxLeaf;  // largest leaf allowed
    size_t minLeaf;  // largest leaf required (a crowd stays one leaf)
  };
  std::vector<Mesh> cubes;
  for (int i = 0; i < 24; i++)
    cubes.push_back(solx_test::box(Vec3(1, 1, 1) * (i * 1e-4), Vec3(1, 1, 1) * (1 + i * 1e-4)));
  const Case cases[] = {
      {"two spheres and a needle", {a, b, needle(far)}, 200, 0},
      {"two spheres and facets of no area", {a, b, zeroAreaFin(far)}, 200, 0},
      {"two spheres, needles both ways", {a, b, needle(far), needle(far * -1)}, 200, 0},
      {"24 cubes 1e-4 apart", cubes, 24 * 6, 24 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSG csg{CSGParameters()};
    for (const Mesh& m : c.meshes) solx_test::appendToStore(csg, m);
    const TreeShape shape = splitEverything(csg);
    EXPECT_LE(shape.largestLeaf, c.maxLeaf) << shape.nodes << " nodes, depth " << shape.depth;
    EXPECT_GE(shape.largestLeaf, c.minLeaf) << shape.nodes << " nodes, depth " << shape.depth;
  }
}

// ---------------------------------------------------------------- diagnostics

std::string captureStats(const CSG& csg) {
  ::testing::internal::CaptureStdout();
  printTreeStats(csg);
  return ::testing::internal::GetCapturedStdout();
}

TEST(TreeStats, SingleLeafRoot) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 2, 3)));
  csg.afterLoad();
  csg.buildRoot();
  csg.root->state = Node::Leaf;
  EXPECT_EQ(captureStats(csg),
            "KDTree stats: 1 nodes, 1 leaves, 0 ignored nodes \n"
            "  Mesh histogram: [0:0 1:1 ]\n"
            "  Mesh histogram for leaves: [0:0 1:1 ]\n"
            "Statistics per depth:\n"
            "   depth  0:     1 nodes,     1 explored (    0.0 Mcy),     0 split (    0.0 Mcy)\n"
            "Polygon stats: 6 polygons (avg 6.00 / leaf), 0 snippets, avg 4.00/max 4 vertices\n");

  std::string path = tempPath("leaf.off");
  saveTreeOFF(csg, path.c_str());
  std::string want = "OFF\n8 6 0\n";
  for (int c = 0; c < 8; c++)
    want += std::to_string(c & 1 ? 1 : 0) + " " + std::to_string(c & 2 ? 2 : 0) + " " +
            std::to_string(c & 4 ? 3 : 0) + "\n";
  const int faces[6][4] = {{2, 3, 1, 0}, {1, 5, 4, 0}, {4, 6, 2, 0}, {2, 6, 7, 3}, {7, 6, 4, 5}, {7, 5, 1, 3}};
  for (const auto& f : faces)
    want += "4 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + " " +
            std::to_string(f[3]) + " 0.999 0.5 1\n";
  EXPECT_EQ(readFile(path), want);
  std::remove(path.c_str());
}

TEST(TreeStats, ReleasedChildrenAreReportedMissing) {
  CSG csg{CSGParameters()};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  solx_test::appendToStore(csg, solx_test::box(Vec3(0.5, 0.5, 0.5), Vec3(2, 2, 2)));
  csg.afterLoad();
  csg.buildRoot();
  Node* root = csg.root;
  EXPECT_NE(captureStats(csg).find("  Mesh histogram: [0:0 1:0 2:1 ]\n"), std::string::npos);
  root->splitAt(csg, 0, 0.75);
  for (Node* child : {root->child1, root->child2}) {
    for (size_t i = 0; i < child->polygons.size(); i++) deletePolygon(csg.polygonPool, child->polygons[i]);
    child->polygons.clear();
    deleteNode(csg.nodePool, child);
  }
  root->child1 = root->child2 = nullptr;
  std::string out = captureStats(csg);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "KDTree stats: 3 nodes, 0 leaves, 0 ignored nodes INCOMPLETE\n");
  EXPECT_NE(out.find("   depth  0:     1 nodes,     0 explored (    0.0 Mcy),     1 split (    0.0 Mcy)\n"),
            std::string::npos);

  std::string path = tempPath("log");
  logTree(csg, path.c_str(), 1);
  EXPECT_EQ(readFile(path), "<> 1 0 0 0 0 12\nMISSING_NODE\nMISSING_NODE\nfreq 0 MHz\n");
  logTree(csg, path.c_str(), 2);
  EXPECT_EQ(readFile(path), "<> 12 [..] 1\nMISSING_NODE\nMISSING_NODE\n");
  // The box dump writes the split root as a box without children.
  saveTreeOFF(csg, path.c_str());
  EXPECT_EQ(readFile(path).substr(0, 10), "OFF\n8 6 0\n");
  std::remove(path.c_str());
}

TEST(TreeStats, NodeDumpOfATriangleAndAQuadrilateral) {
  CSG csg{CSGParameters()};
  ConvexPolygon* t = makePolygon(csg, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Vec3(0, 0, 1), 0);
  ConvexPolygon* q = makePolygon(csg, {{0, 0, 1}, {2, 0, 1}, {2, 2, 1.5}, {0, 2, 1}}, Vec3(0, 0, 1), 1);
  Node* node = makeRoot(csg, {t, q});
  auto colour = [](int m) {
    char buf[100];
    snprintf(buf, sizeof buf, "%g %g %g 1\n", double(meshColors[m][0]) * 0.9999, double(meshColors[m][1]),
             double(meshColors[m][2]));
    return std::string(buf);
  };
  std::string path = tempPath("node.off");
  saveNodeOFF(csg, node, path.c_str(), -1);
  EXPECT_EQ(readFile(path), "OFF\n 7 2 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n2 0 1\n2 2 1.5\n0 2 1\n3 0 1 2 " +
                                colour(0) + "4 3 4 5 6 " + colour(1));
  saveNodeOFF(csg, node, path.c_str(), 1);
  EXPECT_EQ(readFile(path), "OFF\n 4 1 0\n0 0 1\n2 0 1\n2 2 1.5\n0 2 1\n4 0 1 2 3 " + colour(1));
  std::remove(path.c_str());
}

TEST(TreeStats, UnwritableFileFailsWithoutLeavingAFile) {
  CSG csg{CSGParameters()};
  Node* node = makeRoot(csg, {});
  std::string dir = tempPath("no_such_dir");
  std::string path = dir + "/x.off";
  EXPECT_THROW(saveTreeOFF(csg, path.c_str()), Failure);
  EXPECT_THROW(logTree(csg, path.c_str(), 1), Failure);
  EXPECT_THROW(saveNodeOFF(csg, node, path.c_str(), -1), Failure);
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(TreeTeardown, AllocationPolicies) {
  for (int policy : {0, 2, 3}) {
    SCOPED_TRACE(policy);
    CSG csg{CSGParameters()};
    csg.alloc_policy = policy;
    solx_test::appendToStore(csg, solx_test::icosphere(2, 1.0));
    csg.afterLoad();
    csg.buildRoot();
    csg.max_in_leaf = 8;
    std::vector<Node*> order{csg.root};
    for (size_t i = 0; i < order.size(); i++) {
      order[i]->split(csg);
      if (order[i]->state == 1) {
        order.push_back(order[i]->child1);
        order.push_back(order[i]->child2);
      }
    }
    // With policy 2 the leaves still hold their polygons, as after a run
    // stopped by a failure: teardown gives them back instead of aborting.
    if (policy != 2)
      for (Node* n : order) {
        for (size_t i = 0; i < n->polygons.size(); i++) deletePolygon(csg.polygonPool, n->polygons[i]);
        n->polygons.clear();
      }
    csg.verbosity = 7;
    ::testing::internal::CaptureStdout();
    csg.destroyTree();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, policy < 3 ? "deleted " + std::to_string(order.size()) + " tree nodes\n" : "");
    EXPECT_EQ(csg.root, nullptr);
    EXPECT_EQ(csg.nodePool.blockCount(), 0u);
  }
}

}  // namespace
