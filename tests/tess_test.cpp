// Output tessellation: convexity of loops, merging GLU's fans and strips,
// triangle mode, rewriting facets with holes, and the "-shrink" writer.
//
// Facets are built by hand in a tilted plane; every check works in the
// test's own 2-D frame of that plane (shoelace areas, turn signs), never
// through the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "facets/PolygonTesselator.h"
#include "output/output.h"
#include "output/shrink_writer.h"
#include "tests/support/run.h"

using namespace solx;

namespace {

// An orthonormal frame (e1, e2, n) of a tilted plane through `origin`.
struct Frame {
  // a = (1, 2, 2) and b = (2, -1, 0) are orthogonal (2 - 2 + 0 = 0), so n, e1 and e2 = n x e1 form
  // a right-handed orthonormal frame in which counter-clockwise in (u, v) is counter-clockwise
  // about n.
  Vec3 origin{0.3, -1.7, 2.1};
  Vec3 e1, e2, n;
  Frame() {
    Vec3 a(1, 2, 2);  // |a| = 3
    n = Vec3(a.x / 3, a.y / 3, a.z / 3);
    Vec3 b(2, -1, 0);
    double lb = std::sqrt(5.0);
    e1 = Vec3(b.x / lb, b.y / lb, b.z / lb);
    e2 = cross(n, e1);
  }
  // u and v invert at() because e1 and e2 are orthonormal: u(at(u, v)) gives u back up to
  // rounding.
  Vec3 at(double u, double v) const { return origin + e1 * u + e2 * v; }
  double u(const Vec3& p) const { return dot(p - origin, e1); }
  double v(const Vec3& p) const { return dot(p - origin, e2); }
};

using Loop2 = std::vector<std::pair<double, double>>;

// Builds a CSG by hand: each vertex is added as Kept, and each facet gets its output loops already
// filled in for the tessellation code to work on.
struct Store {
  CSG csg{CSGParameters{}};
  Frame frame;
  int vertex(double u, double v) {
    Vertex vx;
    vx.coords = frame.at(u, v);
    vx.state = Vertex::Kept;
    csg.vertices.push_back(vx);
    return int(csg.vertices.size()) - 1;
  }
  // One facet in the frame's plane with the given output loops.
  Facet& facet(const std::vector<std::vector<int>>& loops, int nSame) {
    // Output loops are stored flat: outputVertexNos concatenates them and loops holds each loop's
    // end offset, so {a, b, c} followed by {d, e, f, g} gives loops {3, 7}; the first nSame loops
    // are same loops and the rest are diff loops.
    Facet f;
    f.n = frame.n;
    // d = n . origin puts the plane through the frame's origin, so every vertex made by vertex()
    // lies in it.
    f.d = dot(frame.n, frame.origin);
    for (const auto& loop : loops) {
      for (int vno : loop) f.editResult().outputVertexNos.push_back(vno);
      f.editResult().loops.push_back(int32_t(f.editResult().outputVertexNos.size()));
    }
    f.editResult().n_same = nSame;
    csg.facets.push_back(f);
    return csg.facets.back();
  }
  std::vector<int> loop(const Loop2& pts) {
    std::vector<int> r;
    for (auto& p : pts) r.push_back(vertex(p.first, p.second));
    return r;
  }
};

// Splits the flat layout back into loops: loop k runs from the previous end offset p up to
// loops[k].
std::vector<std::vector<int>> loopsOf(const Facet& f) {
  std::vector<std::vector<int>> r;
  int p = 0;
  for (size_t k = 0; k < f.result().loops.size(); k++) {
    r.emplace_back();
    for (int j = p; j < f.result().loops[k]; j++) r.back().push_back(f.result().outputVertexNos[j]);
    p = f.result().loops[k];
  }
  return r;
}

// Shoelace area in the frame, positive for counter-clockwise about n.
double signedArea(const Store& s, const std::vector<int>& loop) {
  double a = 0;
  for (size_t i = 0; i < loop.size(); i++) {
    const Vec3& p = s.csg.vertices[loop[i]].coords;
    const Vec3& q = s.csg.vertices[loop[(i + 1) % loop.size()]].coords;
    // For the unit square (0,0), (1,0), (1,1), (0,1) the terms are 0, 1, 1 and 0, so the area is 2
    // / 2 = 1.
    a += s.frame.u(p) * s.frame.v(q) - s.frame.u(q) * s.frame.v(p);
  }
  return a / 2;
}

// Convex and counter-clockwise about n (sign +1) or -n (sign -1): no turn
// to the wrong side (collinear corners allowed) and a positive area.
bool convexCCW(const Store& s, const std::vector<int>& loop, int sign) {
  size_t m = loop.size();
  // Fewer than three points, or a zero area or one of the wrong sign, fails first, so a loop whose
  // points all lie on one line is not convex here.
  if (m < 3 || sign * signedArea(s, loop) <= 0) return false;
  for (size_t i = 0; i < m; i++) {
    const Vec3& a = s.csg.vertices[loop[i]].coords;
    const Vec3& b = s.csg.vertices[loop[(i + 1) % m]].coords;
    const Vec3& c = s.csg.vertices[loop[(i + 2) % m]].coords;
    double du1 = s.frame.u(b) - s.frame.u(a), dv1 = s.frame.v(b) - s.frame.v(a);
    double du2 = s.frame.u(c) - s.frame.u(b), dv2 = s.frame.v(c) - s.frame.v(b);
    // The turn at b is the 2-D cross product of the edges a->b and b->c; a slightly negative value
    // within 1e-12 still counts as a straight corner.
    if (sign * (du1 * dv2 - dv1 * du2) < -1e-12) return false;
  }
  return true;
}

// Directed edges of the output minus those of the input: what is left must
// be interior edges, each present once in both directions.
void expectEdgesPaired(const std::vector<std::vector<int>>& in,
                       const std::vector<std::vector<int>>& out) {
  // Output edges count +1 and input edges -1, so kept boundary edges cancel to 0; a negative count
  // means an input edge went missing, and each new interior edge must appear once each way. Every
  // pair is checked from both ends.
  std::map<std::pair<int, int>, int> count;
  for (const auto& l : out)
    for (size_t i = 0; i < l.size(); i++) count[{l[i], l[(i + 1) % l.size()]}]++;
  for (const auto& l : in)
    for (size_t i = 0; i < l.size(); i++) count[{l[i], l[(i + 1) % l.size()]}]--;
  for (const auto& [e, c] : count) {
    EXPECT_GE(c, 0) << "boundary edge " << e.first << "->" << e.second << " lost";
    auto it = count.find({e.second, e.first});
    int back = it == count.end() ? 0 : it->second;
    EXPECT_EQ(c, back) << "edge " << e.first << "->" << e.second << " unpaired";
  }
}

// ---------------------------------------------------------------- is_convex

TEST(IsConvex, TableOfLoops) {
  struct Case {
    const char* name;
    Loop2 pts;
    bool convex;
  };
  const std::vector<Case> cases = {
      {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
      {"square clockwise", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, true},
      {"collinear corners", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {0, 2}}, true},
      {"triangle", {{0, 0}, {3, 0}, {0, 1}}, true},
      {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, false},
      {"reflex with collinear", {{0, 0}, {1, 0}, {2, 0}, {1, 0.5}, {2, 2}}, false},
      {"two points", {{0, 0}, {1, 0}}, true},
      {"one point", {{0, 0}}, true},
  };
  for (const Case& c : cases) {
    Store s;
    // A reflex loop first: the loop under test starts at offset 6.
    std::vector<int> first = s.loop({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
    // nSame 2 makes both loops same loops; loops[0] = 6 and loops[1] are the start and end of the
    // loop under test in outputVertexNos.
    Facet& f = s.facet({first, s.loop(c.pts)}, 2);
    EXPECT_EQ(is_convex(s.csg, f, f.result().loops[0], f.result().loops[1], s.frame.n), c.convex)
        << c.name;
    // The answer must not depend on the normal passed: even the clockwise square is convex both
    // ways.
    EXPECT_EQ(is_convex(s.csg, f, f.result().loops[0], f.result().loops[1], -s.frame.n), c.convex)
        << c.name << " about -n";
  }
  Store s;
  Facet& f = s.facet({}, 0);
  // An empty range, start = end = 0, counts as convex.
  EXPECT_TRUE(is_convex(s.csg, f, 0, 0, s.frame.n)) << "empty loop";
}

TEST(IsConvex, NeedTesselateFlags) {
  struct Case {
    const char* name;
    std::vector<Loop2> loops;
    int nSame;
    bool same, diff;
  };
  const Loop2 square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Loop2 squareCW = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const Loop2 ell = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  // Several loops on one side need tessellating even when each is convex, while one convex loop
  // per side does not.
  const std::vector<Case> cases = {
      {"one convex same", {square}, 1, false, false},
      {"one convex diff", {squareCW}, 0, false, false},
      {"convex same + convex diff", {square, squareCW}, 1, false, false},
      {"non-convex same", {ell}, 1, true, false},
      {"non-convex diff", {square, ell}, 1, false, true},
      {"two same loops", {square, square}, 2, true, false},
      {"two diff loops", {square, square}, 0, false, true},
  };
  for (const Case& c : cases) {
    Store s;
    std::vector<std::vector<int>> loops;
    for (const Loop2& l : c.loops) loops.push_back(s.loop(l));
    Facet& f = s.facet(loops, c.nSame);
    // The flags start at the opposite of the expected values, so a case passes only if
    // needTesselate itself sets each flag.
    bool same = !c.same, diff = !c.diff;
    needTesselate(s.csg, f, same, diff);
    EXPECT_EQ(same, c.same) << c.name;
    EXPECT_EQ(diff, c.diff) << c.name;
  }
}

// ------------------------------------------------------ merging GLU output

// Feeds one primitive to a tessellator as GLU would.
std::vector<std::vector<int>> feed(const Store& s, bool triangles, int type,
                                   const std::vector<int>& vnos) {
  // type is a GL primitive: 4 for triangles, 5 for a triangle strip, 6 for a triangle fan. The
  // tessellator's newVertexNos and newLoops use the flat layout of facet results, so loopsOf can
  // read them.
  FacetTesselator t(triangles, s.csg.vertices, 0);
  t.begin(type);
  for (int v : vnos) t.addVertex(v);
  t.end();
  Facet f;
  f.editResult().outputVertexNos = t.newVertexNos;
  f.editResult().loops = t.newLoops;
  return loopsOf(f);
}

using Loops = std::vector<std::vector<int>>;

TEST(MergePrimitives, FansAndStripsBecomeConvexPolygons) {
  struct Case {
    const char* name;
    int type;
    Loop2 pts;
    Loops expected;
  };
  // h = sqrt(3) / 2 puts the six fan points on a regular hexagon of radius 1.
  const double h = std::sqrt(3.0) / 2;
  // In these cases, neighbouring triangles merge only while the polygon stays convex without
  // collinear corners: the fan over (2,0), (2,1), (2,2) and the fan with the reflex corner (1,1)
  // stay two triangles, and the bent band's last triangle stays apart.
  const std::vector<Case> cases = {
      {"hexagon fan", 6, {{1, 0}, {0.5, h}, {-0.5, h}, {-1, 0}, {-0.5, -h}, {0.5, -h}},
       {{0, 1, 2, 3, 4, 5}}},
      {"fan, collinear next vertex", 6, {{0, 0}, {2, 0}, {2, 1}, {2, 2}}, {{0, 1, 2}, {0, 2, 3}}},
      {"fan, reflex corner", 6, {{0, 0}, {3, 0}, {1, 1}, {0, 3}}, {{0, 1, 2}, {0, 2, 3}}},
      {"strip, convex quadrilateral", 5, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{1, 3, 2, 0}}},
      {"strip, convex hexagon", 5, {{0, 0}, {2, 0}, {-0.5, 1}, {2.5, 1}, {0, 2}, {2, 2}},
       {{1, 3, 5, 4, 2, 0}}},
      {"strip, bent band", 5, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.8, 2}, {2, 1.5}},
       {{1, 3, 4, 2, 0}, {3, 5, 4}}},
      {"separate triangles", 4, {{0, 0}, {1, 0}, {0, 1}, {5, 5}, {6, 5}, {5, 6}},
       {{0, 1, 2}, {3, 4, 5}}},
  };
  for (const Case& c : cases) {
    Store s;
    std::vector<int> vnos = s.loop(c.pts);
    Loops out = feed(s, false, c.type, vnos);
    EXPECT_EQ(out, c.expected) << c.name;
    for (const auto& l : out) EXPECT_TRUE(convexCCW(s, l, 1)) << c.name;
  }
}

TEST(MergePrimitives, TriangleModeFollowsGLUOrientation) {
  Store s;
  std::vector<int> v = s.loop({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}});
  // Strip triangle k swaps its first two vertices for odd k, as GL does, so (2, 1, 3) and (4, 3,
  // 5) turn the same way as (0, 1, 2).
  EXPECT_EQ(feed(s, true, 5, v), (Loops{{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}}));
  std::vector<int> w = s.loop({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 0.5}});
  // w gets vertex numbers 6..10 because v already used 0..5; the fan pivots on its first vertex,
  // 6.
  EXPECT_EQ(feed(s, true, 6, w), (Loops{{6, 7, 8}, {6, 8, 9}, {6, 9, 10}}));
  // As separate triangles, six vertices give exactly two triangles.
  EXPECT_EQ(feed(s, true, 4, v), (Loops{{0, 1, 2}, {3, 4, 5}}));
  for (const auto& l : feed(s, true, 5, v)) EXPECT_TRUE(convexCCW(s, l, 1));
}

// ------------------------------------------------------ rewriting facets

struct FacetCase {
  const char* name;
  std::vector<Loop2> loops;
  int nSame;
  double sameArea, diffArea;  // exact, by hand
};

// Outer square 4 x 4 with an irregular quadrilateral hole (area 2.5).
const Loop2 kOuter = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
// Shoelace terms 0.75, -5.25, -3.25 and 2.75 sum to -5, an area of -2.5, so the hole runs
// clockwise.
const Loop2 kHoleCW = {{1, 1.5}, {1.5, 3}, {3, 2.5}, {2.5, 1}};
Loop2 reversed(Loop2 l) { return Loop2(l.rbegin(), l.rend()); }

// Hand areas: 16 - 2.5 for the square with hole, 3 for the L (2 x 2 minus 1), and 0.5 + 1.25 for a
// unit right triangle plus a unit square capped by a triangle of base 1 and height 0.5. The diff
// loops are reversed and placed after the same loops.
const std::vector<FacetCase> kFacetCases = {
    {"square with hole (same)", {kOuter, kHoleCW}, 2, 16 - 2.5, 0},
    {"square with hole (diff)", {reversed(kOuter), reversed(kHoleCW)}, 0, 0, 16 - 2.5},
    {"L shape", {{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}}, 1, 3, 0},
    {"convex same + L shaped diff",
     {kOuter, reversed({{5, 0}, {7, 0}, {7, 1}, {6, 1}, {6, 2}, {5, 2}})}, 1, 16, 3},
    {"two pieces", {{{0, 0}, {1, 0}, {1, 1}}, {{2, 0}, {3, 0}, {3, 1}, {2.5, 1.5}, {2, 1}}}, 2,
     0.5 + 1.25, 0},
};

void checkRewrite(const FacetCase& c, int mode) {
  SCOPED_TRACE(std::string(c.name) + (mode == 3 ? " -tess3" : " -tess"));
  Store s;
  // tess 1 asks for convex polygons and tess 3 for triangles, as the trace labels -tess and -tess3
  // show.
  s.csg.tess = mode;
  std::vector<std::vector<int>> in;
  for (const Loop2& l : c.loops) in.push_back(s.loop(l));
  Facet& f = s.facet(in, c.nSame);
  tesselateFacet(s.csg, f);
  Loops out = loopsOf(f);
  // The last end offset must equal the vertex count, so no vertex numbers are left past the last
  // loop.
  ASSERT_EQ(size_t(f.result().loops.back()), f.result().outputVertexNos.size());
  double same = 0, diff = 0;
  for (size_t k = 0; k < out.size(); k++) {
    // Loops before n_same are same loops and must turn counter-clockwise about n; the rest are
    // diff loops turning the other way. Their signed areas, made positive by sign, must add up to
    // the hand areas.
    int sign = int(k) < f.result().n_same ? 1 : -1;
    EXPECT_TRUE(convexCCW(s, out[k], sign)) << "loop " << k;
    if (mode == 3) {
      EXPECT_EQ(out[k].size(), 3u) << "loop " << k;
    }
    (sign > 0 ? same : diff) += sign * signedArea(s, out[k]);
  }
  EXPECT_NEAR(same, c.sameArea, 1e-12 * 16);
  EXPECT_NEAR(diff, c.diffArea, 1e-12 * 16);
  // Each input edge survives, and every added diagonal is shared by two pieces in opposite
  // directions.
  expectEdgesPaired(in, out);
}

TEST(TesselateFacet, ConvexPolygonsCoverTheLoops) {
  for (const FacetCase& c : kFacetCases) checkRewrite(c, 1);
}

TEST(TesselateFacet, TrianglesCoverTheLoops) {
  for (const FacetCase& c : kFacetCases) checkRewrite(c, 3);
}

TEST(TesselateFacet, ConvexLoopsAreCopiedOrSplitAsFans) {
  Store s;
  std::vector<int> quad = s.loop({{0, 0}, {2, 0}, {2.5, 1}, {0, 1.5}});
  std::vector<int> tri = s.loop({{5, 0}, {4, 0}, {4, 1}});  // a diff loop
  Facet& f = s.facet({quad, tri}, 1);
  // Copied before tessellating, so the mode 1 result can be compared with the untouched loops.
  Facet copy = f;
  s.csg.tess = 1;
  tesselateFacet(s.csg, f);
  EXPECT_EQ(loopsOf(f), loopsOf(copy));
  EXPECT_EQ(f.result().n_same, 1);
  s.csg.tess = 3;
  // Mode 3 on the same facet splits the quad as a fan from quad[0], keeps the triangle, and counts
  // both quad pieces as same loops, so n_same becomes 2.
  tesselateFacet(s.csg, f);
  EXPECT_EQ(loopsOf(f), (Loops{{quad[0], quad[1], quad[2]}, {quad[0], quad[2], quad[3]}, tri}));
  EXPECT_EQ(f.result().n_same, 2);
}

// ------------------------------------------------------ "-shrink"

struct OffFile {
  std::vector<Vec3> points;
  std::vector<std::vector<int>> facets;
  std::vector<std::vector<double>> colours;
};

OffFile readOff(const std::string& path) {
  std::ifstream in(path);
  OffFile off;
  std::string magic;
  // The header holds the magic word, the point count, the facet count and a third count that is
  // read and then ignored.
  size_t np = 0, nf = 0, zero = 0;
  in >> magic >> np >> nf >> zero;
  EXPECT_EQ(magic, "OFF");
  off.points.resize(np);
  for (Vec3& p : off.points) in >> p.x >> p.y >> p.z;
  for (size_t i = 0; i < nf; i++) {
    size_t k = 0;
    in >> k;
    off.facets.emplace_back(k);
    for (int& v : off.facets.back()) in >> v;
    // Each facet line ends with four colour values; the stream state is checked only once, after
    // all reads, so a short line shows up there.
    off.colours.emplace_back(4);
    for (double& c : off.colours.back()) in >> c;
  }
  EXPECT_TRUE(bool(in)) << path;
  return off;
}

TEST(ShrinkWriter, TrianglesOfShrunkLoopCopies) {
  Store s;
  std::vector<std::vector<int>> in = {s.loop(kOuter), s.loop(kHoleCW)};
  s.facet(in, 1);  // the hole is filled as a loop of its own
  std::vector<int> ell = s.loop({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
  s.facet({ell}, 1).meshno = 7;
  solx_test::TempDir dir("tess");
  std::string path = dir.file("shrunk.off");
  // Factor 0.1 moves each point a tenth of the way to its loop's centre: distances shrink to 0.9
  // and areas to 0.9^2 = 0.81, so the outer 16 becomes 12.96.
  const double factor = 0.1;
  writeShrunkOFF(s.csg, path.c_str(), factor);
  OffFile off = readOff(path);

  std::vector<std::vector<int>> loops = {in[0], in[1], ell};
  // Signed areas about n: the clockwise hole, written as a loop of its own, keeps its negative
  // area of -2.5.
  std::vector<double> areas = {16, -2.5, 3};
  size_t total = 0;
  for (const auto& l : loops) total += l.size();
  // Every loop gets its own copies of its points, so the file holds one point per loop vertex and
  // shares none.
  ASSERT_EQ(off.points.size(), total);
  // Points come loop after loop, each moved towards its loop's centre.
  size_t next = 0;
  std::vector<double> triangleArea(loops.size(), 0);
  std::vector<int> loopOfPoint;
  for (size_t k = 0; k < loops.size(); k++) {
    Vec3 c;
    for (int v : loops[k]) c += s.csg.vertices[v].coords;
    // The centre is the mean of the loop's points.
    c = c * (1.0 / double(loops[k].size()));
    for (int v : loops[k]) {
      const Vec3& P = s.csg.vertices[v].coords;
      const Vec3& Q = off.points[next++];
      EXPECT_NEAR(length(Q - c), 0.9 * length(P - c), 1e-5);  // "%g" keeps 6 digits
      EXPECT_NEAR(length(cross(Q - c, P - c)), 0, 1e-4);       // on the ray from c
      loopOfPoint.push_back(int(k));
    }
  }
  Frame fr;
  for (size_t i = 0; i < off.facets.size(); i++) {
    const std::vector<int>& t = off.facets[i];
    ASSERT_EQ(t.size(), 3u);
    int k = loopOfPoint[t[0]];
    EXPECT_EQ(loopOfPoint[t[1]], k);
    EXPECT_EQ(loopOfPoint[t[2]], k);
    const Vec3 &a = off.points[t[0]], &b = off.points[t[1]], &c = off.points[t[2]];
    triangleArea[k] += dot(cross(b - a, c - a), fr.n) / 2;
    // Loops 0 and 1 come from the first facet and expect colour 0; the L's facet has meshno 7 and
    // expects colour 7 % 6 = 1. The fourth value must be 1.
    const float* colour = meshColors[k == 2 ? 7 % 6 : 0];
    for (int j = 0; j < 3; j++) EXPECT_NEAR(off.colours[i][j], colour[j], 1e-6);
    EXPECT_EQ(off.colours[i][3], 1);
  }
  // Each loop's triangles, summed with sign, must cover 0.81 of its area, within the 6-digit
  // rounding.
  for (size_t k = 0; k < loops.size(); k++)
    EXPECT_NEAR(triangleArea[k], 0.81 * areas[k], 1e-4) << "loop " << k;
}

TEST(ShrinkWriter, UnwritableFileStopsTheRun) {
  Store s;
  s.facet({s.loop(kOuter)}, 1);
  // Writing into a missing directory throws Failure and leaves no file behind.
  EXPECT_THROW(writeShrunkOFF(s.csg, "/nonexistent-dir/x.off", 0.1), Failure);
  EXPECT_FALSE(solx_test::fileExists("/nonexistent-dir/x.off"));
}

}  // namespace
