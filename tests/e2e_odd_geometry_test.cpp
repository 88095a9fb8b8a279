// Odd geometry that users' files hold, run end to end through the binary:
// meshes at extreme scales, each case checked against a volume computed
// independently of the program.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/convex_oracle.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"
#include "tests/support/solid_check.h"

namespace solx_test {
namespace {

// Writes the meshes, runs the binary with `options` before the file names.
RunResult runOn(const TempDir& dir, const std::vector<Mesh>& meshes, std::vector<std::string> options) {
  std::vector<std::string> args = {"-O", dir.file("out.off")};
  args.insert(args.end(), options.begin(), options.end());
  for (size_t i = 0; i < meshes.size(); i++) {
    std::string path = dir.file("m" + std::to_string(i) + ".off");
    writeOFF(meshes[i], path);
    args.push_back(path);
  }
  return runSolimix(args);
}

// ---------------------------------------------------------------- scale

struct ScaleCase {
  std::string name;
  double scale;
  std::vector<std::string> options;
};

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
      TempDir dir("scale-" + c.name);
      std::vector<std::string> options = c.options;
      options.push_back(unite ? "-union" : "-inter");
      SCOPED_TRACE(c.name + (unite ? " union" : " inter"));
      RunResult r = runOn(dir, {scale(p.a, c.scale), scale(p.b, c.scale)}, options);
      ASSERT_EQ(r.exitStatus, 0) << describe(r);
      EXPECT_EQ(r.out.find("Encountered errors"), std::string::npos) << r.out;
      ResultMesh result;
      std::string error;
      ASSERT_TRUE(readResultOFF(dir.file("out.off"), result, &error)) << error;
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

// Scaling by a power of two changes no mantissa bit: the result files at
// 2^k and at 1 hold the same numbers up to the printed digits.
TEST(ExtremeScale, PowerOfTwoScaleGivesTheSameFacets) {
  Mesh a = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  Mesh b = icosphere(2, 0.7, Vec3(0.61, 0.57, 0.53));
  TempDir unitDir("scale-unit"), largeDir("scale-2p400");
  RunResult unit = runOn(unitDir, {a, b}, {});
  double s = std::ldexp(1.0, 400);
  RunResult large = runOn(largeDir, {scale(a, s), scale(b, s)}, {});
  ASSERT_EQ(unit.exitStatus, 0) << describe(unit);
  ASSERT_EQ(large.exitStatus, 0) << describe(large);
  ResultMesh ru, rl;
  std::string error;
  ASSERT_TRUE(readResultOFF(unitDir.file("out.off"), ru, &error)) << error;
  ASSERT_TRUE(readResultOFF(largeDir.file("out.off"), rl, &error)) << error;
  ASSERT_EQ(ru.loops, rl.loops);
  ASSERT_EQ(ru.points.size(), rl.points.size());
  for (size_t i = 0; i < ru.points.size(); i++)
    for (int k = 0; k < 3; k++) EXPECT_NEAR(rl.points[i][k] / s, ru.points[i][k], 1e-9) << i;
}

}  // namespace
}  // namespace solx_test
