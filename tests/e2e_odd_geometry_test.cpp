// Odd geometry that users' files hold, run end to end through the library:
// meshes at extreme scales, crowds of identical or nearly coplanar meshes,
// prisms with non-convex caps (as CAD exports write them), facets reaching
// far out of the meshes, each case checked against a volume
// computed independently of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"

namespace solx_test {
namespace {

// Options of the command line as the library's operation and settings: an
// operation option with its argument, "-tess", "-tess3", and the
// perturbation "-random.rotation -random.translation <t>" with the default
// revert.
struct Run {
  std::string operation = "-inter";
  solimix::Settings settings;
};

Run runFor(const std::vector<std::string>& options) {
  Run run;
  for (size_t i = 0; i < options.size(); i++) {
    const std::string& o = options[i];
    if (o == "-tess") {
      run.settings.tessellation = solimix::Tessellation::ConvexPolygons;
    } else if (o == "-tess3") {
      run.settings.tessellation = solimix::Tessellation::Triangles;
    } else if (o == "-random.rotation") {
      run.settings.randomRotation = true;
      run.settings.revert = 7;
    } else if (o == "-random.translation" && i + 1 < options.size()) {
      run.settings.randomTranslation = std::stod(options[++i]);
      run.settings.revert = 7;
    } else if (o == "-diff" && i + 1 < options.size()) {
      run.operation = o + " " + options[++i];
    } else {
      run.operation = o;
    }
  }
  return run;
}

// Computes the meshes with `options`; the result as the default result file
// holds it (ten significant digits).
ResultMesh computeOn(const std::vector<Mesh>& meshes, const std::vector<std::string>& options,
                     std::vector<solimix::Result::ErrorCount>* errors = nullptr) {
  const Run run = runFor(options);
  const solimix::Result r =
      solimix::compute(solimix::Operation::parse(run.operation), toApi(meshes), run.settings);
  if (errors) {
    *errors = r.errors;
  } else {
    for (const solimix::Result::ErrorCount& e : r.errors)
      ADD_FAILURE() << e.count << " times " << e.text;
  }
  return roundedAsWritten(toResultMesh(r));
}

// ---------------------------------------------------------------- scale

struct ScaleCase {
  std::string name;
  double scale;
  std::vector<std::string> options;
};

// Printed by name: the default printer shows the bytes, heap addresses
// included, and the ctest names would change with every build.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

std::string scaleCaseName(const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; }

class ExtremeScale : public ::testing::TestWithParam<ScaleCase> {};

// The result at scale s, brought back to unit size, is the unit-size result.
// The oracle's volumes are computed at unit size: at s = 1e100 the volume
// itself would overflow.
TEST_P(ExtremeScale, ResultIsTheUnitResultScaled) {
  const ScaleCase& c = GetParam();
  Mesh cube = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  Mesh offset = box(Vec3(0.5, 0.4, 0.3), Vec3(1.5, 1.4, 1.3));
  Mesh sphere = randomConvex(40, 5, 0.7, Vec3(0.61, 0.57, 0.53));
  struct Pair {
    Mesh a, b;
  };
  for (const Pair& p : {Pair{cube, offset}, Pair{cube, sphere}}) {
    double va = intersectionVolume({p.a, p.b}, 1), vb = intersectionVolume({p.a, p.b}, 2);
    double vi = intersectionVolume({p.a, p.b}, 3);
    for (bool unite : {false, true}) {
      std::vector<std::string> options = c.options;
      options.push_back(unite ? "-union" : "-inter");
      SCOPED_TRACE(c.name + (unite ? " union" : " inter"));
      ResultMesh result = computeOn({scale(p.a, c.scale), scale(p.b, c.scale)}, options);
      for (Vec3& q : result.points) q = q * (1 / c.scale);
      EXPECT_TRUE(isValidSolid(result, unite ? va + vb - vi : vi, 1e-6));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, ExtremeScale,
    ::testing::Values(ScaleCase{"Unit", 1, {}}, ScaleCase{"Large1e100", 1e100, {}},
                      ScaleCase{"Small1e100", 1e-100, {}}, ScaleCase{"Large1e300", 1e300, {}},
                      ScaleCase{"Small1e300", 1e-300, {}},
                      ScaleCase{"Large2p1000", std::ldexp(1.0, 1000), {}},
                      ScaleCase{"Small2p1000", std::ldexp(1.0, -1000), {}},
                      // The translation is a length of the input: it follows the scale.
                      ScaleCase{"PerturbedLarge", 1e100,
                                {"-random.rotation", "-random.translation", "1e94"}},
                      ScaleCase{"PerturbedSmall", 1e-100,
                                {"-random.rotation", "-random.translation", "1e-106"}}),
    scaleCaseName);

// Scaling by a power of two changes no mantissa bit: the results at 2^k
// and at 1 hold the same numbers up to the printed digits.
TEST(ExtremeScale, PowerOfTwoScaleGivesTheSameFacets) {
  Mesh a = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  Mesh b = icosphere(2, 0.7, Vec3(0.61, 0.57, 0.53));
  ResultMesh ru = computeOn({a, b}, {});
  double s = std::ldexp(1.0, 400);
  ResultMesh rl = computeOn({scale(a, s), scale(b, s)}, {});
  ASSERT_EQ(ru.loops, rl.loops);
  ASSERT_EQ(ru.points.size(), rl.points.size());
  for (size_t i = 0; i < ru.points.size(); i++)
    for (int k = 0; k < 3; k++) EXPECT_NEAR(rl.points[i][k] / s, ru.points[i][k], 1e-9) << i;
}

// ---------------------------------------------------------------- crowds

// Volume of the points covered by a number of axis-aligned boxes that
// `keep` accepts, exactly by coordinate compression.
template <class Keep>
double boxesVolume(const std::vector<Vec3>& lo, const std::vector<Vec3>& hi, Keep keep) {
  std::vector<double> c[3];
  for (int k = 0; k < 3; k++) {
    for (size_t i = 0; i < lo.size(); i++) {
      c[k].push_back(lo[i][k]);
      c[k].push_back(hi[i][k]);
    }
    std::sort(c[k].begin(), c[k].end());
  }
  double v = 0;
  for (size_t a = 0; a + 1 < c[0].size(); a++)
    for (size_t b = 0; b + 1 < c[1].size(); b++)
      for (size_t d = 0; d + 1 < c[2].size(); d++) {
        Vec3 m((c[0][a] + c[0][a + 1]) / 2, (c[1][b] + c[1][b + 1]) / 2, (c[2][d] + c[2][d + 1]) / 2);
        int covered = 0;
        for (size_t i = 0; i < lo.size(); i++)
          covered += m.x > lo[i].x && m.x < hi[i].x && m.y > lo[i].y && m.y < hi[i].y && m.z > lo[i].z &&
                     m.z < hi[i].z;
        if (keep(covered)) v += (c[0][a + 1] - c[0][a]) * (c[1][b + 1] - c[1][b]) * (c[2][d + 1] - c[2][d]);
      }
  return v;
}

struct Crowd {
  std::string name;
  std::vector<Mesh> meshes;
  std::vector<std::string> options;
  // Exact volume of the result; NaN where the exact run cannot be exact
  // (coplanar facets of different meshes): it must complete and list the
  // errors it met.
  double volume;
};

std::vector<Mesh> copies(const Mesh& m, int n) { return std::vector<Mesh>(size_t(n), m); }

// n unit cubes, cube i moved by i * step along `dir`: parallel facets step apart.
std::vector<Mesh> steppedCubes(int n, double step, const Vec3& dir, std::vector<Vec3>* lo = nullptr,
                               std::vector<Vec3>* hi = nullptr) {
  std::vector<Mesh> out;
  for (int i = 0; i < n; i++) {
    Vec3 o = dir * (i * step);
    out.push_back(box(o, o + Vec3(1, 1, 1)));
    if (lo) lo->push_back(o);
    if (hi) hi->push_back(o + Vec3(1, 1, 1));
  }
  return out;
}

std::vector<Crowd> crowds() {
  const double kDegenerate = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::string> perturb = {"-random.rotation", "-random.translation", "1e-6"};
  auto with = [](std::vector<std::string> a, const std::string& op) {
    a.push_back(op);
    return a;
  };
  Mesh ico = icosphere(0);
  Mesh sphere = icosphere(2);
  double vIco = std::fabs(signedVolume(ico)), vSphere = std::fabs(signedVolume(sphere));
  std::vector<Vec3> lo, hi;
  std::vector<Mesh> diagonal = steppedCubes(24, 1e-4, Vec3(1, 1, 1), &lo, &hi);
  std::vector<Mesh> alongX = steppedCubes(24, 1e-4, Vec3(1, 0, 0));
  double reach = 23e-4;  // the last cube's offset
  std::vector<Crowd> c;
  // Ten or more copies would put twenty polygons (two facets times ten
  // meshes) in every cell along an edge, which no split separates: copies
  // are computed once, exactly.
  c.push_back({"TenIcosahedra", copies(ico, 10), {"-inter"}, vIco});
  c.push_back({"TwentyIcosahedraUnion", copies(ico, 20), {"-union"}, vIco});
  c.push_back({"TenIcosahedraPerturbedInter", copies(ico, 10), with(perturb, "-inter"), vIco});
  c.push_back({"TenIcosahedraPerturbedUnion", copies(ico, 10), with(perturb, "-union"), vIco});
  c.push_back({"SixteenIcospheres", copies(sphere, 16), {"-union"}, vSphere});
  c.push_back({"SixteenIcospheresPerturbedInter", copies(sphere, 16), with(perturb, "-inter"), vSphere});
  c.push_back({"SixteenIcospheresPerturbedUnion", copies(sphere, 16), with(perturb, "-union"), vSphere});
  // Facets 1e-4 apart: separating them takes cells 1e-4 across.
  c.push_back({"CubesStepped1e-4Inter", diagonal, {"-inter"}, std::pow(1 - reach, 3)});
  c.push_back({"CubesStepped1e-4Union", diagonal, {"-union"}, boxesVolume(lo, hi, [](int n) { return n > 0; })});
  c.push_back({"CubesStepped1e-4Xor", diagonal, {"-xor"}, boxesVolume(lo, hi, [](int n) { return n % 2 == 1; })});
  c.push_back({"CubesStepped1e-4Min2", diagonal, {"-min2"}, boxesVolume(lo, hi, [](int n) { return n >= 2; })});
  c.push_back({"CubesSharingFourPlanes", alongX, {"-inter"}, kDegenerate});
  c.push_back({"CubesSharingFourPlanesPerturbedInter", alongX, with(perturb, "-inter"), 1 - reach});
  c.push_back({"CubesSharingFourPlanesPerturbedUnion", alongX, with(perturb, "-union"), 1 + reach});
  return c;
}

void PrintTo(const Crowd& c, std::ostream* os) { *os << c.name; }

std::string crowdName(const ::testing::TestParamInfo<Crowd>& info) {
  std::string n = info.param.name;
  std::replace(n.begin(), n.end(), '-', 'm');
  return n;
}

class CrowdedScene : public ::testing::TestWithParam<Crowd> {};

TEST_P(CrowdedScene, CompletesWithTheExactSolidOrListsTheErrors) {
  const Crowd& c = GetParam();
  std::vector<solimix::Result::ErrorCount> errors;
  const ResultMesh result = computeOn(c.meshes, c.options, &errors);
  if (std::isnan(c.volume)) {
    ASSERT_FALSE(errors.empty());
    for (const solimix::Result::ErrorCount& e : errors) EXPECT_GT(e.count, 0) << e.text;
    return;
  }
  for (const solimix::Result::ErrorCount& e : errors)
    ADD_FAILURE() << e.count << " times " << e.text;
  EXPECT_TRUE(isValidSolid(result, c.volume, 1e-6));
}

INSTANTIATE_TEST_SUITE_P(Meshes, CrowdedScene, ::testing::ValuesIn(crowds()), crowdName);

// ---------------------------------------------------------------- non-convex caps

using Outline = std::vector<std::array<double, 2>>;  // counter-clockwise seen from +z

// The outline extruded from z0 to z1: two caps of one facet each (not
// convex) and one quadrilateral per outline edge.
Mesh prism(const Outline& o, double z0, double z1) {
  Mesh m;
  int n = int(o.size());
  for (double z : {z0, z1})
    for (const auto& p : o) m.points.push_back(Vec3(p[0], p[1], z));
  std::vector<int> bottom, top;
  for (int i = 0; i < n; i++) {
    bottom.push_back(n - 1 - i);
    top.push_back(n + i);
    int j = (i + 1) % n;
    m.facets.push_back({i, j, n + j, n + i});
  }
  m.facets.push_back(bottom);
  m.facets.push_back(top);
  return m;
}

double area(const Outline& o) {
  double a = 0;
  for (size_t i = 0; i < o.size(); i++) {
    const auto &p = o[i], &q = o[(i + 1) % o.size()];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return a / 2;
}

// Area of the outline inside the rectangle: the outline clipped by the
// rectangle's four half-planes (Sutherland-Hodgman keeps the area of a
// non-convex outline right; the bridges it may leave have no area).
double areaInRectangle(Outline o, double x0, double y0, double x1, double y1) {
  struct Side {
    int axis;
    double value, sign;  // keep points with sign * (p[axis] - value) >= 0
  };
  for (const Side& s : {Side{0, x0, 1}, Side{0, x1, -1}, Side{1, y0, 1}, Side{1, y1, -1}}) {
    Outline out;
    for (size_t i = 0; i < o.size(); i++) {
      const auto &p = o[i], &q = o[(i + 1) % o.size()];
      double dp = s.sign * (p[size_t(s.axis)] - s.value), dq = s.sign * (q[size_t(s.axis)] - s.value);
      if (dp >= 0) out.push_back(p);
      if ((dp >= 0) != (dq >= 0)) {
        double t = dp / (dp - dq);
        out.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])});
      }
    }
    o = out;
  }
  return o.size() < 3 ? 0 : area(o);
}

Outline star(int points, double rOut, double rIn, double cx, double cy) {
  Outline o;
  for (int i = 0; i < 2 * points; i++) {
    double a = M_PI * i / points, r = i % 2 ? rIn : rOut;
    o.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return o;
}

struct CapCase {
  std::string name;
  Outline outline;
  Vec3 boxLo, boxHi;  // box cutting the prism (z from 0 to 1)
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

std::string capCaseName(const ::testing::TestParamInfo<CapCase>& info) { return info.param.name; }

class NonConvexCaps : public ::testing::TestWithParam<CapCase> {};

// Every operation of the prism with a box, plain and tessellated, against
// areas of the outline clipped by the box.
TEST_P(NonConvexCaps, PrismAndBoxGiveExactSolids) {
  const CapCase& c = GetParam();
  Mesh p = prism(c.outline, 0, 1), b = box(c.boxLo, c.boxHi);
  double vp = area(c.outline), vb = std::fabs(signedVolume(b));
  double vi = areaInRectangle(c.outline, c.boxLo.x, c.boxLo.y, c.boxHi.x, c.boxHi.y) *
              (std::min(1.0, c.boxHi.z) - std::max(0.0, c.boxLo.z));
  struct Op {
    std::string arg;
    double volume;
  };
  for (const Op& op : {Op{"-inter", vi}, Op{"-union", vp + vb - vi}, Op{"-xor", vp + vb - 2 * vi},
                       Op{"-diff", vp - vi}})
    for (const char* tess : {"", "-tess", "-tess3"}) {
      std::vector<std::string> options = {op.arg};
      if (op.arg == "-diff") options.push_back("1");
      if (*tess) options.push_back(tess);
      SCOPED_TRACE(c.name + " " + op.arg + " " + tess);
      EXPECT_TRUE(isValidSolid(computeOn({p, b}, options), op.volume, 1e-9));
    }
  // Beside a box it does not touch, the prism comes back whole.
  std::vector<solimix::Result::ErrorCount> errors;
  EXPECT_TRUE(
      isValidSolid(computeOn({p, box(Vec3(5, 5, 5), Vec3(6, 6, 6))}, {"-union", "-tess3"}, &errors),
                   vp + 1, 1e-9));
}

// Moved off round coordinates: a vertex or an edge lying exactly in a
// kd-tree split plane, or a box edge meeting a diagonal of the split caps,
// is a degenerate position of its own, which these cases do not test.
Outline shifted(Outline o) {
  for (auto& p : o) {
    p[0] += 0.0137;
    p[1] += 0.0291;
  }
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Prisms, NonConvexCaps,
    ::testing::Values(
        CapCase{"LShape", shifted({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}), {0.53, 0.31, 0.21},
                {1.71, 1.63, 0.73}},
        // A collinear point on an edge, as CAD writes where a side is split.
        CapCase{"LShapeWithEdgePoint", shifted({{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}),
                {0.53, 0.31, -0.47}, {2.51, 1.63, 0.73}},
        CapCase{"UShape", shifted({{0, 0}, {3, 0}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}),
                {0.47, 0.53, 0.31}, {2.57, 1.49, 1.53}},
        CapCase{"Star", star(5, 1, 0.4, 0.1, 0.2), {-0.31, -0.23, 0.11}, {1.37, 0.93, 0.91}},
        CapCase{"ManyPointedStar", star(17, 1, 0.7, 0.013, 0.029), {-0.57, -0.43, 0.27}, {0.83, 1.51, 0.77}}),
    capCaseName);

// ---------------------------------------------------------------- far-reaching facets

// A long thin tetrahedron from a small triangle at `base`, inside the
// spheres, to `far`.
Mesh needle(const Vec3& far, const Vec3& base = Vec3()) {
  return convexHull({base, base + Vec3(0.02, 0, 0), base + Vec3(0, 0.02, 0), far});
}

struct ReachCase {
  std::string name;
  std::vector<Mesh> meshes;
  std::vector<std::string> operation;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReachCase> reachCases() {
  const Mesh a = uvSphereWithTriangles(1200, 1.0, Vec3(0, 0, 0));
  const Mesh b = uvSphereWithTriangles(1200, 1.0, Vec3(0.5, 0.3, 0.2));
  const Vec3 far(40, 30, 20);
  return {
      {"NeedleInter", {a, b, needle(far)}, {"-inter"}},
      {"NeedleUnion", {a, b, needle(far)}, {"-union"}},
      {"NeedleXor", {a, b, needle(far)}, {"-xor"}},
      {"NeedlesBothWaysMin2",
       {a, b, needle(far), needle(far * -1, Vec3(0.1, -0.2, 0.05))},
       {"-min2"}},
      {"NeedleDiff", {a, needle(far), b}, {"-diff", "1"}},
  };
}

class FarReachingFacets : public ::testing::TestWithParam<ReachCase> {};

// Facets reaching from inside two spheres far out of them cross every cell
// around the spheres. The cells must still be split down to the spheres'
// facets (they were searched as one leaf of thousands of pieces, minutes
// for chained results); the result is the exact solid of convex meshes.
TEST_P(FarReachingFacets, GiveTheExactSolid) {
  const ReachCase& c = GetParam();
  const ResultMesh result = computeOn(c.meshes, c.operation);
  const double expected =
      expectedVolume(regionVolumes(c.meshes), truthFor(c.operation, int(c.meshes.size())));
  EXPECT_TRUE(isValidSolid(result, expected, 1e-6));
}

std::string reachName(const ::testing::TestParamInfo<ReachCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Meshes, FarReachingFacets, ::testing::ValuesIn(reachCases()), reachName);

// A mesh of facets of no area (three points on a line, their normals not
// numbers) reaching far out of the spheres, as a broken chained result holds
// them: it bounds nothing, so every operation reads it as empty; its facets
// are listed and none of them reaches the result (they were kept by a union,
// a result of zero-area loops).
TEST(FarReachingFacets, ZeroAreaMeshIsListedAndBoundsNothing) {
  Mesh fin;
  fin.points = {{0, 0, 0}, {20, 15, 10}, {40, 30, 20}};
  fin.facets = {{0, 1, 2}, {0, 2, 1}};
  const Mesh a = uvSphereWithTriangles(1200),
             b = uvSphereWithTriangles(1200, 1.0, Vec3(0.5, 0.3, 0.2));
  const std::vector<double> regions = regionVolumes({a, b});
  const struct {
    const char* operation;
    double volume;
  } cases[] = {
      {"-union", expectedVolume(regions, truthFor({"-union"}, 2))},
      {"-inter", 0.0},
      {"-xor", expectedVolume(regions, truthFor({"-xor"}, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    std::vector<solimix::Result::ErrorCount> errors;
    const ResultMesh result = computeOn({a, b, fin}, {c.operation}, &errors);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].count, 2);
    EXPECT_NE(errors[0].text.find("normal is NaN"), std::string::npos) << errors[0].text;
    if (c.volume == 0.0)
      EXPECT_TRUE(result.loops.empty());
    else
      EXPECT_TRUE(isValidSolid(result, c.volume, 1e-6));
  }
}

// A unit box whose front bottom edge (y = z = 0) carries an extra vertex at
// x = 0.5, used by the bottom face and closed against the front face by a
// zero-area triangle along the edge, as a mended T-junction leaves it.
Mesh boxWithZeroAreaFacet() {
  Mesh m;
  m.points = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0.5, 0, 0},
              {0, 0, 1}, {0, 1, 1}, {1, 1, 1}, {1, 0, 1}};
  m.facets = {{0, 1, 2, 3, 4}, {0, 3, 8, 5}, {3, 0, 4},   {5, 8, 7, 6},
              {3, 2, 7, 8},    {2, 1, 6, 7}, {1, 0, 5, 6}};
  return m;
}

// The zero-area facet has no plane: it is listed once and nothing else is
// (no error that would call the result open), it is left out of the result,
// and every operation gives the exact solid of the plain box, with the
// extra vertex on both facets along the edge or on neither (no T-junction
// that the plain box's result does not have).
// The other box holds a part of the edge, is crossed by it, touches neither
// facet along the edge, or cuts only the front or only the bottom facet, so
// that a facet copied whole meets one built from its cut pieces.
TEST(ZeroAreaFacet, InsideAValidMeshIsListedAndTheResultIsExact) {
  const Mesh degenerate = boxWithZeroAreaFacet(), plain = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  const Vec3 corners[] = {{-0.25, -0.25, -0.25},
                          {0.3, -0.5, -0.5},
                          {0.5, 0.5, 0.5},
                          {0.25, -0.5, 0.5},
                          {0.25, 0.25, -0.5}};
  for (const Vec3& c : corners) {
    const Mesh other = box(c, c + Vec3(1, 1, 1));
    const std::vector<double> regions = regionVolumes({plain, other});
    for (const char* operation : {"-union", "-inter", "-xor", "-diff"}) {
      for (const char* tess : {"", "-tess3"}) {
        SCOPED_TRACE(std::string(operation) + " " + tess + " other box at " + std::to_string(c.x) +
                     " " + std::to_string(c.y) + " " + std::to_string(c.z));
        std::vector<std::string> options = {operation};
        if (options[0] == "-diff") options.push_back("1");
        const double volume = expectedVolume(regions, truthFor(options, 2));
        if (*tess) options.push_back(tess);
        std::vector<solimix::Result::ErrorCount> errors;
        const ResultMesh result = computeOn({degenerate, other}, options, &errors);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.size(), 1u) << errors.back().text;
        EXPECT_EQ(errors[0].count, 1);
        EXPECT_NE(errors[0].text.find("normal is NaN"), std::string::npos) << errors[0].text;
        EXPECT_TRUE(isValidSolid(result, volume, 1e-9));
        // Triangles of non-convex loops may end on another's edge (the
        // plain box's result has those too); none may come from the edge
        // along the zero-area facet.
        EXPECT_EQ(checkSolid(result).tJunctionSplits,
                  checkSolid(computeOn({plain, other}, options)).tJunctionSplits);
      }
    }
  }
}

}  // namespace
}  // namespace solx_test
