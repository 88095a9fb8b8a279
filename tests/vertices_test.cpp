// Vertex search: the rules of polygon intersections and insideness pinned on
// small exact cases, and the worked example of two offset unit cubes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "core/bitvectors.h"
#include "kdtree/kdtree.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"
#include "vertices/node_geometry.h"

using namespace solx;

namespace {

const char* kSamePlane = "ConvexPolygon::polygonIntersections: facets are on same plane";
const char* kTooMany =
    "ConvexPolygon::allLineInPlaneIntersections: too many intersections for a convex polygon";

// A polygon with an explicit plane (exact for the axis-aligned cases here);
// bbox computed here so these tests need nothing from the tree module.
ConvexPolygon makePolygon(const std::vector<Vec3>& pts, const Vec3& n, int facetNo = 0,
                          int meshno = 0) {
  ConvexPolygon p;
  for (size_t i = 0; i < pts.size(); i++) p.points.push_back({pts[i], -1, int(100 + i)});
  p.facetNo = facetNo;
  p.meshno = meshno;
  p.normal = n;
  p.d = dot(n, pts[0]);
  for (const Vec3& q : pts) p.bbox.extend(q);
  return p;
}

std::vector<Vec3> scaled(std::vector<Vec3> pts, double s) {
  for (Vec3& p : pts) p = p * s;
  return pts;
}

// Unit square in z = 0, counter-clockwise seen from +z.
const std::vector<Vec3> kSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// Rectangle in the plane x = 0.5, y in [y0, y1], z in [-1, 1], CCW from +x.
std::vector<Vec3> rectX(double y0, double y1) {
  return {{0.5, y0, -1}, {0.5, y1, -1}, {0.5, y1, 1}, {0.5, y0, 1}};
}

struct Fixture {
  CSGParameters params;
  CSG csg{params};
};

}  // namespace

// ---------------------------------------------------------------------------
// Common segment of two polygons

TEST(PolygonIntersections, SquareAgainstRectangleEndsOnTheRectangle) {
  // The segment lies inside the square, so both ends are on the rectangle's
  // edges; t is a distance, so scaling the input scales every t.
  for (double s : {1.0, 2.0, 0.25}) {
    Fixture f;
    ConvexPolygon self = makePolygon(scaled(kSquare, s), {0, 0, 1}, 1);
    ConvexPolygon other = makePolygon(scaled(rectX(0.25, 0.75), s), {1, 0, 0}, 2, 1);
    Vec3 O, D;
    Intersection X[4];
    ASSERT_EQ(polygonIntersections(self, other, O, D, X, f.csg), 2) << "scale " << s;
    EXPECT_EQ(X[0].poly, 1);
    EXPECT_EQ(X[1].poly, 1);
    EXPECT_EQ(X[0].exist, 1);
    EXPECT_EQ(X[1].exist, 2);
    EXPECT_EQ(X[0].point, Vec3(0.5, 0.25, 0) * s);
    EXPECT_EQ(X[1].point, Vec3(0.5, 0.75, 0) * s);
    EXPECT_EQ(X[0].t, 0.25 * s);
    EXPECT_EQ(X[1].t, 0.75 * s);
    EXPECT_EQ(D, Vec3(0, 1, 0));
    EXPECT_TRUE(f.csg.errors.empty());
  }
}

TEST(PolygonIntersections, ParallelCoplanarAndDisjointCases) {
  struct Case {
    const char* what;
    std::vector<Vec3> other;
    Vec3 n;
    int result;
    int samePlaneErrors;
  };
  const Case cases[] = {
      {"parallel, other offset", {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, {0, 0, 1}, 0, 0},
      {"same plane, same normal", {{0.5, 0.5, 0}, {2, 0.5, 0}, {2, 2, 0}}, {0, 0, 1}, -1, 1},
      // Exactly opposite normals with equal offsets (0 and -0) count as one plane.
      {"opposite normals, offsets 0", {{0.5, 0.5, 0}, {0.5, 2, 0}, {2, 2, 0}}, {0, 0, -1}, -1, 1},
      // The same geometric plane facing the other way (offsets 1 and -1): parallel.
      {"opposite normals, opposite offsets",
       {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}},
       {0, 0, -1},
       0,
       0},
      // Boxes disjoint on x: rejected before the planes are looked at.
      {"coplanar but bbox disjoint", {{1.5, 0, 0}, {2, 0, 0}, {2, 1, 0}}, {0, 0, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<Vec3> self = kSquare;
    if (std::string(c.what) == "opposite normals, opposite offsets")
      for (Vec3& p : self) p.z = 1;  // square in z = 1 with normal +z: d = 1
    ConvexPolygon a = makePolygon(self, {0, 0, 1}, 1, 0);
    ConvexPolygon b = makePolygon(c.other, c.n, 2, 1);
    Vec3 O, D;
    Intersection X[4];
    EXPECT_EQ(polygonIntersections(a, b, O, D, X, f.csg), c.result) << c.what;
    EXPECT_EQ(f.csg.errors.count(kSamePlane), c.samePlaneErrors) << c.what;
  }
}

TEST(PolygonIntersections, SegmentsThatDoNotOverlapGiveNothing) {
  // Triangle spans y in [0, 0.25] on the line x = 0.75, the rectangle
  // y in [0.5, 1]: boxes overlap, segments do not.
  Fixture f;
  ConvexPolygon tri = makePolygon({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 1}, 1, 0);
  std::vector<Vec3> r = rectX(0.5, 1);
  for (Vec3& p : r) p.x = 0.75;
  ConvexPolygon rect = makePolygon(r, {1, 0, 0}, 2, 1);
  Vec3 O, D;
  Intersection X[4];
  EXPECT_EQ(polygonIntersections(tri, rect, O, D, X, f.csg), 0);
  EXPECT_TRUE(f.csg.errors.empty());
}

TEST(PolygonIntersections, EqualEntriesKeepThisBeforeOther) {
  // Both polygons are entered at t = 0: the stable sort puts the square's
  // crossing first, so the segment starts at the rectangle's crossing.
  Fixture f;
  ConvexPolygon self = makePolygon(kSquare, {0, 0, 1}, 1, 0);
  ConvexPolygon other = makePolygon(rectX(0, 0.75), {1, 0, 0}, 2, 1);
  Vec3 O, D;
  Intersection X[4];
  ASSERT_EQ(polygonIntersections(self, other, O, D, X, f.csg), 2);
  EXPECT_EQ(X[0].t, 0);
  EXPECT_EQ(X[0].poly, 1);
  EXPECT_EQ(X[0].edge, 0);
  EXPECT_EQ(X[1].poly, 1);
  EXPECT_EQ(X[1].t, 0.75);
}

TEST(PolygonIntersections, LineThroughACorner) {
  // The line y = x/2 in z = 0 passes through the square's corner (0,0) and
  // then through its edge x = 1.
  ConvexPolygon square = makePolygon(kSquare, {0, 0, 1}, 1, 0);
  double a = 1 / std::sqrt(5.0);
  Vec3 D(2 * a, a, 0);
  Intersection X[4];
  ASSERT_EQ(allLineInPlaneIntersections(square, Vec3(0, 0, 0), D, X), 3);
  // The first two, in edge order, are the two edges meeting at the corner.
  EXPECT_EQ(X[0].edge, 0);
  EXPECT_EQ(X[1].edge, 1);
  EXPECT_EQ(X[0].point, Vec3(0, 0, 0));
  EXPECT_EQ(X[1].point, Vec3(0, 0, 0));

  // The pair function reads the crossed edges from the sides of the points
  // with respect to the other plane (the corner, in it, counts as below):
  // the outline is crossed once at the corner and once on the edge x = 1,
  // and the common segment runs between them.
  Fixture f;
  std::vector<Vec3> wall = {{-2 * a, -a, -1}, {4 * a, 2 * a, -1}, {4 * a, 2 * a, 1},
                            {-2 * a, -a, 1}};
  ConvexPolygon other = makePolygon(wall, Vec3(a, -2 * a, 0), 2, 1);
  other.d = 0;
  Vec3 O, Dir;
  Intersection Y[4];
  int r = polygonIntersections(square, other, O, Dir, Y, f.csg);
  EXPECT_EQ(f.csg.errors.count(kTooMany), 0);
  ASSERT_EQ(r, 2);
  EXPECT_EQ(Y[0].poly, 0);
  EXPECT_EQ(Y[1].poly, 0);
  EXPECT_NEAR(Y[0].point.x, 0, 1e-15);
  EXPECT_NEAR(Y[0].point.y, 0, 1e-15);
  EXPECT_NEAR(Y[1].point.x, 1, 1e-15);
  EXPECT_NEAR(Y[1].point.y, 0.5, 1e-15);
}

// ---------------------------------------------------------------------------
// Point in polygon and segment against polygon

TEST(PolygonIntersections, CrossingsOfAnInputEdgeAreProbedOnTheEdge) {
  // A y cylinder's edge at angle pi has x = -0.3125 and z = 0.3125 sin(pi)
  // at both ends; a tilted facet of a tetrahedron crosses it. The crossing
  // is found from each cylinder facet at the edge, each time on its own
  // line: the probes the inside tests read hold the edge's x and z exactly
  // (a box face x = -0.3125 holding the edge then reads them in its plane
  // from both), while the points the result keeps are left as computed.
  CSGParameters params;
  CSG csg(params);
  solx_test::appendToStore(csg, solx_test::cylinderAlong(1, 20, 0.3125, Vec3(), 1.5));
  solx_test::appendToStore(
      csg, solx_test::convexHull({{-1, 0.4, -1}, {0.7, 0.6, -0.8}, {0.1, 0.75, 1}, {0, -1, 0.1}}));
  csg.afterLoad();
  // The two cylinder facets at the edge, and the tetrahedron's facets.
  std::vector<int> edgeFacets, others;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const Facet& F = csg.facets[f];
    if (F.meshno == 1) {
      others.push_back(int(f));
      continue;
    }
    for (int v : F.vertexNos)
      if (csg.vertices[size_t(v)].coords.x == -0.3125 && F.vertexNos.size() == 4) {
        edgeFacets.push_back(int(f));
        break;
      }
  }
  ASSERT_EQ(edgeFacets.size(), 2u);
  const Vec3 end = [&] {
    for (int v : csg.facets[size_t(edgeFacets[0])].vertexNos)
      if (csg.vertices[size_t(v)].coords.x == -0.3125) return csg.vertices[size_t(v)].coords;
    return Vec3();
  }();
  std::vector<Intersection> onEdge;
  for (int g : others) {
    ConvexPolygon G;
    G.initFromFacet(csg, g);
    for (int k = 0; k < 2; k++) {
      ConvexPolygon C;
      C.initFromFacet(csg, edgeFacets[size_t(k)]);
      Vec3 O, D;
      Intersection X[4];
      int r = polygonIntersections(G, C, O, D, X, csg);
      for (int x = 0; x < r; x++)
        if (X[x].poly == 1 && C.points[size_t(X[x].edge)].borderFacet == edgeFacets[size_t(1 - k)])
          onEdge.push_back(X[x]);
    }
  }
  // Each crossing of the edge, once from each of its facets.
  ASSERT_FALSE(onEdge.empty());
  EXPECT_EQ(onEdge.size() % 2, 0u);
  for (const Intersection& x : onEdge) {
    EXPECT_EQ(x.probe.x, -0.3125);
    EXPECT_EQ(x.probe.z, end.z);
    EXPECT_EQ(x.probe.y, x.point.y);
    EXPECT_NEAR(x.point.x, -0.3125, 1e-15);
  }
}

TEST(ContainsPoint, SliceRuleTable) {
  struct Case {
    Vec3 q;
    int expected;
    const char* why;
  };
  // Normal +z: the slice axis is y, so the slice line through Q is y = Q.y.
  ConvexPolygon square = makePolygon(kSquare, {0, 0, 1});
  const Case cases[] = {
      {{0.5, 0.5, 0}, 1, "interior"},
      {{1.5, 0.5, 0}, 0, "beside"},
      {{0.5, 2, 0}, 0, "no edge crosses the slice line"},
      {{1, 0.5, 0}, -1, "on an edge crossing the slice line"},
      {{0, 0.25, 0}, -1, "on the other such edge"},
      {{0, 0, 0}, -1, "on a corner"},
      // Edges lying in the slice line are never crossings (their points
      // count as below): the bottom edge reads inside, the top edge outside.
      {{0.5, 0, 0}, 1, "on the bottom edge, inside the slice"},
      {{0.5, 1, 0}, 0, "on the top edge, above every edge"},
  };
  for (const Case& c : cases) EXPECT_EQ(containsPoint(square, c.q), c.expected) << c.why;

  // Normal mostly +x: slice axis z (|ny| = |nz| = 0 goes to z).
  ConvexPolygon rect = makePolygon(rectX(0.25, 0.75), {1, 0, 0});
  EXPECT_EQ(containsPoint(rect, {0.5, 0.5, 0.5}), 1);
  EXPECT_EQ(containsPoint(rect, {0.5, 0.5, -1}), 1);  // bottom edge: in the slice line
  EXPECT_EQ(containsPoint(rect, {0.5, 0.5, 1}), 0);   // top edge: no edge crosses
  EXPECT_EQ(containsPoint(rect, {0.5, 0.75, 0}), -1);
  EXPECT_EQ(containsPoint(rect, {0.5, 0.8, 0}), 0);
}

TEST(SegmentIntersection, EntryExitParallelAndBorder) {
  ConvexPolygon square = makePolygon(kSquare, {0, 0, 1});
  struct Case {
    Vec3 P, v;
    int exist;
    double t;
    const char* why;
  };
  const Case cases[] = {
      {{0.5, 0.5, 1}, {0, 0, -2}, 1, 0.5, "from outside, against the normal: enters"},
      {{0.5, 0.5, -1}, {0, 0, 4}, 2, 0.25, "from behind: leaves"},
      {{2.5, 0.5, 1}, {0, 0, -2}, 0, 0.5, "misses the polygon"},
      {{1, 0.5, 1}, {0, 0, -1}, -1, 1, "through an edge"},
      {{0.5, 0.5, 1}, {1, 0, 0}, 0, 0, "parallel, off the plane"},
      {{0.5, 0.5, 0}, {1, 0, 0}, -1, 0, "parallel, in the plane"},
  };
  for (const Case& c : cases) {
    Intersection r;
    segmentIntersection(square, c.P, c.v, r);
    EXPECT_EQ(r.exist, c.exist) << c.why;
    if (c.exist != -1 || c.t != 0) {
      EXPECT_EQ(r.t, c.t) << c.why;
    }
  }
}

// ---------------------------------------------------------------------------
// Inside tests against a leaf's polygons

namespace {

// The six facets of the box [0,1]^3 in a node, as one mesh.
struct CubeLeaf {
  std::vector<ConvexPolygon> polys;
  Node node;
  CubeLeaf() {
    polys.push_back(makePolygon({{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {0, 0, -1}, 0));
    polys.push_back(makePolygon({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, {0, 0, 1}, 1));
    polys.push_back(makePolygon({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {0, -1, 0}, 2));
    polys.push_back(makePolygon({{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}, {0, 1, 0}, 3));
    polys.push_back(makePolygon({{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {-1, 0, 0}, 4));
    polys.push_back(makePolygon({{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}, {1, 0, 0}, 5));
    for (ConvexPolygon& p : polys) node.polygons.push_back(&p);
  }
};

}  // namespace

TEST(IsInsidePolygons, CubeFacetsAgainstTheBoxTest) {
  CubeLeaf leaf;
  EXPECT_EQ(isInsidePolygons(&leaf.node, {0.5, 0.5, 0.5}, 0, 6, 0), 1);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {1.7, 0.4, 0.3}, 0, 6, 0), 0);
  // A grid of points inside and around the cube, none on a facet plane.
  const double coords[] = {-0.6, -0.15, 0.1, 0.35, 0.6, 0.85, 1.2, 1.65};
  for (double x : coords)
    for (double y : coords)
      for (double z : coords) {
        bool inside = x > 0 && x < 1 && y > 0 && y < 1 && z > 0 && z < 1;
        EXPECT_EQ(isInsidePolygons(&leaf.node, {x, y, z}, 0, 6, 0), inside ? 1 : 0)
            << x << " " << y << " " << z;
      }
  // On a polygon, in its plane (on the surface) and behind the others:
  // behind it, inside the mesh, as for a single polygon; the same on any
  // polygon of the run and on a cube edge (in two planes, behind the
  // others). In the plane of the first polygon but outside it (a vertex of
  // another mesh in the plane of a box face): the next polygon serves as the
  // aim.
  EXPECT_EQ(isInsidePolygons(&leaf.node, {0.5, 0.5, 0}, 0, 6, 0), 1);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {0.25, 0.75, 1}, 0, 6, 0), 1);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {1, 0.5, 0.125}, 0, 6, 0), 1);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {1, 0.5, 0}, 0, 6, 0), 1);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {3, 2, 0}, 0, 6, 0), 0);
  EXPECT_EQ(isInsidePolygons(&leaf.node, {-0.5, 0.5, 0}, 0, 6, 0), 0);
}

// Two pieces of one mesh at a convex edge whose planes are rounded off its
// points, as a cylinder's facets at angle pi are (sin(pi) is not 0): the
// edge runs at z = h, a hair above where the two planes meet, and P lies in
// both planes, outside the upper piece and inside the lower one by their
// points. No aim can tell (P is in every aim's plane); P on the surface of
// the lower piece counts as behind its plane, inside the mesh, as the cuts
// and the crossings of the mesh's neighbours read it.
TEST(IsInsidePolygons, PointInEveryPlaneCountsInsideWhereItLiesOnAPiece) {
  const double h = 0x1p-40;
  // Upper piece in x = 1 (normal +x), z from h to 1: P is below it.
  ConvexPolygon upper = makePolygon({{1, 0, h}, {1, 1, h}, {1, 1, 1}, {1, 0, 1}}, {1, 0, 0}, 1);
  // Lower piece, its plane 2x - z = 2 through P, its top edge h above P.
  ConvexPolygon lower =
      makePolygon({{1, 0, h}, {0.5, 0, -1}, {0.5, 1, -1}, {1, 1, h}}, {2, 0, -1}, 2);
  lower.d = 2;
  Node node;
  node.polygons.push_back(&upper);
  node.polygons.push_back(&lower);
  const Vec3 P(1, 0.5, 0);
  ASSERT_EQ(upper.d - dot(upper.normal, P), 0);
  ASSERT_EQ(lower.d - dot(lower.normal, P), 0);
  ASSERT_EQ(containsPoint(upper, P), 0);
  ASSERT_EQ(containsPoint(lower, P), 1);
  EXPECT_EQ(isInsidePolygons(&node, P, 0, 2, 0), 1);
  // Off the planes the aims tell as before.
  EXPECT_EQ(isInsidePolygons(&node, {0.9, 0.5, 0}, 0, 2, 0), 1);
  EXPECT_EQ(isInsidePolygons(&node, {1.1, 0.5, -0.25}, 0, 2, 0), 0);
  // In both planes but on no piece (beyond the lower piece's end at y = 1):
  // still undetermined.
  EXPECT_EQ(isInsidePolygons(&node, {1, 2, 0}, 0, 2, 0), -1);
  // On the lower piece but in front of the upper one's plane: outside the
  // edge's two half-spaces, as the crossings on the upper plane read it.
  const Vec3 Q(1 + 0x1p-44, 0.5, 0x1p-43);
  ASSERT_EQ(lower.d - dot(lower.normal, Q), 0);
  ASSERT_EQ(containsPoint(lower, Q), 1);
  EXPECT_EQ(isInsidePolygons(&node, Q, 0, 2, 0), 0);
}

TEST(IsInsideSinglePolygon, SignOfThePlanePosition) {
  CubeLeaf leaf;  // polygon 1: top facet z = 1, normal +z
  EXPECT_EQ(isInsideSinglePolygon(&leaf.node, {5, 5, 0.9}, 1, 0), 1);
  EXPECT_EQ(isInsideSinglePolygon(&leaf.node, {5, 5, 1.1}, 1, 0), 0);
  // In the plane: behind it, as the cuts and the crossings count such a point.
  EXPECT_EQ(isInsideSinglePolygon(&leaf.node, {5, 5, 1}, 1, 0), 1);
}

namespace {

// Value of mesh 0 alone: the keep decision of a vertex of mesh 0 is known
// before any other mesh is looked at.
struct OnlyMesh0 : CSGOperation {
  int evaluate(const MeshPos& mp) const override { return mp.state(0); }
};

// Leaf with three meshes: mesh 0 (one polygon in z = 0.5), mesh 1 (one
// polygon, plane x = 0.3, normal +x) and mesh 2 (the cube's six facets).
struct ThreeMeshLeaf {
  CubeLeaf cube;
  ConvexPolygon p0 = makePolygon({{0, 0, 0.5}, {1, 0, 0.5}, {1, 1, 0.5}}, {0, 0, 1}, 10, 0);
  ConvexPolygon p1 = makePolygon({{0.3, 0, 0}, {0.3, 1, 0}, {0.3, 1, 1}}, {1, 0, 0}, 11, 1);
  Node node;
  ThreeMeshLeaf() {
    node.polygons.push_back(&p0);
    node.polygons.push_back(&p1);
    for (ConvexPolygon& p : cube.polys) {
      p.meshno = 2;
      node.polygons.push_back(&p);
    }
  }
};

}  // namespace

TEST(ComputeMeshposLazy, RejectsFromTheLeafAlone) {
  // Intersection of two meshes, mesh 1 known outside in the leaf: a vertex
  // of mesh 0 is rejected without any geometry; meshpos is the leaf's.
  CSGIntersection op(2);
  Node node;
  node.meshpos.set(1, 0);
  MeshPos mp;
  int code = computeMeshposLazy(&node, {0, 0, 0}, op, 0, -1, -1, 2, mp, 0);
  EXPECT_EQ(code, 0x00);
  EXPECT_EQ(mp.known, node.meshpos.known);
  EXPECT_EQ(mp.inside, node.meshpos.inside);
}

TEST(ComputeMeshposLazy, KeptVertexGetsEveryOtherMeshSettled) {
  ThreeMeshLeaf leaf;
  OnlyMesh0 op;
  struct Case {
    Vec3 P;
    int in1, in2;
  };
  // Mesh 1 inside when x < 0.3; mesh 2 is the cube.
  for (Case c : {Case{{0.2, 0.5, 0.5}, 1, 1}, Case{{0.7, 0.5, 0.5}, 0, 1},
                 Case{{0.2, 0.5, 1.5}, 1, 0}, Case{{0.7, 1.5, 0.5}, 0, 0}}) {
    MeshPos mp;
    int code = computeMeshposLazy(&leaf.node, c.P, op, 0, -1, -1, 3, mp, 0);
    EXPECT_EQ(code, 0x01);
    EXPECT_EQ(mp.toString(3), std::string("[.") + char('0' + c.in1) + char('0' + c.in2) + "]");
  }
  // Triple vertex (ignoring all three meshes): nothing to settle.
  MeshPos mp;
  EXPECT_GE(computeMeshposLazy(&leaf.node, {0.2, 0.5, 0.5}, op, 0, 1, 2, 3, mp, 0), 0);
  EXPECT_EQ(mp.known, 0u);
}

// A vertex of one mesh on the face of another (meshes touching at a point)
// lies inside it, the side the crossings of its edges were read from; just
// in front of the face it lies outside.
TEST(ComputeMeshposLazy, PointOnTheOnlyPolygonPlaneCountsInside) {
  ThreeMeshLeaf leaf;
  CSGIntersection op(3);
  MeshPos mp;
  // Mesh 1's only polygon lies in x = 0.3, normal +x.
  EXPECT_GE(computeMeshposLazy(&leaf.node, {0.3, 0.5, 0.7}, op, 0, -1, -1, 3, mp, 0), 0);
  EXPECT_EQ(mp.state(1), 1);
  EXPECT_EQ(mp.state(2), 1);
  EXPECT_GE(computeMeshposLazy(&leaf.node, {0.3125, 0.5, 0.7}, op, 0, -1, -1, 3, mp, 0), 0);
  EXPECT_EQ(mp.state(1), 0);
}

// ---------------------------------------------------------------------------
// Whole search on the worked example

namespace {

struct Found {
  Vec3 p;
  int kind;  // 1 primary, 2 double
};

// Runs the search and returns the kept vertices: input vertices with state 1
// then appended ones (each with the number of meshes among its facets).
std::vector<Vertex> keptVertices(CSG& csg, std::vector<int>* kinds) {
  std::vector<Vertex> kept;
  for (size_t v = 0; v < csg.vertices.size(); v++) {
    const Vertex& vx = csg.vertices[v];
    if (int(v) < csg.nInputVertices) {
      if (vx.state == 1) {
        kept.push_back(vx);
        kinds->push_back(1);
      }
      continue;
    }
    EXPECT_EQ(vx.state, 1);
    std::set<int> meshes;
    for (size_t k = 0; k < vx.facetNos.size(); k++)
      meshes.insert(csg.facets[size_t(vx.facetNos[k])].meshno);
    kept.push_back(vx);
    kinds->push_back(meshes.size() == 2 && vx.facetNos.size() == 3 ? 2 : 3);
  }
  return kept;
}

}  // namespace

TEST(FindNodeVertices, TwoOffsetUnitCubes) {
  // Unit cube and the same cube moved by (0.5, 0.5, 0.5), intersection:
  // the box [0.5, 1]^3 with 2 primary and 6 double vertices.
  const std::vector<Found> expected = {
      {{1, 1, 1}, 1},       {{0.5, 0.5, 0.5}, 1}, {{1, 0.5, 0.5}, 2}, {{0.5, 1, 0.5}, 2},
      {{0.5, 0.5, 1}, 2},   {{1, 0.5, 1}, 2},     {{0.5, 1, 1}, 2},   {{1, 1, 0.5}, 2},
  };
  struct Setting {
    int max_in_leaf, breadth_depth;
  };
  // One leaf holding all twelve facets, and a split tree walked depth-first.
  for (Setting s : {Setting{20, 6}, Setting{3, 0}, Setting{5, 2}}) {
    SCOPED_TRACE(::testing::Message() << "max_in_leaf " << s.max_in_leaf << " breadth_depth "
                                      << s.breadth_depth);
    CSGParameters params;
    params.max_in_leaf = s.max_in_leaf;
    params.breadth_depth = s.breadth_depth;
    CSG csg(params);
    solx_test::appendToStore(csg, solx_test::box({0, 0, 0}, {1, 1, 1}));
    solx_test::appendToStore(csg, solx_test::box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}));
    csg.afterLoad();
    CSGIntersection op(csg.nmesh);
    csg.exploreTree(op);
    EXPECT_TRUE(csg.errors.empty());

    std::vector<int> kinds;
    std::vector<Vertex> kept = keptVertices(csg, &kinds);
    ASSERT_EQ(kept.size(), expected.size());
    for (const Found& e : expected) {
      int hits = 0;
      for (size_t i = 0; i < kept.size(); i++) {
        if (kept[i].coords != e.p) continue;
        hits++;
        EXPECT_EQ(kinds[i], e.kind) << e.p.x << " " << e.p.y << " " << e.p.z;
        if (e.kind != 2) continue;
        // Double vertex: facets (p, q, border) with the border facet of the
        // same mesh as one of the first two, and all three planes through it.
        const auto& f = kept[i].facetNos;
        int m0 = csg.facets[size_t(f[0])].meshno, m1 = csg.facets[size_t(f[1])].meshno;
        int m2 = csg.facets[size_t(f[2])].meshno;
        EXPECT_NE(m0, m1);
        EXPECT_TRUE(m2 == m0 || m2 == m1);
        for (int k = 0; k < 3; k++) {
          const Facet& fc = csg.facets[size_t(f[k])];
          EXPECT_EQ(dot(fc.n, e.p), fc.d);
        }
        // Its meshpos knows every mesh but the two of its facets.
        EXPECT_EQ(kept[i].meshpos.nKnown(), 0);
      }
      EXPECT_EQ(hits, 1) << e.p.x << " " << e.p.y << " " << e.p.z;
    }
  }
}

// ---------------------------------------------------------------------------
// The walk of the tree

namespace {

struct SphereScene {
  CSGParameters params;
  std::unique_ptr<CSG> csg;
  std::unique_ptr<CSGIntersection> op;

  explicit SphereScene(const CSGParameters& p) : params(p) {
    csg.reset(new CSG(params));
    solx_test::appendToStore(*csg, solx_test::icosphere(2, 1.0));
    solx_test::appendToStore(*csg, solx_test::icosphere(2, 0.9, Vec3(0.31, 0.17, 0.23)));
    csg->afterLoad();
    op.reset(new CSGIntersection(csg->nmesh));
  }
  void explore() { csg->exploreTree(*op); }
};

CSGParameters treeParams(int max_in_leaf, int breadth_depth, int alloc_policy) {
  CSGParameters p;
  p.max_in_leaf = max_in_leaf;
  p.breadth_depth = breadth_depth;
  p.alloc_policy = alloc_policy;
  return p;
}

template <class F>
void forEachNode(const Node* n, F f) {
  if (!n) return;
  f(n);
  forEachNode(n->child1, f);
  forEachNode(n->child2, f);
}

std::vector<std::array<double, 6>> vertexRecords(const CSG& csg) {
  std::vector<std::array<double, 6>> out;
  for (const Vertex& v : csg.vertices) {
    std::array<double, 6> r{v.coords.x, v.coords.y, v.coords.z, double(v.state), 0, 0};
    for (size_t k = 0; k < v.facetNos.size() && k < 2; k++) r[4 + k] = v.facetNos[k];
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(ExplorationWalk, KeptTreeIsConsistentAndWithoutPolygons) {
  SphereScene s(treeParams(6, 3, 0));
  s.explore();
  int nodes = 0, dropped = 0;
  forEachNode(s.csg->root, [&](const Node* n) {
    nodes++;
    EXPECT_TRUE(n->polygons.empty()) << n->name();
    int r = s.op->evaluate(n->meshpos);
    switch (n->state) {
      case 1:
        EXPECT_TRUE(n->child1 && n->child2) << n->name();
        break;
      case 3:  // dropped by the operation, never split
        dropped++;
        EXPECT_TRUE(r == 0 || r == 1) << n->name();
        EXPECT_FALSE(n->child1 || n->child2) << n->name();
        break;
      case 0:  // searched unsplit: at most one mesh present
        EXPECT_GE(n->meshpos.nKnown(), s.csg->nmesh - 1) << n->name();
        [[fallthrough]];
      default:
        EXPECT_FALSE(n->child1 || n->child2) << n->name();
    }
    if (n->parent && n->state != 3) {
      EXPECT_EQ(r, -1) << n->name();
    }
  });
  EXPECT_GT(nodes, 50);
  EXPECT_GT(dropped, 0);
}

TEST(ExplorationWalk, PoliciesAndWalksFindTheSameVertices) {
  SphereScene keep(treeParams(6, 3, 0));
  keep.explore();
  SphereScene release(treeParams(6, 3, 2));
  release.explore();
  // The release policy does not change the walk: same table, same order.
  EXPECT_EQ(vertexRecords(*keep.csg), vertexRecords(*release.csg));
  // With the default policy no node survives below the breadth-first levels.
  int deepest = 0;
  forEachNode(release.csg->root, [&](const Node* n) { deepest = std::max(deepest, n->depth); });
  EXPECT_EQ(deepest, 3);

  // Depth-first from the root, or a negative depth: same vertices.
  auto sorted = [](std::vector<std::array<double, 6>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (int depth : {0, -1}) {
    SphereScene df(treeParams(6, depth, 2));
    df.explore();
    EXPECT_EQ(sorted(vertexRecords(*df.csg)), sorted(vertexRecords(*keep.csg))) << depth;
  }
}

TEST(ExplorationWalk, FollowVertexReportsEveryProcessedCellAroundIt) {
  CSGParameters p = treeParams(6, 2, 0);
  p.followvertex = 5;
  SphereScene s(p);
  ::testing::internal::CaptureStdout();
  s.explore();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Oracle: nodes that were processed (not dropped) whose box strictly
  // contains the vertex.
  const Vec3 P = s.csg->vertices[5].coords;
  int expected = 0;
  forEachNode(s.csg->root, [&](const Node* n) {
    const Box& b = n->bbox;
    if (n->state != 3 && b.min.x < P.x && P.x < b.max.x && b.min.y < P.y && P.y < b.max.y &&
        b.min.z < P.z && P.z < b.max.z)
      expected++;
  });
  int lines = 0, owned = 0;
  for (size_t pos = 0; (pos = out.find("Vertex 5 [", pos)) != std::string::npos; pos++) lines++;
  for (size_t pos = 0; (pos = out.find("  found as vertex ", pos)) != std::string::npos; pos++)
    owned++;
  EXPECT_GT(expected, 2);
  EXPECT_EQ(lines, expected);
  // The owning polygon is in every cell on the path.
  EXPECT_EQ(owned, expected);
  EXPECT_NE(out.find("should be in node <> bbox"), std::string::npos);
}

TEST(ExplorationWalk, SaveNodeWritesTheRootWithAllInputPolygons) {
  solx_test::TempDir dir("vertices");
  std::string path = dir.file("root.off");
  CSGParameters p;
  p.savenode_name = "<>";
  p.savenode_file = path.c_str();
  SphereScene s(p);
  size_t points = 0;
  for (const Facet& f : s.csg->facets) points += f.vertexNos.size();
  ::testing::internal::CaptureStdout();
  s.explore();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("storing node <> to " + path + "\n"), std::string::npos);
  std::string off = solx_test::readFile(path);
  std::string header = "OFF\n " + std::to_string(points) + " " +
                       std::to_string(s.csg->facets.size()) + " 0\n";
  EXPECT_EQ(off.substr(0, header.size()), header);
}

TEST(ExplorationWalk, TraceLinesOfTheCubeExample) {
  CSGParameters params;
  params.verbosity = 5;
  CSG csg(params);
  solx_test::appendToStore(csg, solx_test::box({0, 0, 0}, {1, 1, 1}));
  solx_test::appendToStore(csg, solx_test::box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}));
  csg.afterLoad();
  CSGIntersection op(csg.nmesh);
  ::testing::internal::CaptureStdout();
  csg.exploreTree(op);
  std::string out = ::testing::internal::GetCapturedStdout();
  const char* lines[] = {
      "  Explore breadth-first until depth 6\n",
      "    Explore depth 0\n",
      "  Split or find vertices in node <>, state 0, meshpos [..], 12 polygons\n",
      "    Attempting to split node\n",
      "    No further split: Find vertices in node\n",
      "Exploring node <>, bbox (0 0 0)-(1.5 1.5 1.5), 12 polygons [F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 "
      "F10 F11 ]\n",
      "Explore node <>: primitive pts\n",
      "   Candidate simple point: V7 (1 1 1) mesh 0\n",
      "      meshpos [.1], in2=01: keep\n",
      "   Candidate simple point: V0 (0 0 0) mesh 0\n",
      "      meshpos [.0], in2=00: skip\n",
      "Explore node <>: double & triple pts\n",
      "       should be found when exploring F",
      "     meshpos [..] in4=0001: keep\n",
      "        New vertex V16\n",
  };
  for (const char* l : lines) EXPECT_NE(out.find(l), std::string::npos) << l;
  // A single leaf holds everything: no polygon edge was made by a cut.
  EXPECT_EQ(out.find("point is on kdtree cell border"), std::string::npos);
}

TEST(FindNodeVertices, TripleCandidatesNeedTheOpenSegmentAndThePolygonInterior) {
  // p (mesh 0) and q (mesh 1) meet along x = 0.5, z = 0, y in (0.25, 0.75);
  // w (mesh 2) is a rectangle in a plane y = c spanning x in [x0, 1]. Where
  // w's plane passes through an end of the segment, the end lies in it and
  // counts behind it, inside w's mesh, as the vertex there does: w's point
  // then lies just past the start (on the segment) and just past the end
  // (off it), as if w were pushed out along its normal +y.
  struct Case {
    double c, x0;
    int triples;
    int borderErrors;
    const char* why;
  };
  const Case cases[] = {
      {0.25, 0, 1, 0, "w through the segment's start"},
      {0.75, 0, 0, 0, "w through the segment's end"},
      {0.5, 0, 1, 0, "w through the middle of the segment"},
      {0.5, 0.5, 0, 1, "point on w's border"},
      {0.5, 0.6, 0, 0, "point outside w"},
      {0.8, 0, 0, 0, "w beyond the segment's end"},
  };
  for (const Case& c : cases) {
    CSGParameters params;
    CSG csg(params);
    csg.nmesh = 3;
    ConvexPolygon p = makePolygon(kSquare, {0, 0, 1}, 0, 0);
    ConvexPolygon q = makePolygon(rectX(0.25, 0.75), {1, 0, 0}, 1, 1);
    // CCW seen from +y: x runs along -z x +x.
    ConvexPolygon w = makePolygon({{c.x0, c.c, -1}, {c.x0, c.c, 1}, {1, c.c, 1}, {1, c.c, -1}},
                                  {0, 1, 0}, 2, 2);
    Node leaf;
    for (ConvexPolygon* poly : {&p, &q, &w}) leaf.polygons.push_back(poly);
    CSGIntersection op(3);
    csg.findNodeVertices(&leaf, op);
    int triples = 0;
    for (const Vertex& v : csg.vertices) {
      if (v.facetNos[2] != 2) continue;
      triples++;
      EXPECT_EQ(v.coords, Vec3(0.5, c.c, 0)) << c.why;
      EXPECT_EQ(v.facetNos[0], 0);
      EXPECT_EQ(v.facetNos[1], 1);
      EXPECT_EQ(v.state, 1);
    }
    EXPECT_EQ(triples, c.triples) << c.why;
    EXPECT_EQ(csg.errors.count("CSG::findNodeVertices: could not determine insideness"),
              c.borderErrors)
        << c.why;
  }
}

TEST(FindNodeVertices, CoplanarPairIsSkippedWithBothErrors) {
  CSGParameters params;
  CSG csg(params);
  csg.nmesh = 2;
  ConvexPolygon p = makePolygon(kSquare, {0, 0, 1}, 0, 0);
  ConvexPolygon q = makePolygon({{0.5, 0.5, 0}, {2, 0.5, 0}, {2, 2, 0}}, {0, 0, 1}, 1, 1);
  Node leaf;
  leaf.polygons.push_back(&p);
  leaf.polygons.push_back(&q);
  CSGIntersection op(2);
  csg.findNodeVertices(&leaf, op);
  EXPECT_TRUE(csg.vertices.empty());
  EXPECT_EQ(csg.errors.count(kSamePlane), 1);
  EXPECT_EQ(csg.errors.count("polygonIntersections: inconsistent output"), 1);
}

TEST(ExplorationWalk, UnwritableSaveNodeFileStopsTheRunCleanly) {
  solx_test::TempDir dir("vertices");
  std::string path = dir.file("missing-dir/root.off");
  CSGParameters p = treeParams(6, 2, 2);
  p.savenode_name = "<1>";
  p.savenode_file = path.c_str();
  SphereScene s(p);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(s.explore(), Failure);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(solx_test::fileExists(path));
  s.csg.reset();  // the interrupted tree, polygons included, is torn down
}
