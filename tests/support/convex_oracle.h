// Independent volume oracle for CSG of convex meshes, plus the truth function
// of every command-line operation written from its definition.
//
// Notation: a convex polytope is a list of planar faces, each a polygon CCW
// seen from outside; a half-space is n . x <= d. Clipping a polytope by a
// half-space cuts every face and closes the cut with one cap face. The
// intersection of a subset S of the meshes (bit m of S = mesh m) is mesh
// lowest(S) clipped by every facet plane of the others. A region p is the set
// of points inside exactly the meshes of p; its volume follows from the
// intersection volumes by inclusion-exclusion:
//   region(p) = sum over q containing p of (-1)^(|q|-|p|) * inter(q).
// Nothing here calls the program's geometry or operation code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/meshes.h"

namespace solx_test {

struct HalfSpace {
  Vec3 n;    // outward unit normal
  double d;  // inside: n . x <= d
};

struct Polytope {
  std::vector<std::vector<Vec3>> faces;  // CCW from outside
};

Polytope polytopeFromMesh(const Mesh& m);
std::vector<HalfSpace> facetHalfSpaces(const Mesh& convex);  // Newell normals
// The part of p inside h (empty polytope when nothing is left).
Polytope clip(const Polytope& p, const HalfSpace& h);
double volume(const Polytope& p);  // divergence theorem over the faces

// Volume of the intersection of the meshes in `subset` (bit m = mesh m).
double intersectionVolume(const std::vector<Mesh>& convex, uint64_t subset);
// Entry p (p = 1 .. 2^N - 1) is the volume inside exactly the meshes of p;
// entry 0 (outside all, unbounded) is set to 0 and never used.
std::vector<double> regionVolumes(const std::vector<Mesh>& convex);

// The same for meshes that are unions of interior-disjoint convex pieces
// (pieces[m] for mesh m; a convex mesh is its own single piece): the
// intersection of a subset sums the clipped volumes over one piece per mesh.
// Subsets whose intersection is empty are not extended further.
std::vector<double> regionVolumesOfPieces(const std::vector<std::vector<Mesh>>& pieces);

// An operation's value on an inside pattern (bit m = inside mesh m).
using Truth = std::function<bool(uint64_t pattern)>;

// The truth function of a command-line operation, e.g. {"-diff", "2"},
// {"-csgminmax", "1,3"}, {"-csgprog", "01&2|"}, {"-csglargetable", path}
// (reads the table file). nmesh is the run's number of meshes. Throws
// std::invalid_argument for an unknown operation or a malformed argument.
Truth truthFor(const std::vector<std::string>& opArgs, int nmesh);

// Sum of region volumes over the patterns the truth accepts. Throws
// std::domain_error when it accepts pattern 0 (the result is unbounded).
double expectedVolume(const std::vector<double>& regions, const Truth& truth);

}  // namespace solx_test
