// Test-side meshes: a plain polygon mesh record, generators of closed solids,
// rigid transforms, an exact OFF writer and a direct loader into the store.
//
// Every generated mesh is closed, has no duplicate points, and lists each
// facet's points counter-clockwise seen from outside (normals point out).
// Random generators take an explicit seed and give the same mesh on every
// platform (they draw from the raw std::mt19937 stream, never from the
// implementation-defined standard distributions).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/Vector.h"
#include "solimix/solimix.h"

namespace solx {
class CSG;
}

namespace solx_test {

using solx::Vec3;

struct Mesh {
  std::vector<Vec3> points;
  std::vector<std::vector<int>> facets;  // point indices, CCW from outside

  size_t triangleCount() const;  // sum over facets of (size - 2)
  solx::Box bbox() const;
};

// Deterministic uniform numbers from a raw mt19937 stream.
class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  double uniform();                       // [0, 1), 53 bits
  double uniform(double lo, double hi);   // [lo, hi)
  Vec3 inBall(double radius);             // uniform in the ball, centre 0
  Vec3 onSphere();                        // uniform on the unit sphere
 private:
  std::mt19937 gen_;
};

// --- Generators
Mesh box(const Vec3& min, const Vec3& max);  // 6 quadrilaterals
// Subdivided icosahedron, 20 * 4^subdivisions triangles.
Mesh icosphere(int subdivisions, double radius = 1.0, const Vec3& centre = Vec3());
// Latitude/longitude sphere: poles + (nlat - 1) rings of nlon points,
// 2 * nlon * (nlat - 1) triangles. nlat >= 2, nlon >= 3.
Mesh uvSphere(int nlat, int nlon, double radius = 1.0, const Vec3& centre = Vec3());
// uvSphere with about `triangles` triangles (never fewer), nlon ~ 2 * nlat.
Mesh uvSphereWithTriangles(int triangles, double radius = 1.0, const Vec3& centre = Vec3());
// Torus around the z axis: major radius R, minor radius r, nu x nv quads.
Mesh torus(double R, double r, int nu, int nv, const Vec3& centre = Vec3());
// Prism around the z axis with a regular n-gon section of circumradius r.
Mesh cylinder(int n, double r, double z0, double z1);
// --- Everyday models (round coordinates, symmetric, axis-aligned)
// uvSphere's points with planar quadrilateral bands and triangle fans at the
// poles: nlon * (nlat - 2) quadrilaterals + 2 * nlon triangles. nlat >= 2.
Mesh uvSphereQuads(int nlat, int nlon, double radius = 1.0, const Vec3& centre = Vec3());
// Box whose six faces are each an n x n grid of triangle pairs (many
// coplanar triangles sharing edges); grid points at min + (max - min) * i / n.
Mesh griddedBox(const Vec3& min, const Vec3& max, int n);
// cylinder() turned onto axis 0 (x), 1 (y) or 2 (z) by a cyclic exchange of
// the coordinates (exact), from centre - halfLength to centre + halfLength.
Mesh cylinderAlong(int axis, int n, double r, const Vec3& centre, double halfLength);
// Convex pieces whose union is torus(R, r, nu, nv, centre): the segment
// between two neighbouring meridians (its quadrilaterals are planar
// trapezoids), closed by the two meridian polygons. For volume oracles.
std::vector<Mesh> torusPieces(double R, double r, int nu, int nv, const Vec3& centre = Vec3());
// Double pyramid around the z line through `equatorCentre`: a regular n-gon
// of circumradius r (first corner on +x) at equatorCentre.z, apexes on the
// line at zLow and zHigh.
Mesh bipyramid(int n, double r, const Vec3& equatorCentre, double zLow, double zHigh);
// Cone over a regular n-gon of circumradius r at baseCentre (first corner on
// +x), apex at baseCentre + (0, 0, height); the base is a fan of n triangles
// around its centre, so both the base and the side are fans of slivers.
Mesh fanCone(int n, double r, const Vec3& baseCentre, double height);

// Convex hull of points in generic position (no four coplanar hull points):
// triangles only, unused points dropped. Brute force over triples, meant for
// up to a few dozen points.
Mesh convexHull(const std::vector<Vec3>& points);
// Hull of `npoints` random points in a ball: a random convex polytope.
Mesh randomConvex(int npoints, uint32_t seed, double radius = 1.0, const Vec3& centre = Vec3());
// Sphere whose radius varies smoothly with direction (non-convex when
// amplitude is large enough): icosphere points scaled by
// 1 + amplitude * sin(freq*x + phase) * sin(freq*y) * sin(freq*z), on the unit sphere.
Mesh bumpySphere(int subdivisions, double radius, const Vec3& centre, double amplitude,
                 double frequency, double phase);

// --- Transforms (all return a new mesh; facets unchanged)
struct Mat3 {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Vec3 apply(const Vec3& v) const;
};
Mat3 randomRotation(uint32_t seed);  // uniform on SO(3)
// Rotation about x by ax, then y by ay, then z by az (radians).
Mat3 rotationFromAngles(double ax, double ay, double az);
Mesh rotate(const Mesh& m, const Mat3& r, const Vec3& about = Vec3());
Mesh rotate(const Mesh& m, uint32_t seed, const Vec3& about = Vec3());
Mesh translate(const Mesh& m, const Vec3& t);
Mesh scale(const Mesh& m, double s, const Vec3& about = Vec3());
Mesh scale(const Mesh& m, const Vec3& s);  // per axis, about the origin
// Facet order reversed everywhere: the solid's complement orientation.
Mesh flipped(const Mesh& m);
Vec3 centroidOfPoints(const Mesh& m);

// --- Files and the store
// Plain OFF: "OFF", counts, one point per line with "%.<digits>g" (17: exact
// round trip), one facet per line "k i0 ... ik-1". Throws std::runtime_error.
void writeOFF(const Mesh& m, const std::string& path, int digits = 17);
// The mesh as the library takes it.
solimix::Mesh toApi(const Mesh& m);
std::vector<solimix::Mesh> toApi(const std::vector<Mesh>& meshes);
// Appends the mesh as one more mesh of the store, as the OFF reader would:
// vertices and facets appended, meshno = nmesh, meshVertexEnd and nmesh
// updated. Topology (afterLoad) is left to the caller.
void appendToStore(solx::CSG& csg, const Mesh& m);

}  // namespace solx_test
