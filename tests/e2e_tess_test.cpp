// End to end (in process; the shrunk file through the binary): "-tess"
// (convex polygons) must give only convex loops and "-tess3" (triangles) only
// triangles, while the result stays a closed, consistently oriented solid of
// unchanged volume; "-shrink" must give shrunk triangles, one copy of the
// points per loop.
//
// Inputs whose result points are exactly printable with "%.10g" (dyadic
// boxes, a 16-gon prism rounded to multiples of 1/1024) let the volume be
// compared with its exact value to 1e-12. A thin box pierced by the prism
// gives facets with holes. Random convex meshes are also compared with the
// exact value, within the rounding of the result file's coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

using solx::cross;
using solx::dot;
using solx::length;

// A prism with a 16-gon section whose points are multiples of 1/1024.
Mesh roundedPrism(double r, double cx, double cy, double z0, double z1) {
  Mesh m = cylinder(16, r, z0, z1);
  for (Vec3& p : m.points) {
    p.x = std::round((p.x + cx) * 1024) / 1024;
    p.y = std::round((p.y + cy) * 1024) / 1024;
  }
  return m;
}

// Area of the prism's section by the shoelace formula (exact here: all
// products are multiples of 2^-20).
double sectionArea(const Mesh& prism) {
  const std::vector<int>& top = prism.facets.back();
  double a = 0;
  for (size_t i = 0; i < top.size(); i++) {
    const Vec3& p = prism.points[top[i]];
    const Vec3& q = prism.points[top[(i + 1) % top.size()]];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2;
}

struct Scenario {
  std::string name;
  std::vector<Mesh> meshes;
  std::vector<std::string> op;
  double exact;
  double relTol;  // against the exact value
  bool exactPoints;  // result points printed exactly by "%.10g"
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  // Thin box pierced by a prism: the box's large faces get holes.
  Mesh slab = box(Vec3(-1, -0.75, -0.125), Vec3(1, 0.75, 0.125));
  Mesh prism = roundedPrism(0.5, 0.1171875, 0.0703125, -0.5, 0.5);
  double A = sectionArea(prism), vSlab = 2 * 1.5 * 0.25;
  s.push_back({"pierced_union", {slab, prism}, {"-union"}, vSlab + A * 0.75, 1e-12, true});
  s.push_back({"pierced_difference", {slab, prism}, {"-diff", "1"}, vSlab - A * 0.25, 1e-12, true});
  // Two unit boxes in general position (no shared plane).
  Mesh a = box(Vec3(-0.5, -0.5, -0.5), Vec3(0.5, 0.5, 0.5));
  Mesh b = box(Vec3(-0.25, -0.375, -0.1875), Vec3(0.75, 0.625, 0.8125));
  double I = 0.75 * 0.875 * 0.6875;
  s.push_back({"boxes_inter", {a, b}, {"-inter"}, I, 1e-12, true});
  s.push_back({"boxes_union", {a, b}, {"-union"}, 2 - I, 1e-12, true});
  s.push_back({"boxes_xor", {a, b}, {"-xor"}, 2 - 2 * I, 1e-12, true});
  s.push_back({"boxes_diff", {a, b}, {"-diff", "1"}, 1 - I, 1e-12, true});
  // Random convex meshes: result points are rounded by "%.10g".
  std::vector<Mesh> convex = {randomConvex(24, 11), translate(rotate(icosphere(2, 0.85), 12u),
                                                              Vec3(0.2, -0.1, 0.15)),
                              randomConvex(20, 13, 0.9, Vec3(-0.2, 0.1, 0.1))};
  std::vector<double> regions = regionVolumes(convex);
  for (auto op : std::vector<std::vector<std::string>>{{"-union"}, {"-xor"}, {"-diff", "2"}})
    s.push_back({"convex3" + op[0], convex, op, expectedVolume(regions, truthFor(op, 3)),
                 1e-9, false});
  return s;
}

// Convex: no corner turns against the loop's own (Newell) normal, beyond
// the rounding of the printed coordinates.
bool isConvexLoop(const ResultMesh& m, const std::vector<int>& loop) {
  Vec3 n;
  size_t k = loop.size();
  for (size_t i = 0; i < k; i++) {
    const Vec3& a = m.points[loop[i]];
    const Vec3& b = m.points[loop[(i + 1) % k]];
    n += cross(a, b);
  }
  if (length(n) == 0) return false;
  for (size_t i = 0; i < k; i++) {
    const Vec3& a = m.points[loop[i]];
    const Vec3& b = m.points[loop[(i + 1) % k]];
    const Vec3& c = m.points[loop[(i + 2) % k]];
    double turn = dot(cross(b - a, c - b), n);
    if (turn < -1e-8 * length(b - a) * length(c - b) * length(n)) return false;
  }
  return true;
}

ResultMesh read(const std::string& path) {
  ResultMesh m;
  std::string error;
  EXPECT_TRUE(readResultOFF(path, m, &error)) << error;
  return m;
}

std::vector<std::string> writeInputs(const Scenario& s, const TempDir& dir) {
  std::vector<std::string> args = s.op;
  for (size_t i = 0; i < s.meshes.size(); i++) {
    std::string path = dir.file("m" + std::to_string(i) + ".off");
    writeOFF(s.meshes[i], path);
    args.push_back(path);
  }
  return args;
}

ResultMesh run(const std::vector<std::string>& inputs, const std::string& mode,
               const std::string& out) {
  std::vector<std::string> args = {"-O", out};
  if (!mode.empty()) args.push_back(mode);
  args.insert(args.end(), inputs.begin(), inputs.end());
  RunResult r = runSolimix(args);
  EXPECT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(r.out.find("Encountered errors"), std::string::npos) << r.out;
  return read(out);
}

// The shrunk file: "OFF", counts, points, then "k  i0 .. ik-1 r g b a".
ResultMesh readShrunk(const std::string& path) {
  std::ifstream in(path);
  std::string magic, rest;
  size_t np = 0, nf = 0, zero = 0;
  in >> magic >> np >> nf >> zero;
  EXPECT_EQ(magic, "OFF");
  ResultMesh m;
  m.points.resize(np);
  for (Vec3& p : m.points) in >> p.x >> p.y >> p.z;
  for (size_t i = 0; i < nf && in; i++) {
    size_t k = 0;
    in >> k;
    m.loops.emplace_back(k);
    for (int& v : m.loops.back()) in >> v;
    std::getline(in, rest);  // colour and alpha
  }
  EXPECT_TRUE(bool(in) && m.loops.size() == nf) << path;
  return m;
}

// The scenario computed in process with the tessellation of `mode` ("",
// "-tess" or "-tess3"), as the default result file holds it (ten digits).
ResultMesh compute(const Scenario& s, const std::string& mode) {
  std::string op = s.op[0];
  for (size_t i = 1; i < s.op.size(); i++) op += " " + s.op[i];
  solimix::Settings settings;
  if (mode == "-tess") settings.tessellation = solimix::Tessellation::ConvexPolygons;
  if (mode == "-tess3") settings.tessellation = solimix::Tessellation::Triangles;
  const solimix::Result r =
      solimix::compute(solimix::Operation::parse(op), toApi(s.meshes), settings);
  for (const solimix::Result::ErrorCount& e : r.errors)
    ADD_FAILURE() << e.count << " times " << e.text;
  return roundedAsWritten(toResultMesh(r));
}

class TessellatedResult : public ::testing::TestWithParam<Scenario> {};

TEST_P(TessellatedResult, ConvexOrTrianglesWithUnchangedVolume) {
  const Scenario& s = GetParam();
  ResultMesh plain = compute(s, "");
  const double rounding = s.exactPoints ? 0 : -1;  // -1: allow for "%.10g"
  ASSERT_TRUE(isValidSolid(plain, s.exact, s.relTol, rounding));
  const double plainVolume = signedVolume(plain);
  // Rounded points leave loops slightly off their plane, so that another
  // cut of the same loop encloses a volume differing at that scale.
  SolidReport report = checkSolid(plain);
  const double sameVolumeTol =
      1e-12 * std::fabs(plainVolume) + (s.exactPoints ? 0 : report.area * 5e-10 * report.maxAbsCoord);

  bool reshaped = false;  // some loop actually needed rewriting
  for (std::string mode : {"-tess", "-tess3"}) {
    SCOPED_TRACE(mode);
    ResultMesh m = compute(s, mode);
    EXPECT_EQ(m.points.size(), plain.points.size());  // no point is created
    for (size_t k = 0; k < m.loops.size(); k++) {
      if (mode == "-tess3") {
        EXPECT_EQ(m.loops[k].size(), 3u) << "loop " << k;
      } else {
        EXPECT_TRUE(isConvexLoop(m, m.loops[k])) << "loop " << k;
      }
    }
    reshaped = reshaped || m.loops.size() != plain.loops.size();
    EXPECT_TRUE(isValidSolid(m, s.exact, s.relTol, rounding));
    EXPECT_NEAR(signedVolume(m), plainVolume, sameVolumeTol);
  }
  EXPECT_TRUE(reshaped);
}

INSTANTIATE_TEST_SUITE_P(Scenes, TessellatedResult, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           std::string n = param_info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Vector area of a loop (half the Newell normal); its length is the area.
Vec3 vectorArea(const std::vector<Vec3>& pts, const std::vector<int>& loop) {
  Vec3 n;
  for (size_t i = 0; i < loop.size(); i++) n += cross(pts[loop[i]], pts[loop[(i + 1) % loop.size()]]);
  return n * 0.5;
}

// Boxes with round coordinates put a loop's reflex corner exactly on a
// diagonal GLU may choose (the x = 1 face of the first union is an L whose
// inner corner lies on the diagonal from (1, 1, 0) to (1, 0, 1)). The
// triangles, in the result file and in STL, must have positive area and no
// point inside an edge, and bound the exact volume of the boxes' regions.
TEST(TriangleResult, BoxScenesHaveNoPointInsideAnEdge) {
  struct Case {
    const char* name;
    std::vector<Mesh> boxes;
    std::vector<std::string> op;
  };
  const Mesh unit = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  const Mesh corner = box(Vec3(0.5, 0.5, 0.5), Vec3(1.5, 1.5, 1.5));
  const Mesh post = box(Vec3(0.5, 0.5, -1), Vec3(1.5, 1.5, 2));
  const Mesh plate = box(Vec3(0, 0, 0), Vec3(2, 2, 1));
  const Mesh bar = box(Vec3(0.25, 0.75, 0.25), Vec3(3, 1.25, 0.625));
  const std::vector<Case> cases = {
      {"corner union", {unit, corner}, {"-union"}},
      {"corner difference", {unit, corner}, {"-diff", "1"}},
      {"corner xor", {unit, corner}, {"-xor"}},
      {"notch", {unit, post}, {"-diff", "1"}},
      {"plate with hole", {plate, post}, {"-diff", "1"}},
      {"plate with post", {plate, post}, {"-union"}},
      {"three boxes", {unit, corner, bar}, {"-union"}},
      {"three boxes difference", {plate, corner, bar}, {"-diff", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double exact =
        expectedVolume(regionVolumes(c.boxes), truthFor(c.op, int(c.boxes.size())));
    Scenario s{c.name, c.boxes, c.op, exact, 1e-12, true};
    TempDir dir("e2e-tjunction");
    std::vector<std::string> inputs = writeInputs(s, dir);
    for (const std::string out : {"result.off", "result.stl"}) {
      SCOPED_TRACE(out);
      std::vector<std::string> args = {"-O", dir.file(out), "-tess3"};
      args.insert(args.end(), inputs.begin(), inputs.end());
      RunResult r = runSolimix(args);
      ASSERT_EQ(r.exitStatus, 0) << describe(r);
      ResultMesh m = out == "result.stl" ? toResultMesh(solimix::readMesh(dir.file(out)))
                                         : read(dir.file(out));
      for (size_t k = 0; k < m.loops.size(); k++) {
        ASSERT_EQ(m.loops[k].size(), 3u) << "loop " << k;
        EXPECT_GT(length(vectorArea(m.points, m.loops[k])), 0) << "loop " << k;
      }
      SolidReport report = checkSolid(m);
      EXPECT_EQ(report.tJunctionSplits, 0u) << report.problems;
      EXPECT_TRUE(isValidSolid(m, exact, 1e-12));
    }
  }
}

TEST(ShrunkResult, ShrunkTrianglesOfEveryLoop) {
  Scenario s = scenarios()[0];  // pierced union: loops with holes
  TempDir dir("e2e-shrink");
  std::vector<std::string> inputs = writeInputs(s, dir);
  ResultMesh plain = run(inputs, "", dir.file("plain.off"));
  std::vector<std::string> args = {"-O", dir.file("shrunk.off"), "-shrink"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  RunResult r = runSolimix(args);
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  ResultMesh shrunk = readShrunk(dir.file("shrunk.off"));

  size_t corners = 0;
  for (const auto& l : plain.loops) corners += l.size();
  ASSERT_EQ(shrunk.points.size(), corners);
  // Loop after loop: each copy lies on the ray from the loop's centre
  // through its corner, at 0.9 of the distance; the loop's triangles carry
  // 0.81 of its vector area (a hole is filled like any loop).
  std::vector<int> loopOfPoint;
  size_t next = 0;
  for (size_t k = 0; k < plain.loops.size(); k++) {
    const std::vector<int>& loop = plain.loops[k];
    Vec3 c;
    for (int v : loop) c += plain.points[v];
    c = c * (1.0 / double(loop.size()));
    for (int v : loop) {
      Vec3 d = plain.points[v] - c, e = shrunk.points[next++] - c;
      EXPECT_NEAR(length(e - d * 0.9), 0, 2e-5) << "loop " << k;
      loopOfPoint.push_back(int(k));
    }
  }
  std::vector<Vec3> triangleArea(plain.loops.size());
  for (const auto& t : shrunk.loops) {
    ASSERT_EQ(t.size(), 3u);
    int k = loopOfPoint[t[0]];
    ASSERT_TRUE(loopOfPoint[t[1]] == k && loopOfPoint[t[2]] == k) << "triangle across loops";
    triangleArea[k] += vectorArea(shrunk.points, t);
  }
  for (size_t k = 0; k < plain.loops.size(); k++) {
    Vec3 expected = vectorArea(plain.points, plain.loops[k]) * 0.81;
    EXPECT_NEAR(length(triangleArea[k] - expected), 0, 1e-4) << "loop " << k;
  }
}

}  // namespace
}  // namespace solx_test
