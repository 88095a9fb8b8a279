// End-to-end on the models people actually feed a CSG tool, without any
// option: axis-aligned boxes with round coordinates, latitude/longitude
// spheres with planar quadrilateral bands, cylinders along the axes, tori in
// the xy plane, a drilled plate, finely gridded flat faces, symmetric
// layouts, 0..1000 and 1e-3 scales, up to ten meshes. No two meshes share a
// plane; edges of two meshes cross exactly and a few meshes touch at single
// vertices (a torus's rings on box faces), as on such models they do. The
// result must be a closed, consistently oriented solid with the exact volume.
//
// Oracle: each mesh is a union of interior-disjoint convex pieces (itself
// for convex meshes, the plain box for a gridded box, segments for a
// torus); region volumes follow from clipping those pieces against each
// other and inclusion-exclusion, independently of the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"

namespace solx_test {
namespace {

constexpr double kRelTol = 1e-9;

struct Scene {
  std::vector<Mesh> meshes;
  std::vector<std::vector<Mesh>> pieces;  // convex decomposition of each mesh
  std::vector<double> regions;
};

void addConvex(Scene& s, const Mesh& m) {
  s.meshes.push_back(m);
  s.pieces.push_back({m});
}

void addGriddedBox(Scene& s, const Vec3& lo, const Vec3& hi, int n) {
  s.meshes.push_back(griddedBox(lo, hi, n));
  s.pieces.push_back({box(lo, hi)});
}

void addTorus(Scene& s, double R, double r, int nu, int nv, const Vec3& c = Vec3()) {
  s.meshes.push_back(torus(R, r, nu, nv, c));
  s.pieces.push_back(torusPieces(R, r, nu, nv, c));
}

const Vec3 kHalf(0.5, 0.5, 0.5);

// A triangular prism: ridge r0-r1, eaves a0-a1 on one side and b0-b1 on
// the other (a0, b0 at the r0 end), wound outwards.
Mesh gable(const Vec3& r0, const Vec3& r1, const Vec3& a0, const Vec3& a1, const Vec3& b0,
           const Vec3& b1) {
  Mesh m;
  m.points = {r0, r1, a0, a1, b0, b1};
  m.facets = {{0, 1, 5, 4}, {1, 0, 2, 3}, {2, 4, 5, 3}, {0, 4, 2}, {1, 3, 5}};
  return signedVolume(m) < 0 ? flipped(m) : m;
}

// A gridded box [-0.5, 0.5]^3 and a tetrahedron with one vertex exactly on
// its top face, inside one of the grid's triangles (off its grid lines and
// diagonals), and three more at `others`: the leaf around that vertex holds
// several pieces of the box, the vertex in the plane of all of them.
Scene tetrahedronOnGriddedTop(const std::vector<Vec3>& others) {
  Scene s;
  addGriddedBox(s, -kHalf, kHalf, 8);
  std::vector<Vec3> pts = {Vec3(0.0625, 0.03125, 0.5)};
  pts.insert(pts.end(), others.begin(), others.end());
  addConvex(s, convexHull(pts));
  return s;
}

// The scenes at unit size, by name.
const std::map<std::string, std::function<Scene()>>& sceneBuilders() {
  static const std::map<std::string, std::function<Scene()>> builders = {
      {"BoxInIcosphere320",
       [] {
         Scene s;
         addConvex(s, box(-kHalf, kHalf));
         addConvex(s, icosphere(2, 1.0));
         return s;
       }},
      {"BoxInIcosphere1280",
       [] {
         Scene s;
         addConvex(s, box(-kHalf, kHalf));
         addConvex(s, icosphere(3, 1.0));
         return s;
       }},
      {"BoxCrossingUvSphere",
       [] {
         Scene s;
         addConvex(s, box(Vec3(-0.25, -0.5, 0.125), Vec3(0.75, 0.5, 1.5)));
         addConvex(s, uvSphereQuads(11, 22, 1.0));
         return s;
       }},
      {"UvSphereAndRotatedShiftedUvSphere",
       [] {
         Scene s;
         addConvex(s, uvSphereQuads(11, 22, 1.0));
         addConvex(s, translate(rotate(uvSphereQuads(11, 22, 1.0), rotationFromAngles(0.5, 0.25, 0.125)),
                                Vec3(0.5, 0.25, 0.125)));
         return s;
       }},
      {"IdenticalUvSpheresRingsInSharedPlanes",
       [] {
         // The rings of the two spheres lie in the same planes z = const
         // and their edges cross there exactly, four facets through each
         // crossing. Shifted along an axis alone the pair would be its own
         // mirror image (see the degenerate scenes); the shift in y keeps
         // it off that.
         Scene s;
         addConvex(s, uvSphereQuads(11, 22, 1.0));
         addConvex(s, uvSphereQuads(11, 22, 1.0, Vec3(0.5, 0.125, 0)));
         return s;
       }},
      {"IdenticalTriangulatedUvSpheresRingsInSharedPlanes",
       [] {
         Scene s;
         addConvex(s, uvSphere(16, 32, 1.0));
         addConvex(s, uvSphere(16, 32, 1.0, Vec3(0.375, 0.0625, 0)));
         return s;
       }},
      {"IdenticalUvSpheresTurnedAboutTheirAxis",
       [] {
         // Rings in shared planes, the second sphere turned about z and
         // shifted along x: its longitudes fall between the first's.
         Scene s;
         addConvex(s, uvSphereQuads(11, 22, 1.0));
         addConvex(s, translate(rotate(uvSphereQuads(11, 22, 1.0), rotationFromAngles(0, 0, 0.125)),
                                Vec3(0.5, 0, 0)));
         return s;
       }},
      {"CubeSphereCylinders",
       [] {
         Scene s;
         addConvex(s, box(-2 * kHalf, 2 * kHalf));
         addConvex(s, uvSphereQuads(13, 26, 1.3));
         // Different radii: equal ones would put side facets of two
         // cylinders in one plane.
         for (int axis = 0; axis < 3; axis++)
           addConvex(s, cylinderAlong(axis, 32 - 4 * axis, 0.5 - 0.0625 * axis, Vec3(), 2.0));
         return s;
       }},
      {"TorusCrossingBoxCylinderThroughHole",
       [] {
         Scene s;
         addTorus(s, 1.0, 0.25, 32, 12);
         addConvex(s, box(Vec3(0.5, -0.375, -0.1875), Vec3(1.5, 0.375, 1.0)));
         addConvex(s, cylinderAlong(2, 24, 0.375, Vec3(), 1.0));
         return s;
       }},
      {"DrilledPlate",
       [] {
         Scene s;
         addConvex(s, box(Vec3(0, 0, 0), Vec3(4, 2, 0.5)));
         for (double x : {1.0, 2.0, 3.0})
           addConvex(s, cylinderAlong(2, 24, 0.25, Vec3(x, 1, 0.25), 0.5));
         return s;
       }},
      {"GriddedBoxAgainstUvSphere",
       [] {
         Scene s;
         addGriddedBox(s, -kHalf, kHalf, 8);
         // Off the grid lines: the seam of the sphere (y = 0 up to 1e-17)
         // would run a hair away from grid edges.
         addConvex(s, uvSphereQuads(11, 22, 0.625, Vec3(0.0625, 0.03125, 0)));
         return s;
       }},
      {"GriddedBoxAgainstIcosphere",
       [] {
         Scene s;
         addGriddedBox(s, -kHalf, kHalf, 10);
         // The icosphere has vertices at 0, +-1/2 and +-1 of its radius from
         // its centre on each axis, and a ring of edges in its equatorial
         // plane: centred at x = 0.125 its -x vertex would touch the face
         // x = -0.5 (at 0.1875 another one x = 0.5), and at z = 0 its equator
         // would run in the plane of grid edges and cross them exactly.
         addConvex(s, icosphere(3, 0.625, Vec3(0.15625, 0.0625, 0.03125)));
         return s;
       }},
      {"NestedBoxesAndACrossingBox",
       [] {
         Scene s;
         addConvex(s, box(-2 * kHalf, 2 * kHalf));
         addConvex(s, box(-kHalf, kHalf));
         addConvex(s, box(-0.5 * kHalf, 0.5 * kHalf));
         addConvex(s, box(Vec3(-0.75, -0.375, -0.125), Vec3(1.25, 0.375, 0.625)));
         return s;
       }},
      {"BipyramidOnTheCubesMidLines",
       [] {
         Scene s;
         addConvex(s, box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
         addConvex(s, bipyramid(16, 0.125, kHalf, -0.5, 1.5));
         return s;
       }},
      {"SliverFanOnTheCubesMidLines",
       [] {
         Scene s;
         addConvex(s, box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
         addConvex(s, fanCone(2000, 0.375, Vec3(0.5, 0.5, 0.25), 1.0));
         return s;
       }},
      {"GableRidgesCrossingExactly",
       [] {
         // Two triangular prisms (gable roofs) whose ridges lie in the plane
         // y = 0 and cross exactly at the origin: each ridge pierces the
         // other roof at the very point where its ridge is.
         Scene s;
         addConvex(s, gable(Vec3(-1.25, 0, 0), Vec3(1, 0, 0), Vec3(-1.25, -1, -1), Vec3(1, -1, -1),
                            Vec3(-1.25, 1, -1), Vec3(1, 1, -1)));
         addConvex(s,
                   gable(Vec3(0, 0, -0.5), Vec3(0, 0, 0.75), Vec3(-0.8, -0.75, -0.5),
                         Vec3(-0.8, -0.75, 0.75), Vec3(-0.8, 0.75, -0.5), Vec3(-0.8, 0.75, 0.75)));
         return s;
       }},
      {"TorusTopRingOnGridLines",
       [] {
         // The torus's top ring (z = 0.25) lies in the plane of a grid line
         // of the box's face y = 0.125: ring edges and grid edges cross
         // exactly, and the grid edges are flat (coplanar triangles), so no
         // plane of their facets can place the crossing.
         Scene s;
         addTorus(s, 1.25, 0.25, 24, 8);
         addGriddedBox(s, Vec3(0.125, 0.125, 0.125), Vec3(1.625, 0.875, 0.625), 4);
         return s;
       }},
      {"UvSphereRingAHairAboveGriddedBoxTop",
       [] {
         // The ring at 60 degrees from the pole lies at z = 1.25 cos(60 deg),
         // 1.1e-16 above the box's top face (z = 0.625): the sphere's edges
         // cross that face a rounding error below their ends, and the
         // crossings tie with the sphere's vertices along the facets' lines.
         Scene s;
         addConvex(s, uvSphereQuads(9, 22, 1.25));
         addGriddedBox(s, Vec3(0.125, 0.125, 0.125), Vec3(1.625, 0.875, 0.625), 4);
         return s;
       }},
      {"TorusVerticesOnBoxFacesAndACap",
       [] {
         // Meshes that touch at single vertices: the torus's inner ring
         // (radius 1) has vertices on the faces of the box [-1, 1]^3 where it
         // passes through them, its outer ring (radius 1.5) one at the centre
         // of the cap of the x cylinder (half length 1.5); the box's vertical
         // edges lie in the planes of the torus's diagonal meridians.
         Scene s;
         addConvex(s, box(-2 * kHalf, 2 * kHalf));
         addConvex(s, cylinderAlong(0, 16, 0.375, Vec3(), 1.5));
         addTorus(s, 1.25, 0.25, 24, 8);
         return s;
       }},
      {"TetrahedronTouchingGriddedTopFromOutside",
       [] {
         return tetrahedronOnGriddedTop({{0.3, 0.1, 0.9}, {-0.2, 0.3, 0.85}, {0.0, -0.3, 0.95}});
       }},
      {"TetrahedronTouchingGriddedTopFromInside",
       [] {
         return tetrahedronOnGriddedTop({{0.3, 0.1, 0.1}, {-0.2, 0.3, 0.15}, {0.0, -0.3, 0.05}});
       }},
      {"TetrahedronThroughGriddedTopAtAVertex",
       [] {
         return tetrahedronOnGriddedTop({{0.3, 0.1, 0.9}, {-0.2, 0.3, 0.15}, {0.0, -0.3, 0.05}});
       }},
      {"TetrahedronThroughGriddedTopAtAVertex2",
       [] {
         return tetrahedronOnGriddedTop({{0.3, 0.1, -0.25}, {-0.2, 0.3, 0.85}, {0.0, -0.3, 0.95}});
       }},
      {"BipyramidVerticesUnderTheXCylindersEdge",
       [] {
         // TenMeshes's x cylinder and bipyramid alone: two equator vertices
         // of the bipyramid, (-0.5 +- 0.2165, -0.375, 0), lie 4.6e-17 below
         // the cylinder's edge at angle pi (y = -0.375, z = 0.375 sin(pi)),
         // outside the cylinder by its points, in the rounded planes of both
         // facets at that edge.
         Scene s;
         addConvex(s, cylinderAlong(0, 16, 0.375, Vec3(), 1.5));
         addConvex(s, bipyramid(12, 0.25, Vec3(-0.5, -0.5, 0), -1.5, 1.5));
         return s;
       }},
      {"GriddedBoxCornerAboveAnIcosphereVertex",
       [] {
         // TenMeshes's z cylinder, icosphere and gridded box alone. The box's
         // corner (0.875, 0.125, 0.125) lies straight above the icosphere's
         // extreme vertex (0.875, 0.125, 0.0625), in the plane of the upright
         // facets there but 0.0625 beside them: read 1.1e-16 behind one of
         // those planes, the inside test aimed along it and called the corner
         // inside the icosphere. The cylinder only shapes the tree so that
         // the corner's leaf holds those facets.
         Scene s;
         addConvex(s, cylinderAlong(2, 24, 0.25, Vec3(), 1.5));
         addConvex(s, icosphere(2, 0.625, Vec3(0.25, 0.125, 0.0625)));
         addGriddedBox(s, Vec3(0.125, 0.125, 0.125), Vec3(1.625, 0.875, 0.625), 4);
         return s;
       }},
      {"CylinderEdgeInABoxFaceCrossedByAnIcosphere",
       [] {
         // TenMeshes's y cylinder, icosphere and last box alone. The
         // cylinder's edge at angle 3 pi / 2 lies in the box's face
         // x = -0.3125 (counted inside the box, as a point in a plane is),
         // and the icosphere's facets cross that edge inside the face. Where
         // one crosses it, the face's plane meets the line of that facet and
         // a cylinder facet exactly at the end of their common segment: the
         // triple points there were dropped as not strictly inside, leaving
         // the point where the edge crosses the facet, inside the box, with
         // no neighbour on the box's face.
         Scene s;
         addConvex(s, cylinderAlong(1, 20, 0.3125, Vec3(), 1.5));
         addConvex(s, icosphere(2, 0.625, Vec3(0.25, 0.125, 0.0625)));
         addConvex(s, box(Vec3(-1.4375, -0.21875, -0.6875), Vec3(-0.3125, 1.4375, 0.1875)));
         return s;
       }},
      {"CylinderEdgeInABoxFaceCrossedByAUvSphere",
       [] {
         // TenMeshes's UV sphere, y cylinder and last box alone. The
         // cylinder's edge at angle pi (x = -0.3125, z = 0.3125 sin(pi) at
         // both ends) lies in the box's face x = -0.3125 and crosses a band
         // facet of the sphere inside that face. That crossing is found once
         // from each cylinder facet at the edge; read from the line of each
         // pair its x came out an ulp off -0.3125 one way or the other, so
         // one reading put it outside the box and the other inside: one of
         // the two triple points there was dropped and the loops around it
         // stayed open, for every operation.
         Scene s;
         addConvex(s, uvSphereQuads(9, 22, 1.25));
         addConvex(s, cylinderAlong(1, 20, 0.3125, Vec3(), 1.5));
         addConvex(s, box(Vec3(-1.4375, -0.21875, -0.6875), Vec3(-0.3125, 1.4375, 0.1875)));
         return s;
       }},
      {"XCylinderEdgeThroughTheYCylinderEdgeInABoxFace",
       [] {
         // TenMeshes's x and y cylinders and last box alone. The x
         // cylinder's edge at angle 0 (y = 0.375, z = 0) crosses the box's
         // face x = -0.3125 3.8e-17 below the y cylinder's edge at angle pi,
         // which lies in that face. Along the x edge, its crossing with the
         // face read inside the y cylinder (in the rounded plane of the
         // cylinder facet above the edge), while its crossing with the facet
         // below the edge came out an ulp beyond the face, outside the box:
         // the two readings put the face and the cylinder's surface in
         // opposite orders along the edge, and the loops there stayed open
         // (5 to 21) for every operation.
         Scene s;
         addConvex(s, cylinderAlong(0, 16, 0.375, Vec3(), 1.5));
         addConvex(s, cylinderAlong(1, 20, 0.3125, Vec3(), 1.5));
         addConvex(s, box(Vec3(-1.4375, -0.21875, -0.6875), Vec3(-0.3125, 1.4375, 0.1875)));
         return s;
       }},
      {"YCylinderEdgeInABoxFaceOverATorusRing",
       [] {
         // TenMeshes's y cylinder, torus and last box alone. The torus's
         // inner ring (z = 0.25 sin(pi), 3.1e-17) passes 7e-18 below the
         // cylinder's edge at angle pi (z = 0.3125 sin(pi)), which lies in
         // the box's face x = -0.3125: the ring's edges cross that face and
         // the cylinder's facets at the edge within rounding of each other
         // (6 to 26 loops stayed open, for every operation).
         Scene s;
         addConvex(s, cylinderAlong(1, 20, 0.3125, Vec3(), 1.5));
         addTorus(s, 1.25, 0.25, 24, 8);
         addConvex(s, box(Vec3(-1.4375, -0.21875, -0.6875), Vec3(-0.3125, 1.4375, 0.1875)));
         return s;
       }},
      {"UvSphereVertexOnAGriddedFaceAHairFromAGridLine",
       [] {
         // A fine UV sphere (60 x 120) off the box's centre: its vertex at
         // 60 degrees latitude and longitude lies exactly on the face
         // y = 0.5, at z = 0.375 + 1.1e-16, a rounding error above the grid
         // line z = 0.375, the flat edge of two coplanar triangles; its ring
         // edges run that far above the grid line. With three more such
         // spheres at other centres, -xor leaves 14 loops open; this pair
         // alone 4 to 10, for every operation.
         Scene s;
         addConvex(s, uvSphereQuads(60, 120, 1.0, Vec3(0.0625, -0.25, -0.125)));
         addGriddedBox(s, -kHalf, kHalf, 8);
         return s;
       }},
      {"TenMeshes",
       [] {
         Scene s;
         addConvex(s, box(-2 * kHalf, 2 * kHalf));
         addConvex(s, uvSphereQuads(9, 22, 1.25));
         for (int axis = 0; axis < 3; axis++)
           addConvex(s, cylinderAlong(axis, 16 + 4 * axis, 0.375 - 0.0625 * axis, Vec3(), 1.5));
         addTorus(s, 1.25, 0.25, 24, 8);
         addConvex(s, icosphere(2, 0.625, Vec3(0.25, 0.125, 0.0625)));
         addGriddedBox(s, Vec3(0.125, 0.125, 0.125), Vec3(1.625, 0.875, 0.625), 4);
         addConvex(s, bipyramid(12, 0.25, Vec3(-0.5, -0.5, 0), -1.5, 1.5));
         // Off the caps of the cylinders along x and y (at 1.5), the edge of
         // the one along z at x = -0.25 and the torus's top ring (z = 0.25).
         addConvex(s, box(Vec3(-1.4375, -0.21875, -0.6875), Vec3(-0.3125, 1.4375, 0.1875)));
         return s;
       }},
  };
  return builders;
}

// Scale tags: unit size, 0..1000 (x500 about the origin, then +500) and 1e-3.
Mesh atScale(const Mesh& m, const std::string& scale) {
  if (scale == "Big") return translate(solx_test::scale(m, 500.0), Vec3(500, 500, 500));
  if (scale == "Small") return solx_test::scale(m, 1e-3);
  return m;
}

const Scene& scene(const std::string& name, const std::string& scale) {
  static std::map<std::string, std::unique_ptr<Scene>> cache;
  auto& s = cache[name + "/" + scale];
  if (!s) {
    Scene unit = sceneBuilders().at(name)();
    s.reset(new Scene);
    for (const Mesh& m : unit.meshes) s->meshes.push_back(atScale(m, scale));
    for (const auto& ps : unit.pieces) {
      s->pieces.emplace_back();
      for (const Mesh& p : ps) s->pieces.back().push_back(atScale(p, scale));
    }
    s->regions = regionVolumesOfPieces(s->pieces);
  }
  return *s;
}

// What a run must give. Strict: closed, well formed, exact volume. Slivers:
// the exact result holds facet pieces a rounding error wide (a sphere's ring
// 1.1e-16 above a box face), which the result file's digits flatten into
// zero-length edges and degenerate loops: every edge must still be paired
// and the volume exact. Open: known to leave loops open (disabled).
enum class Expect { Strict, Slivers, Open };

struct Case {
  std::string scene, scale;
  std::vector<std::string> op;
  std::vector<std::string> options;
  std::string name;
  Expect expect;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::vector<std::string>> operationsFor(int n) {
  std::vector<std::vector<std::string>> ops = {{"-inter"}, {"-union"}, {"-xor"}, {"-diff", "1"}};
  if (n == 2) {
    ops.push_back({"-csgprog", "10-"});
  } else {
    ops.push_back({"-min2"});
    ops.push_back({"-diff", std::to_string(n - 1)});
    ops.push_back({"-inter2union", "1"});
    ops.push_back({"-min-2"});
  }
  return ops;
}

Expect expectationFor(const std::string& name) {
  // TenMeshes -xor still leaves loops open (17 times). Its x cylinder and
  // bipyramid alone show one cause (below); the big box, the y cylinder and
  // the torus alone leave 5 loops for -xor. It also holds two contacts
  // along lines: the y cylinder's edge at angle pi (x = -0.3125 exactly)
  // lies in the last box's face x = -0.3125, and the icosphere's ring
  // y = 0.125 in the gridded box's face; each of those pairs alone closes.
  // BipyramidVerticesUnderTheXCylindersEdge: two equator vertices lie
  // 4.6e-17 below the cylinder's edge at angle pi, in the rounded planes of
  // both facets there; the inside test counts them inside, as the crossings
  // read a point in a plane, but the crossings around them place the
  // cylinder's edge partly where those planes meet (at z = 0, through the
  // vertices) and partly where the facets' points put it (z = 4.6e-17):
  // the loops around the two vertices stay open, as they did when the
  // vertices were undetermined.
  // UvSphereVertexOnAGriddedFaceAHairFromAGridLine: see the scene.
  static const std::set<std::string> open = {
      "TenMeshes_Unit_xor",
      "UvSphereVertexOnAGriddedFaceAHairFromAGridLine_Unit_inter",
      "UvSphereVertexOnAGriddedFaceAHairFromAGridLine_Unit_union",
      "UvSphereVertexOnAGriddedFaceAHairFromAGridLine_Unit_xor",
      "UvSphereVertexOnAGriddedFaceAHairFromAGridLine_Unit_diff1",
      "UvSphereVertexOnAGriddedFaceAHairFromAGridLine_Unit_csgprog10_",
      "BipyramidVerticesUnderTheXCylindersEdge_Unit_inter",
      "BipyramidVerticesUnderTheXCylindersEdge_Unit_union",
      "BipyramidVerticesUnderTheXCylindersEdge_Unit_xor",
      "BipyramidVerticesUnderTheXCylindersEdge_Unit_diff1",
      "BipyramidVerticesUnderTheXCylindersEdge_Unit_csgprog10_",
  };
  // GriddedBoxCornerAboveAnIcosphereVertex: the icosphere's ring y = 0.125
  // lies in the gridded box's face.
  static const std::set<std::string> slivers = {
      "GriddedBoxCornerAboveAnIcosphereVertex_Unit_inter",
      "GriddedBoxCornerAboveAnIcosphereVertex_Unit_xor",
      "TenMeshes_Unit_diff1",
      "TenMeshes_Unit_min2",
      "TenMeshes_Unit_inter2union1",
      "UvSphereRingAHairAboveGriddedBoxTop_Unit_union",
      "UvSphereRingAHairAboveGriddedBoxTop_Unit_xor",
      "UvSphereRingAHairAboveGriddedBoxTop_Unit_diff1",
  };
  if (open.count(name)) return Expect::Open;
  return slivers.count(name) ? Expect::Slivers : Expect::Strict;
}

std::string caseName(const std::string& scene, const std::string& scale,
                     const std::vector<std::string>& op) {
  std::string name = scene + "_" + scale;
  for (const std::string& w : op)
    for (char ch : w) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

std::vector<Case> allCases(bool open) {
  std::vector<Case> cases;
  const std::map<std::string, std::vector<std::string>> scales = {
      {"BoxInIcosphere320", {"Unit", "Big", "Small"}},
      {"BoxCrossingUvSphere", {"Unit", "Big", "Small"}},
      {"CubeSphereCylinders", {"Unit", "Big", "Small"}},
      {"DrilledPlate", {"Unit", "Big"}},
      {"GableRidgesCrossingExactly", {"Unit", "Big", "Small"}},
      {"TetrahedronThroughGriddedTopAtAVertex", {"Unit", "Big", "Small"}},
      {"GriddedBoxAgainstUvSphere", {"Unit", "Small"}},
      {"NestedBoxesAndACrossingBox", {"Unit", "Big", "Small"}},
      // Big: the cylinder's edge lands exactly on z = 500, its axis, and
      // still leaves loops open (3 to 36) around the stretch of that edge
      // lying in the box's face, a contact of zero width.
      {"CylinderEdgeInABoxFaceCrossedByAUvSphere", {"Unit", "Small"}},
  };
  for (const auto& kv : sceneBuilders()) {
    const std::string& name = kv.first;
    auto it = scales.find(name);
    std::vector<std::string> sc = it == scales.end() ? std::vector<std::string>{"Unit"} : it->second;
    int n = int(kv.second().meshes.size());
    for (const std::string& scale : sc)
      for (const auto& op : operationsFor(n)) {
        Case c{name, scale, op, {}, caseName(name, scale, op), Expect::Strict};
        c.expect = expectationFor(c.name);
        if ((c.expect == Expect::Open) == open) cases.push_back(c);
      }
  }
  return cases;
}

// The expansion around the meshes' overlap places six planes at extreme
// coordinates of the meshes (a box's faces, a sphere's poles); they are kept
// off the points as the tree's own splits are.
std::vector<Case> expansionCases() {
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, std::string>> scenes = {
      {"BoxInIcosphere320", "Unit"},          {"CubeSphereCylinders", "Unit"},
      {"CubeSphereCylinders", "Big"},         {"DrilledPlate", "Unit"},
      {"NestedBoxesAndACrossingBox", "Unit"}, {"TorusCrossingBoxCylinderThroughHole", "Unit"},
  };
  for (const auto& sc : scenes)
    for (const auto& op : operationsFor(int(sceneBuilders().at(sc.first)().meshes.size())))
      cases.push_back({sc.first,
                       sc.second,
                       op,
                       {"-kdtree.expand4inter"},
                       caseName(sc.first, sc.second, op),
                       Expect::Strict});
  return cases;
}

std::string operationText(const std::vector<std::string>& op) {
  std::string text = op[0];
  for (size_t i = 1; i < op.size(); i++) text += " " + op[i];
  return text;
}

// The case's options, as the command line reads them.
solimix::Settings settingsOf(const Case& c) {
  solimix::Settings s;
  for (const std::string& o : c.options) {
    if (o == "-kdtree.expand4inter")
      s.expandForIntersection = true;
    else
      ADD_FAILURE() << "no setting for " << o;
  }
  return s;
}

// Every directed edge paired and the volume exact, loops a rounding error
// wide allowed (see Expect::Slivers).
void expectClosedUpToSlivers(const ResultMesh& m, double expected) {
  SolidReport r = checkSolid(m);
  EXPECT_EQ(r.unpairedEdges, 0u) << r.problems;
  double v = signedVolume(m);
  EXPECT_NEAR(v, expected, kRelTol * std::fabs(expected) + r.area * 5e-10 * r.maxAbsCoord);
}

class EverydayScenes : public ::testing::TestWithParam<Case> {};

TEST_P(EverydayScenes, ResultIsClosedWithExactVolume) {
  const Case& c = GetParam();
  const Scene& s = scene(c.scene, c.scale);
  const int n = int(s.meshes.size());
  const double expected = expectedVolume(s.regions, truthFor(c.op, n));
  const std::string op = operationText(c.op);
  SCOPED_TRACE(c.name + ": " + op);
  const solimix::Result r =
      solimix::compute(solimix::Operation::parse(op), toApi(s.meshes), settingsOf(c));
  for (const solimix::Result::ErrorCount& e : r.errors)
    ADD_FAILURE() << e.count << " times " << e.text;
  // Checked as the default result file holds the result, ten significant
  // digits, whose rounding the tolerance allows for.
  const ResultMesh result = roundedAsWritten(toResultMesh(r));
  if (c.expect == Expect::Slivers)
    expectClosedUpToSlivers(result, expected);
  else
    EXPECT_TRUE(isValidSolid(result, expected, kRelTol, -1));
}

INSTANTIATE_TEST_SUITE_P(WithoutOptions, EverydayScenes, ::testing::ValuesIn(allCases(false)),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(DISABLED_StillOpen, EverydayScenes, ::testing::ValuesIn(allCases(true)),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(ExpandedAroundTheOverlap, EverydayScenes,
                         ::testing::ValuesIn(expansionCases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// The same vertices bit for bit, the same loops, from the same input facets.
bool sameResult(const solimix::Result& a, const solimix::Result& b) {
  if (a.vertices.size() != b.vertices.size() || a.facets.size() != b.facets.size()) return false;
  for (size_t i = 0; i < a.vertices.size(); i++)
    if (std::memcmp(&a.vertices[i], &b.vertices[i], sizeof(double)) != 0) return false;
  for (size_t f = 0; f < a.facets.size(); f++)
    if (a.facets[f].loops != b.facets[f].loops || a.facets[f].mesh != b.facets[f].mesh ||
        a.facets[f].inputFacet != b.facets[f].inputFacet)
      return false;
  return true;
}

// Tracing observes the run, it never steers it: with the exploration traced
// at its highest level (and every stage traced) the result is the same, bit
// for bit, as without any trace. Scenes whose edges of several meshes
// cross exactly, where a pair of pieces that touch within rounding decides
// which vertices exist: a quick rejection taken only without tracing once
// dropped such pairs and renumbered, or lost, vertices of the result.
TEST(EverydayScenesTracing, ResultDoesNotDependOnVerbosity) {
  struct TracedCase {
    const char* scene;
    const char* scale;
    std::vector<std::string> op;
  };
  const TracedCase cases[] = {
      {"CubeSphereCylinders", "Big", {"-union"}},
      {"CubeSphereCylinders", "Big", {"-xor"}},
      {"CubeSphereCylinders", "Big", {"-min2"}},
      {"CubeSphereCylinders", "Unit", {"-union"}},
      {"TenMeshes", "Unit", {"-xor"}},
      {"TenMeshes", "Unit", {"-min2"}},
  };
  for (const TracedCase& c : cases) {
    const Scene& s = scene(c.scene, c.scale);
    const std::vector<solimix::Mesh> meshes = toApi(s.meshes);
    const std::string op = operationText(c.op);
    solimix::Result reference;
    for (const char* verbosity : {"0", "00004", "00006", "66666666"}) {
      SCOPED_TRACE(std::string(c.scene) + "_" + c.scale + ": " + op + ", stage verbosity " +
                   verbosity);
      solimix::Settings settings;
      settings.stageVerbosity = verbosity;
      size_t traced = 0;
      settings.trace = [&traced](const char*, size_t size) { traced += size; };
      const solimix::Result r = solimix::compute(solimix::Operation::parse(op), meshes, settings);
      ASSERT_FALSE(r.facets.empty());
      if (std::string(verbosity) == "0") {
        reference = r;
        continue;
      }
      EXPECT_GT(traced, 0u);
      EXPECT_TRUE(sameResult(r, reference)) << "the traced run computed another result";
    }
  }
}

// Guards the oracle and the layouts: every mesh is a closed solid whose
// polyhedral volume equals the sum of its convex pieces, and the scenes
// give the operations something to compute.
TEST(EverydayScenesLayout, PiecesAddUpToTheMeshesAndMeshesOverlap) {
  for (const auto& kv : sceneBuilders()) {
    SCOPED_TRACE(kv.first);
    const Scene& s = scene(kv.first, "Unit");
    for (size_t m = 0; m < s.meshes.size(); m++) {
      double sum = 0;
      for (const Mesh& p : s.pieces[m]) sum += signedVolume(p);
      double v = signedVolume(s.meshes[m]);
      EXPECT_GT(v, 0) << "mesh " << m;
      EXPECT_NEAR(v, sum, 1e-12 * v) << "mesh " << m;
      expectValidSolid(s.meshes[m], v, 1e-12);
    }
    double total = 0;
    for (size_t p = 1; p < s.regions.size(); p++) {
      EXPECT_GE(s.regions[p], -1e-12) << "region " << p;
      if (__builtin_popcountll(p) >= 2) total += s.regions[p];
    }
    // A mesh touching another only at a vertex overlaps nothing.
    if (kv.first == "TetrahedronTouchingGriddedTopFromOutside")
      EXPECT_NEAR(total, 0, 1e-12);
    else
      EXPECT_GT(total, 1e-3) << "no overlap at all";
  }
}

}  // namespace
}  // namespace solx_test
