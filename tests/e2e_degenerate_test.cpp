// Degenerate input run end to end (in process, and through the binary for
// what the command line prints): boxes in special position (shared face
// planes, touching faces, edges and corners, identical copies, a copy turned
// by 1e-9 rad, a facet in a kd-tree split plane). With the random rotation and
// a translation of 1e-6 of the size, and the default revert, every operation
// must give a closed, consistently oriented solid with the exact volume,
// whose loops lie in input facet planes. Without the perturbation the same
// input must still run to completion, and with "-random.auto" it must give
// the exact solid. Identical copies of everyday meshes cancel or coincide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

struct Scene {
  std::string name;
  Mesh a, b;
  double interVolume;  // exact volume of a AND b
  std::vector<std::string> extra;
};
// Printed by name: the default printer shows the bytes, heap addresses
// included, and the ctest names would change with every build.
void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

double boxOverlap(const Vec3& lo1, const Vec3& hi1, const Vec3& lo2, const Vec3& hi2) {
  double v = 1;
  for (int k = 0; k < 3; k++) v *= std::max(0.0, std::min(hi1[k], hi2[k]) - std::max(lo1[k], lo2[k]));
  return v;
}

Scene boxScene(const std::string& name, const Vec3& lo, const Vec3& hi, std::vector<std::string> extra = {}) {
  Vec3 o(0, 0, 0), u(1, 1, 1);
  return {name, box(o, u), box(lo, hi), boxOverlap(o, u, lo, hi), extra};
}

std::vector<Scene> scenes() {
  std::vector<Scene> s;
  s.push_back(boxScene("SharedFacePlanes", {0.5, 0.5, 0}, {1.5, 1.5, 1}));
  s.push_back(boxScene("TouchingFaces", {0.5, 0.5, 1}, {1.5, 1.5, 2}));
  s.push_back(boxScene("TouchingEdges", {1, 1, 0}, {2, 2, 1}));
  s.push_back(boxScene("TouchingCorners", {1, 1, 1}, {2, 2, 2}));
  s.push_back(boxScene("IdenticalCopies", {0, 0, 0}, {1, 1, 1}));
  // The root cell spans x in [0, 1.5]: its first split is at x = 0.75, the
  // plane of the second box's facet.
  s.push_back(boxScene("FacetInSplitPlane", {0.75, 0.2, 0.2}, {1.5, 0.8, 0.8}, {"-kdtree.max_in_leaf", "4"}));
  Mesh a = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  Mesh turned = rotate(a, rotationFromAngles(1e-9, 2e-9, 3e-9), Vec3(0.5, 0.5, 0.5));
  // Intersection of two convex solids by clipping, independent of the program.
  s.push_back({"TurnedBy1e-9", a, turned, intersectionVolume({a, turned}, 3), {}});
  return s;
}

struct Op {
  std::vector<std::string> args;
  double (*volume)(double va, double vb, double vi);
  solimix::Operation operation() const {
    std::string text = args[0];
    for (size_t i = 1; i < args.size(); i++) text += " " + args[i];
    return solimix::Operation::parse(text);
  }
};

// The scene's further options (a tree setting), as the command line reads them.
solimix::Settings settingsOf(const Scene& s) {
  solimix::Settings settings;
  for (size_t i = 0; i + 1 < s.extra.size(); i += 2) {
    if (s.extra[i] == "-kdtree.max_in_leaf")
      settings.maxInLeaf = std::stoi(s.extra[i + 1]);
    else
      ADD_FAILURE() << "no setting for " << s.extra[i];
  }
  return settings;
}

// The perturbation of "-random.rotation -random.translation 1e-6
// -random.seed <seed>" with the command line's default revert (rotation,
// translations and the merge of the vertices moved back).
solimix::Settings perturbed(solimix::Settings s, int32_t seed) {
  s.randomRotation = true;
  s.randomTranslation = 1e-6;
  s.seed = seed;
  s.revert = 7;
  return s;
}

std::vector<Op> operations() {
  return {
      {{"-inter"}, [](double, double, double vi) { return vi; }},
      {{"-union"}, [](double va, double vb, double vi) { return va + vb - vi; }},
      {{"-xor"}, [](double va, double vb, double vi) { return va + vb - 2 * vi; }},
      {{"-diff", "1"}, [](double va, double, double vi) { return va - vi; }},
      {{"-csgprog", "10-"}, [](double, double vb, double vi) { return vb - vi; }},
  };
}

std::string commandLine(const std::vector<std::string>& args) {
  std::ostringstream s;
  s << "solimix";
  for (const std::string& a : args) s << " '" << a << "'";
  return s.str();
}

std::vector<HalfSpace> inputPlanes(const std::vector<Mesh>& inputs) {
  std::vector<HalfSpace> planes;
  for (const Mesh& m : inputs)
    for (const HalfSpace& h : facetHalfSpaces(m)) planes.push_back(h);
  return planes;
}

// Every vertex of the result lies, within tol, on at least three input facet
// planes, not all parallel: it is an input vertex, an input edge crossing a
// facet or three facets meeting, in input coordinates. (Two of the planes
// may be almost parallel: the edge of a box crossing the facet of a copy
// turned by 1e-9 is a genuine vertex of the exact result.)
::testing::AssertionResult verticesLieOnInputPlanes(const ResultMesh& r, const std::vector<HalfSpace>& planes,
                                                    double tol) {
  for (size_t v = 0; v < r.points.size(); v++) {
    std::vector<Vec3> normals;
    for (const HalfSpace& h : planes)
      if (std::fabs(dot(h.n, r.points[v]) - h.d) <= tol) normals.push_back(h.n);
    bool crossing = false;
    for (size_t i = 1; i < normals.size(); i++) crossing |= length(cross(normals[0], normals[i])) > 0.1;
    if (normals.size() < 3 || !crossing)
      return ::testing::AssertionFailure() << "vertex " << v << " (" << r.points[v].x << " " << r.points[v].y
                                           << " " << r.points[v].z << ") lies on " << normals.size()
                                           << " input planes";
  }
  return ::testing::AssertionSuccess();
}

// Every loop lies in the plane of one input facet, within tol.
::testing::AssertionResult loopsLieInInputPlanes(const ResultMesh& r, const std::vector<HalfSpace>& planes,
                                                 double tol) {
  for (size_t l = 0; l < r.loops.size(); l++) {
    double best = INFINITY;
    for (const HalfSpace& h : planes) {
      double worst = 0;
      for (int v : r.loops[l]) worst = std::max(worst, std::fabs(dot(h.n, r.points[size_t(v)]) - h.d));
      best = std::min(best, worst);
    }
    if (best > tol)
      return ::testing::AssertionFailure() << "loop " << l << " is " << best << " away from every input plane";
  }
  return ::testing::AssertionSuccess();
}

class Degenerate : public ::testing::TestWithParam<Scene> {};

TEST_P(Degenerate, PerturbedRunsGiveExactClosedSolids) {
  const Scene& s = GetParam();
  const std::vector<solimix::Mesh> meshes = {toApi(s.a), toApi(s.b)};
  double va = std::fabs(signedVolume(s.a)), vb = std::fabs(signedVolume(s.b));
  solx::Box bb = s.a.bbox();
  bb.extend(s.b.bbox());
  double diag = length(bb.max - bb.min);
  std::vector<HalfSpace> planes = inputPlanes({s.a, s.b});
  for (int32_t seed : {0, 7}) {
    for (const Op& op : operations()) {
      SCOPED_TRACE(commandLine(op.args) + " perturbed, seed " + std::to_string(seed));
      const solimix::Result r =
          solimix::compute(op.operation(), meshes, perturbed(settingsOf(s), seed));
      double expected = op.volume(va, vb, s.interVolume);
      // As the default result file holds it (ten significant digits).
      const ResultMesh result = roundedAsWritten(toResultMesh(r));
      // Relative 1e-6 of the result, and as much of the input size where the
      // exact result is empty.
      EXPECT_TRUE(isValidSolid(result, expected, 1e-6, 1e-6 * std::max(va, vb)));
      EXPECT_TRUE(verticesLieOnInputPlanes(result, planes, 1e-9 * diag));
      // Vertices closer than the merge distance (1e-8) become one, so a loop
      // may hold a vertex of another facet that far from its plane.
      EXPECT_TRUE(loopsLieInInputPlanes(result, planes, 1e-8 + 1e-9 * diag));
    }
  }
}

TEST_P(Degenerate, UnperturbedRunsComplete) {
  const Scene& s = GetParam();
  TempDir dir("degenerate-raw-" + s.name);
  writeOFF(s.a, dir.file("a.off"));
  writeOFF(s.b, dir.file("b.off"));
  for (const Op& op : operations()) {
    std::vector<std::string> args = {"-O", dir.file("out.off")};
    args.insert(args.end(), op.args.begin(), op.args.end());
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    args.push_back(dir.file("a.off"));
    args.push_back(dir.file("b.off"));
    SCOPED_TRACE(commandLine(args));
    RunResult r = runSolimix(args);
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_TRUE(fileExists(dir.file("out.off")));
    // Registered problems are listed with their counts, never fatal, and
    // the summary points to the fallback.
    size_t at = r.out.find("Encountered errors during CSG computation:\n");
    if (at != std::string::npos) {
      EXPECT_NE(r.out.find(" times ", at), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nThe result may be open: -random.auto reruns", at), std::string::npos) << r.out;
    }
  }
}

// "-random.auto": the exact run, and the perturbed one when the exact run
// registered errors. Coplanar and touching facets of two meshes defeat the
// exact run whatever the tree does; the fallback must give the exact solid.
TEST_P(Degenerate, AutoFallbackGivesExactClosedSolids) {
  const Scene& s = GetParam();
  TempDir dir("degenerate-auto-" + s.name);
  writeOFF(s.a, dir.file("a.off"));
  writeOFF(s.b, dir.file("b.off"));
  double va = std::fabs(signedVolume(s.a)), vb = std::fabs(signedVolume(s.b));
  // Identical copies are computed once: the exact run needs no fallback.
  // Boxes touching along a face close exactly for some operations (the
  // union, the difference) since crossings that tie are ordered on the
  // facets' planes; the fallback must still give the exact solid for the
  // others.
  bool exactFails = s.name == "SharedFacePlanes";
  for (const Op& op : operations()) {
    std::vector<std::string> args = {"-O", dir.file("out.off"), "-random.auto"};
    args.insert(args.end(), op.args.begin(), op.args.end());
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    args.push_back(dir.file("a.off"));
    args.push_back(dir.file("b.off"));
    SCOPED_TRACE(commandLine(args));
    RunResult r = runSolimix(args);
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_TRUE(isValidSolid(dir.file("out.off"), op.volume(va, vb, s.interVolume), 1e-6, 1e-6 * std::max(va, vb)));
    EXPECT_EQ(r.out.find("The result may be open"), std::string::npos) << r.out;
    if (exactFails) {
      EXPECT_EQ(r.out.rfind("Used the perturbed run (-random.rotation -random.translation ", 0), 0u) << r.out;
    }
  }
}

// The fallback on the everyday scene that brought it about: a box with
// round coordinates inside an icosphere, both centred at the origin.
TEST(AutoFallback, BoxInsideAnIcosphere) {
  TempDir dir("auto-box-sphere");
  Mesh sphere = icosphere(3), cube = box(Vec3(-0.5, -0.5, -0.5), Vec3(0.5, 0.5, 0.5));
  writeOFF(cube, dir.file("box.off"));
  writeOFF(sphere, dir.file("sphere.off"));
  double vs = std::fabs(signedVolume(sphere));
  for (const Op& op : operations()) {
    std::vector<std::string> args = {"-O", dir.file("out.off"), "-random.auto"};
    args.insert(args.end(), op.args.begin(), op.args.end());
    args.push_back(dir.file("box.off"));
    args.push_back(dir.file("sphere.off"));
    SCOPED_TRACE(commandLine(args));
    RunResult r = runSolimix(args);
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_TRUE(isValidSolid(dir.file("out.off"), op.volume(1, vs, 1), 1e-9, 1e-9 * vs));
    EXPECT_EQ(r.out.find("The result may be open"), std::string::npos) << r.out;
  }
}

// Two identical UV spheres, one shifted along x: the pair is its own mirror
// image across the plane halfway between the centres, so the surfaces meet
// only in that plane, and wherever an edge of one sphere crosses the other
// sphere it meets the mirrored edge there (exactly for the rings, within
// rounding for the meridians and diagonals): edges of two meshes in
// contact, which the exact run cannot place (it lists the errors and points
// to the fallback). With "-random.auto" every operation gives the exact
// solid; shifted off the mirror plane the same spheres close without it
// (the everyday scenes).
TEST(AutoFallback, IdenticalUvSpheresShiftedAlongAnAxis) {
  struct Pair {
    const char* name;
    Mesh a, b;
  };
  const std::vector<Pair> pairs = {
      {"quads 11x22", uvSphereQuads(11, 22), uvSphereQuads(11, 22, 1.0, Vec3(0.5, 0, 0))},
      {"triangles 32x64", uvSphere(32, 64), uvSphere(32, 64, 1.0, Vec3(0.3, 0, 0))},
  };
  for (const Pair& p : pairs) {
    TempDir dir("auto-mirrored-spheres");
    writeOFF(p.a, dir.file("a.off"));
    writeOFF(p.b, dir.file("b.off"));
    const double va = std::fabs(signedVolume(p.a));
    const double vi = intersectionVolume({p.a, p.b}, 3);
    for (const Op& op : operations()) {
      for (bool fallback : {false, true}) {
        std::vector<std::string> args = {"-O", dir.file("out.off")};
        if (fallback) args.push_back("-random.auto");
        args.insert(args.end(), op.args.begin(), op.args.end());
        args.push_back(dir.file("a.off"));
        args.push_back(dir.file("b.off"));
        SCOPED_TRACE(std::string(p.name) + ": " + commandLine(args));
        RunResult r = runSolimix(args);
        ASSERT_EQ(r.exitStatus, 0) << describe(r);
        if (!fallback) {
          EXPECT_NE(r.out.find("\nThe result may be open: -random.auto reruns"), std::string::npos)
              << r.out;
          continue;
        }
        EXPECT_EQ(r.out.rfind("Used the perturbed run (-random.rotation -random.translation ", 0),
                  0u)
            << r.out;
        EXPECT_EQ(r.out.find("The result may be open"), std::string::npos) << r.out;
        EXPECT_TRUE(isValidSolid(dir.file("out.off"), op.volume(va, va, vi), 1e-9, 1e-9 * va));
      }
    }
  }
}

// A fallback that cannot help (a translation too small to separate two
// boxes sharing face planes) still writes its result and exits 0, saying so.
TEST(AutoFallback, ErrorsThatRemainAreReported) {
  TempDir dir("auto-remain");
  writeOFF(box(Vec3(0, 0, 0), Vec3(1, 1, 1)), dir.file("a.off"));
  writeOFF(box(Vec3(0.5, 0.5, 0), Vec3(1.5, 1.5, 1)), dir.file("b.off"));
  RunResult r = runSolimix({"-O", dir.file("out.off"), "-random.auto", "-random.translation",
                            "1e-300", "-xor", dir.file("a.off"), dir.file("b.off")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(r.out.rfind("Used the perturbed run (-random.rotation -random.translation 1e-300): the exact run "
                        "registered ", 0), 0u) << r.out;
  size_t summary = r.out.find("Encountered errors during CSG computation:\n");
  ASSERT_NE(summary, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThe result may be open: errors remain after the perturbed run\n", summary), std::string::npos)
      << r.out;
  EXPECT_TRUE(fileExists(dir.file("out.off")));
}

// Two identical copies of everyday meshes, perturbed: after the revert the
// facets the operation keeps from both copies coincide. Where they face each
// other they cancel, so xor and differences are empty; union and
// intersection are the mesh once (its volume and its area, not twice).
TEST(IdenticalMeshes, PerturbedCopiesCancelOrCoincide) {
  struct Case {
    const char* name;
    Mesh mesh;
  };
  for (const Case& c : std::vector<Case>{
           {"icosphere", icosphere(3)},
           {"UV sphere", uvSphere(8, 16, 2.0)},
           {"cylinder", cylinder(24, 1.0, -1.0, 2.0)},
           {"round box", box(Vec3(-2, 0, 1), Vec3(3, 1, 4))},
       }) {
    const std::vector<solimix::Mesh> meshes(2, toApi(c.mesh));
    double volume = std::fabs(signedVolume(c.mesh));
    double area = checkSolid(toResultMesh(c.mesh)).area;
    for (const Op& op : operations()) {
      SCOPED_TRACE(std::string(c.name) + ": " + commandLine(op.args) + " perturbed");
      const solimix::Result r =
          solimix::compute(op.operation(), meshes, perturbed(solimix::Settings(), 0));
      for (const solimix::Result::ErrorCount& e : r.errors)
        ADD_FAILURE() << e.count << " times " << e.text;
      const ResultMesh result = roundedAsWritten(toResultMesh(r));
      double expected = op.volume(volume, volume, volume);
      if (expected == 0) {
        EXPECT_TRUE(result.loops.empty()) << result.loops.size() << " loops left";
        continue;
      }
      EXPECT_TRUE(isValidSolid(result, expected, 1e-9));
      EXPECT_NEAR(checkSolid(result).area, area, 1e-9 * area);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, Degenerate, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene>& param_info) {
                           std::string n = param_info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace solx_test
