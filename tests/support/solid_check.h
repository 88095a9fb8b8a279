// Validation of result files: read the result OFF layout, check that the
// loops bound a closed, consistently oriented solid, and measure its volume.
//
// Notation: a loop is a closed polygon (one line of the result file); a
// directed edge (a, b) runs from loop point a to the next point b. The result
// can hold T-junctions (a point of one loop inside another loop's edge), so
// every edge is first split at the points lying on it; the solid is closed
// and consistently oriented when every split directed edge (a, b) is matched
// by as many edges (b, a). Holes are loops running the other way inside a
// facet; they need no special case here.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "solimix/solimix.h"
#include "tests/support/meshes.h"

namespace solx_test {

struct ResultMesh {
  std::vector<Vec3> points;
  std::vector<std::vector<int>> loops;
  std::vector<std::array<double, 3>> colors;  // one per loop
};

// Reads "OFF", "nv nf 0", nv lines "x y z", nf lines "n i0 .. in-1 r g b".
// Returns false with a message naming the file and line on any format error.
bool readResultOFF(const std::string& path, ResultMesh& out, std::string* error);
ResultMesh toResultMesh(const Mesh& m);  // colours 0
// The library's result: every facet's loops in order, colours 0.
ResultMesh toResultMesh(const solimix::Result& r);
ResultMesh toResultMesh(const solimix::Mesh& m);  // facets as loops
// The coordinates as a text result file written with `digits` significant
// digits holds them ("%.<digits>g"; 10 is the command line's default).
ResultMesh roundedAsWritten(ResultMesh m, int digits = 10);

struct SolidReport {
  bool closed = false;      // every split directed edge paired with its reverse
  bool wellFormed = false;  // indices valid, loops >= 3 points, no zero edge, planar
  double volume = 0;        // divergence theorem over all loops
  double area = 0;          // total area of the loops
  double maxAbsCoord = 0;
  size_t unpairedEdges = 0;
  size_t tJunctionSplits = 0;  // edge splits made at points lying on edges
  std::string problems;        // human-readable, first few problems of each kind
};

// Edge tolerance (points closer than this to an edge lie on it, loop points
// farther than it from the loop plane are non-planar): relTol * bbox diagonal.
SolidReport checkSolid(const ResultMesh& m, double relTol = 1e-8);
// Signed volume: sum over loops of the fan from the loop's first point,
// taken relative to the bbox centre to keep cancellation small.
double signedVolume(const ResultMesh& m);
double signedVolume(const Mesh& m);

// "" when m is closed, well formed and |volume - expected| <= relTol *
// |expected| + absTol; otherwise what is wrong, with the first problems of
// each kind. absTol < 0 adds a bound for the "%.10g" rounding of the result
// file's coordinates: area * 5e-10 * max |coordinate|. (GoogleTest
// assertions over these: tests/support/gtest/expect_solid.h.)
std::string solidProblems(const ResultMesh& m, double expectedVolume, double relTol,
                          double absTol = 0);
// "" when m is closed and well formed (volume not checked; returned via
// `volume` when given); otherwise what is wrong.
std::string closedSolidProblems(const ResultMesh& m, double* volume);

}  // namespace solx_test
