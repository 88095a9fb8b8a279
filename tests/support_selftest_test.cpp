// Tests of the test-side oracles themselves: the solid validator, the volume
// of known solids, the convex clipping oracle and the truth functions.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Unit cube whose top face is split in two loops along x = 0.5, so the
// bottom edges of the side facets meet a T-junction at (0.5, 0, 1) and
// (0.5, 1, 1).
ResultMesh cubeWithTJunction() {
  ResultMesh m = toResultMesh(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  // Box points: i -> (i&1, i&2, i&4); top face {4,5,7,6}.
  m.points.push_back(Vec3(0.5, 0, 1));  // 8
  m.points.push_back(Vec3(0.5, 1, 1));  // 9
  // The top loop {4,5,7,6} becomes its half with x <= 0.5, {4,8,9,6}, and the loop added below is
  // the other half, so the top edges 4-5 and 6-7 of the y = 0 and y = 1 side facets each now hold
  // one interior point.
  for (auto& loop : m.loops)
    if (loop == std::vector<int>{4, 5, 7, 6}) loop = {4, 8, 9, 6};
  m.loops.push_back({8, 5, 7, 9});
  // colors must keep one entry per loop, and the split added a seventh loop.
  m.colors.resize(m.loops.size());
  return m;
}

TEST(SolidCheck, CubeIsClosedWithItsVolume) {
  Mesh cube = box(Vec3(-1, 2, 0.5), Vec3(1, 2.5, 3.5));
  // A box of 2 x 0.5 x 3 has volume 3 and area 2 * (1 + 6 + 1.5) = 17.
  SolidReport r = checkSolid(toResultMesh(cube));
  EXPECT_TRUE(r.wellFormed && r.closed) << r.problems;
  EXPECT_DOUBLE_EQ(r.volume, 2 * 0.5 * 3);
  EXPECT_DOUBLE_EQ(r.area, 2 * (2 * 0.5 + 2 * 3 + 0.5 * 3));
  EXPECT_TRUE(isValidSolid(toResultMesh(cube), 3.0, 1e-12));
}

TEST(SolidCheck, TJunctionSplitEdgeIsClosed) {
  ResultMesh m = cubeWithTJunction();
  SolidReport r = checkSolid(m);
  EXPECT_TRUE(r.wellFormed && r.closed) << r.problems;
  // One split per side edge: 4-5 at point 8 and 6-7 at point 9.
  EXPECT_EQ(r.tJunctionSplits, 2u);
  EXPECT_DOUBLE_EQ(r.volume, 1.0);
}

TEST(SolidCheck, MissingHalfOfSplitFaceIsOpen) {
  ResultMesh m = cubeWithTJunction();
  // Dropping the right half {8,5,7,9} leaves its four partners unpaired: the split piece 8-5 of
  // the front edge, 5-7 of the x = 1 side, 7-9 of the back edge and 9-8 of the left half.
  m.loops.pop_back();
  SolidReport r = checkSolid(m);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.unpairedEdges, 4u);
  EXPECT_FALSE(isValidSolid(m, 1.0, 1e-9));
}

TEST(SolidCheck, FlippedFaceFails) {
  ResultMesh m = toResultMesh(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  // Reversing one loop makes each of its edges run the same way as its neighbour's edge, so
  // neither copy finds a reverse.
  std::reverse(m.loops[2].begin(), m.loops[2].end());
  SolidReport r = checkSolid(m);
  EXPECT_FALSE(r.closed);
  EXPECT_NE(r.problems.find("unpaired directed edge"), std::string::npos) << r.problems;
  ::testing::AssertionResult res = isValidSolid(m, 1.0, 1e-9);
  EXPECT_FALSE(res);
  EXPECT_NE(std::string(res.message()).find("not closed"), std::string::npos) << res.message();
}

TEST(SolidCheck, InsideOutSolidHasNegativeVolume) {
  // Reversing every loop keeps each edge paired, so the solid is still closed; only the sign of
  // the 2 x 1 x 1 volume shows it is inside out, and that fails the validity check against +2.
  ResultMesh m = toResultMesh(flipped(box(Vec3(0, 0, 0), Vec3(2, 1, 1))));
  SolidReport r = checkSolid(m);
  EXPECT_TRUE(r.closed);
  EXPECT_DOUBLE_EQ(r.volume, -2.0);
  EXPECT_FALSE(isValidSolid(m, 2.0, 1e-9));
}

TEST(SolidCheck, HoleLoopSubtracts) {
  // A 3x3x1 slab with a 1x1 square hole through it: the top and bottom
  // facets each have an outer loop and a hole loop running the other way.
  ResultMesh m;
  // Appends a point and returns its index, so o and h record the indices of the outer and hole
  // corners for each layer z.
  auto P = [&](double x, double y, double z) {
    m.points.push_back(Vec3(x, y, z));
    return int(m.points.size()) - 1;
  };
  int o[2][4], h[2][4];
  const double ox[4] = {0, 3, 3, 0}, oy[4] = {0, 0, 3, 3};
  const double hx[4] = {1, 2, 2, 1}, hy[4] = {1, 1, 2, 2};
  for (int z = 0; z < 2; z++)
    for (int i = 0; i < 4; i++) o[z][i] = P(ox[i], oy[i], z), h[z][i] = P(hx[i], hy[i], z);
  m.loops.push_back({o[1][0], o[1][1], o[1][2], o[1][3]});  // top outer, CCW from +z
  m.loops.push_back({h[1][3], h[1][2], h[1][1], h[1][0]});  // top hole, CW
  // The bottom loops run opposite to the top ones so that they face -z; the expected volume is 3 *
  // 3 * 1 - 1 * 1 * 1 = 8.
  m.loops.push_back({o[0][3], o[0][2], o[0][1], o[0][0]});  // bottom outer
  m.loops.push_back({h[0][0], h[0][1], h[0][2], h[0][3]});  // bottom hole
  for (int i = 0; i < 4; i++) {
    // j wraps to 0, so the fourth wall closes the ring.
    int j = (i + 1) % 4;
    m.loops.push_back({o[0][i], o[0][j], o[1][j], o[1][i]});  // outer walls face out
    m.loops.push_back({h[0][j], h[0][i], h[1][i], h[1][j]});  // hole walls face the hole
  }
  m.colors.resize(m.loops.size());
  EXPECT_TRUE(isValidSolid(m, 8.0, 1e-12));
}

TEST(SolidCheck, NonPlanarLoopIsMalformed) {
  ResultMesh m = toResultMesh(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  // Point 7 is (1, 1, 1); lifting it by 1e-3 puts it far beyond the planarity tolerance of 1e-8
  // times a bbox diagonal of about 1.7, in all three loops that use it.
  m.points[7].z += 1e-3;
  SolidReport r = checkSolid(m);
  EXPECT_FALSE(r.wellFormed);
  EXPECT_NE(r.problems.find("non-planar"), std::string::npos) << r.problems;
}

TEST(SolidCheck, ReadsResultFileLayout) {
  TempDir dir("selftest");
  // A tetrahedron at the origin with unit legs, volume 1/6, with colour columns after each facet's
  // indices.
  writeFile(dir.file("r.off"),
            "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n"
            "3 0 2 1 0.999999 0.5 0.5\n3 0 1 3 0.999999 0.5 0.5\n"
            "3 0 3 2 0.499999 1 0.5\n3 1 2 3 0.499999 1 0.5\n");
  ResultMesh m;
  std::string err;
  ASSERT_TRUE(readResultOFF(dir.file("r.off"), m, &err)) << err;
  EXPECT_EQ(m.loops.size(), 4u);
  // Colours are kept as read, here the red value of the third facet.
  EXPECT_DOUBLE_EQ(m.colors[2][0], 0.499999);
  expectValidSolid(dir.file("r.off"), 1.0 / 6, 1e-12);

  // A facet line with indices but no colour is a format error.
  writeFile(dir.file("bad.off"), "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  EXPECT_FALSE(readResultOFF(dir.file("bad.off"), m, &err));  // colour missing
  writeFile(dir.file("empty.off"), "OFF\n0 0 0\n");
  // Zero points and zero loops make a closed solid of volume 0, so it passes even with zero
  // tolerances.
  EXPECT_TRUE(isValidSolid(dir.file("empty.off"), 0.0, 0, 0));
}

TEST(KnownSolids, VolumesAndClosure) {
  struct Case {
    const char* name;
    Mesh mesh;
    double volume, relTol;
  };
  // Smooth-solid volumes are 4/3 pi r^3 for the spheres (r = 2 gives 32 pi / 3) and 2 pi^2 R r^2
  // for the torus, hence the looser tolerances of those cases.
  const double R = 2, r = 0.5;
  const int nu = 64, nv = 32;
  // Exact volumes of the polyhedral approximations where they have a closed
  // form, otherwise the smooth solid with a loose tolerance.
  const double prism = 0.5 * 24 * 1.5 * 1.5 * std::sin(2 * kPi / 24) * 2.0;
  // A uniform scale by 2 multiplies the volume by 2^3 = 8; the mirror keeps the expected volume
  // positive, so the mirrored mesh must still face outwards to pass.
  Case cases[] = {
      {"box", box(Vec3(-1, -2, -3), Vec3(1, 2, 3)), 48, 1e-14},
      {"rotated box", rotate(box(Vec3(0, 0, 0), Vec3(1, 2, 3)), 7u, Vec3(0.5, 1, 1.5)), 6, 1e-13},
      {"cylinder", cylinder(24, 1.5, -1, 1), prism, 1e-13},
      {"scaled cylinder", scale(cylinder(24, 1.5, -1, 1), 2.0), 8 * prism, 1e-13},
      {"mirrored cylinder", scale(cylinder(24, 1.5, -1, 1), Vec3(-1, 1, 1)), prism, 1e-13},
      {"icosphere", icosphere(4, 1.0, Vec3(3, 1, 2)), 4 * kPi / 3, 3e-3},
      {"uv sphere", uvSphere(60, 120, 2.0, Vec3(-1, 0, 5)), 4 * kPi * 8 / 3, 3e-3},
      {"torus", torus(R, r, nu, nv, Vec3(0, 1, 0)), 2 * kPi * kPi * R * r * r, 1e-2},
      {"bumpy sphere", bumpySphere(3, 1.0, Vec3(), 0.0, 3, 0), 4 * kPi / 3, 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectValidSolid(c.mesh, c.volume, c.relTol);
  }
  EXPECT_EQ(uvSphereWithTriangles(80000).triangleCount(), 80088u);
  // 1280 = 20 * 4^3.
  EXPECT_EQ(icosphere(3).triangleCount(), 1280u);
}

TEST(KnownSolids, RandomHullIsClosedAndConvex) {
  for (uint32_t seed = 1; seed <= 5; seed++) {
    SCOPED_TRACE(seed);
    Mesh h = randomConvex(25, seed, 1.0, Vec3(1, 2, 3));
    double v = signedVolume(h);
    // A positive volume shows the hull's loops face outwards; that same volume then serves as the
    // expected one, so the next check tests closure and form.
    EXPECT_GT(v, 0.3);
    expectValidSolid(h, v, 1e-12);
    // Every hull point lies behind every facet plane.
    for (const HalfSpace& hs : facetHalfSpaces(h))
      for (const Vec3& p : h.points) EXPECT_LE(solx::dot(hs.n, p) - hs.d, 1e-12);
  }
}

TEST(ConvexOracle, TwoBoxesMatchAnalyticOverlap) {
  std::vector<Mesh> m = {box(Vec3(0, 0, 0), Vec3(2, 3, 4)), box(Vec3(1, -1, 2.5), Vec3(5, 2, 9))};
  // The overlap spans x 1..2, y 0..2 and z 2.5..4, giving 1 * 2 * 1.5 = 3; the boxes hold 2 * 3 *
  // 4 = 24 and 4 * 3 * 6.5 = 78.
  const double inter = 1 * 2 * 1.5;
  EXPECT_NEAR(intersectionVolume(m, 3), inter, 1e-12);
  // Indexed by bit pattern, bit k set when inside mesh k: 1 is only the first box, 2 only the
  // second, 3 both, so the union is 24 + 78 - 3 = 99.
  std::vector<double> reg = regionVolumes(m);
  EXPECT_NEAR(reg[1], 24 - inter, 1e-12);
  EXPECT_NEAR(reg[2], 78 - inter, 1e-12);
  EXPECT_NEAR(reg[3], inter, 1e-12);
  EXPECT_NEAR(expectedVolume(reg, truthFor({"-union"}, 2)), 24 + 78 - inter, 1e-11);
  EXPECT_NEAR(expectedVolume(reg, truthFor({"-diff", "1"}, 2)), 24 - inter, 1e-12);
  EXPECT_NEAR(expectedVolume(reg, truthFor({"-xor"}, 2)), 24 + 78 - 2 * inter, 1e-11);
  // Disjoint boxes: empty intersection.
  std::vector<Mesh> apart = {box(Vec3(0, 0, 0), Vec3(1, 1, 1)), box(Vec3(2, 0, 0), Vec3(3, 1, 1))};
  EXPECT_EQ(intersectionVolume(apart, 3), 0.0);
}

TEST(ConvexOracle, RotatedBoxesMatchAnalyticOverlap) {
  // Both boxes rotated by the same rotation about the origin: the overlap
  // of axis-aligned boxes is preserved.
  Mat3 rot = randomRotation(11);
  // Before rotation the first two boxes share x 0.5..2, y 1..2, z 1.5..2 (0.75), the first and
  // third share x 0..1, y 0.25..1.5, z 0..1.75, and all three share x 0.5..1, y 1..1.5, z
  // 1.5..1.75.
  std::vector<Mesh> m = {rotate(box(Vec3(0, 0, 0), Vec3(2, 2, 2)), rot),
                         rotate(box(Vec3(0.5, 1, 1.5), Vec3(3, 4, 5)), rot),
                         rotate(box(Vec3(-1, 0.25, -1), Vec3(1, 1.5, 1.75)), rot)};
  EXPECT_NEAR(intersectionVolume(m, 3), 1.5 * 1 * 0.5, 1e-12);
  EXPECT_NEAR(intersectionVolume(m, 5), 1 * 1.25 * 1.75, 1e-12);
  EXPECT_NEAR(intersectionVolume(m, 7), 0.5 * 0.5 * 0.25, 1e-12);
  std::vector<double> reg = regionVolumes(m);
  EXPECT_NEAR(reg[7], 0.5 * 0.5 * 0.25, 1e-12);
  // Pattern 3 is inside the first two boxes but not the third, so the triple overlap is taken off.
  EXPECT_NEAR(reg[3], 1.5 * 1 * 0.5 - reg[7], 1e-12);
  double total = 0;
  for (double v : reg) total += v;
  // The sum over all patterns must equal the union's volume.
  EXPECT_NEAR(total, expectedVolume(reg, truthFor({"-union"}, 3)), 1e-12);
}

TEST(ConvexOracle, ClippingAHullByItsOwnPlanesGivesItsVolume) {
  // The hull of points on a sphere, rebuilt from a large box clipped by the
  // hull's facet planes, against the divergence theorem on the hull itself.
  Random rnd(3);
  std::vector<Vec3> pts;
  for (int i = 0; i < 40; i++) pts.push_back(rnd.onSphere() * 1.5 + Vec3(0.2, -0.1, 0.3));
  Mesh hull = convexHull(pts);
  // The box reaches 5 from the origin, well outside the hull of radius 1.5 around (0.2, -0.1,
  // 0.3), so the clipped result is the hull itself.
  Polytope p = polytopeFromMesh(box(Vec3(-5, -5, -5), Vec3(5, 5, 5)));
  for (const HalfSpace& h : facetHalfSpaces(hull)) p = clip(p, h);
  EXPECT_NEAR(volume(p), signedVolume(hull), 1e-12 * signedVolume(hull));
  // And the clipped polytope is itself a closed solid.
  ResultMesh rm;
  for (const auto& f : p.faces) {
    std::vector<int> loop;
    for (const Vec3& v : f) {
      int idx = -1;
      // Welds corners of neighbouring faces that agree within 1e-12, so shared edges use one index
      // and can pair; the last matching point wins.
      for (size_t k = 0; k < rm.points.size(); k++)
        if (solx::length(rm.points[k] - v) < 1e-12) idx = int(k);
      if (idx < 0) rm.points.push_back(v), idx = int(rm.points.size()) - 1;
      loop.push_back(idx);
    }
    rm.loops.push_back(loop);
  }
  rm.colors.resize(rm.loops.size());
  EXPECT_TRUE(isValidSolid(rm, signedVolume(hull), 1e-12));
}

TEST(ConvexOracle, InclusionExclusionAgreesWithPointSampling) {
  // Region volumes of three random hulls against a Monte-Carlo count with
  // exact convex point tests: a loose but independent check of the signs.
  std::vector<Mesh> m = {randomConvex(20, 1, 1.0, Vec3(0, 0, 0)),
                         randomConvex(20, 2, 1.0, Vec3(0.5, 0.2, 0)),
                         randomConvex(20, 3, 1.0, Vec3(0.2, 0.5, 0.3))};
  std::vector<double> reg = regionVolumes(m);
  std::vector<std::vector<HalfSpace>> hs;
  for (const Mesh& x : m) hs.push_back(facetHalfSpaces(x));
  Random rnd(9);
  const int n = 200000;
  std::vector<int> hits(8, 0);
  // The sampling box is 2.5 x 2.5 x 2.3, and boxVol * hits / n estimates each region only for the
  // part of it inside this box.
  const Vec3 lo(-1, -1, -1), hi(1.5, 1.5, 1.3);
  for (int i = 0; i < n; i++) {
    Vec3 q(rnd.uniform(lo.x, hi.x), rnd.uniform(lo.y, hi.y), rnd.uniform(lo.z, hi.z));
    int p = 0;
    for (int k = 0; k < 3; k++) {
      bool in = true;
      for (const HalfSpace& h : hs[k]) in = in && solx::dot(h.n, q) <= h.d;
      // Bit k of p is set when q is inside hull k, the same indexing as regionVolumes.
      p |= in << k;
    }
    hits[p]++;
  }
  const double boxVol = 2.5 * 2.5 * 2.3;
  for (int p = 1; p < 8; p++) {
    SCOPED_TRACE(p);
    EXPECT_GE(reg[p], 0);
    EXPECT_NEAR(reg[p], boxVol * hits[p] / n, 0.02);
  }
}

TEST(ConvexOracle, TruthFunctionsFollowTheirDefinitions) {
  struct Case {
    std::vector<std::string> op;
    int n;
    uint64_t pattern;
    bool value;
  };
  // Bit i of a pattern means inside mesh i: -inter with 3 meshes holds only for 7, all three, and
  // -csgtable 136 = 2^7 + 2^3 marks patterns 3 and 7 but not 5.
  const Case cases[] = {
      {{"-inter"}, 3, 7, true},          {{"-inter"}, 3, 3, false},
      {{"-union"}, 3, 4, true},          {{"-xor"}, 3, 7, true},
      {{"-xor"}, 3, 6, false},           {{"-min2"}, 4, 5, true},
      {{"-min2"}, 4, 8, false},          {{"-min-2"}, 5, 0b10101, true},
      {{"-min-2"}, 5, 0b10001, false},   {{"-diff", "1"}, 4, 1, true},
      {{"-diff", "1"}, 4, 0b101, false}, {{"-diff", "2"}, 4, 2, true},
      {{"-csgminn", "3"}, 4, 0b1011, true}, {{"-csgminn", "3"}, 4, 0b1001, false},
      {{"-csgnmesh", "2"}, 4, 0b1001, true}, {{"-csgnmesh", "2"}, 4, 0b1011, false},
      {{"-csgminmax", "2,3"}, 5, 0b111, true}, {{"-csgminmax", "2,3"}, 5, 0b1111, false},
      {{"-inter2union", "2"}, 4, 0b0101, true}, {{"-inter2union", "2"}, 4, 0b0011, false},
      {{"-csgtable", "136"}, 3, 3, true}, {{"-csgtable", "136"}, 3, 7, true},
      {{"-csgtable", "136"}, 3, 5, false}, {{"-csgprog", "01&2|"}, 3, 4, true},
      {{"-csgprog", "01&2|"}, 3, 1, false}, {{"-csgprog", "01-2*"}, 3, 5, false},
      {{"-csgprog", "01-2*"}, 3, 1, true}, {{"-csgprog", "0123+"}, 4, 8, true},
      {{"-csgprog", "01&23&+"}, 4, 0b1100, true}, {{"-AuBmC"}, 3, 2, true},
      {{"-AuBmC"}, 3, 6, false},         {{"-BuCmA"}, 3, 4, true},
      {{"-BuCmA"}, 3, 5, false},         {{"-AmBiC"}, 3, 5, true},
      {{"-AmBiC"}, 3, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op[0] + (c.op.size() > 1 ? " " + c.op[1] : "") + " pattern " +
                 std::to_string(c.pattern));
    EXPECT_EQ(truthFor(c.op, c.n)(c.pattern), c.value);
  }
  TempDir dir("selftest");
  writeFile(dir.file("t.bin"), std::string("\x00\x81", 2));  // patterns 8 and 15
  Truth t = truthFor({"-csglargetable", dir.file("t.bin")}, 4);
  EXPECT_TRUE(t(8));
  EXPECT_TRUE(t(15));
  EXPECT_FALSE(t(9));
  // The short program "01" and an unknown option are both rejected with invalid_argument when the
  // truth function is built.
  EXPECT_THROW(truthFor({"-csgprog", "01"}, 2), std::invalid_argument);
  EXPECT_THROW(truthFor({"-nope"}, 2), std::invalid_argument);
  std::vector<double> reg = {0, 1, 2, 3};
  // The table "1" sets only pattern 0, the space outside every mesh, and expectedVolume refuses it
  // with domain_error.
  EXPECT_THROW(expectedVolume(reg, truthFor({"-csgtable", "1"}, 2)), std::domain_error);
}

TEST(Runner, CapturesOutputAndStatus) {
  // The shell's stdout, stderr and exit code are captured separately.
  RunResult r = runProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  // A process killed by a signal reports the signal number and an exitStatus of -1.
  RunResult k = runProgram("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(k.signal, 9);
  EXPECT_EQ(k.exitStatus, -1);
}

}  // namespace
}  // namespace solx_test
