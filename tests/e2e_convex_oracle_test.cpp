// End-to-end acceptance against an independent oracle: convex meshes in
// generic position (random hulls, rotated icospheres, rotated boxes, with
// random offsets so that they overlap) are combined in process with every
// operation; the result must be a closed, consistently oriented solid
// whose volume matches the sum of the exact region volumes (convex clipping
// plus inclusion-exclusion) over the inside patterns the operation accepts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

constexpr double kRelTol = 1e-9;

// Mesh i of scene (n, variant). Variant 0 mixes random hulls, rotated
// icospheres and rotated boxes (kind i % 3); variant 1 has random hulls of
// varied point counts only. Each mesh sits at a random offset from the
// origin, so that all of them overlap.
Mesh sceneMesh(int n, int variant, int i) {
  const uint32_t seed = 1000u * n + i + 100000u * variant;
  Random rnd(seed);
  Vec3 offset = rnd.inBall(0.3);
  if (variant == 1) return randomConvex(12 + 5 * i, seed, 1.0, offset * 0.8);
  switch (i % 3) {
    case 0:
      return randomConvex(24, seed, 1.0, offset);
    case 1:
      return translate(rotate(icosphere(2, 0.85), seed), offset);
    default: {
      Vec3 half(rnd.uniform(0.55, 0.8), rnd.uniform(0.55, 0.8), rnd.uniform(0.55, 0.8));
      return translate(rotate(box(-half, half), seed), offset);
    }
  }
}

struct Scene {
  std::vector<Mesh> meshes;
  std::vector<double> regions;
};

const Scene& scene(int n, int variant = 0) {
  static std::map<std::pair<int, int>, std::unique_ptr<Scene>> cache;
  auto& s = cache[{n, variant}];
  if (!s) {
    s.reset(new Scene);
    for (int i = 0; i < n; i++) s->meshes.push_back(sceneMesh(n, variant, i));
    s->regions = regionVolumes(s->meshes);
  }
  return *s;
}

// Table bits for -csgtable / -csglargetable: pseudo-random, pattern 0 off.
uint64_t tableBits(int n) {
  Random rnd(77u + n);
  uint64_t bits = 0;
  for (int p = 1; p < (1 << n); p++)
    if (rnd.uniform() < 0.5) bits |= 1ull << p;
  return bits;
}

struct Case {
  int n;
  std::vector<std::string> op;     // operation option and its argument
  std::vector<std::string> extra;  // further options
  std::string name;
  int variant = 0;  // scene variant
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string caseName(const Case& c) {
  std::string s = (c.variant ? "Hulls" : "") + std::string("N") + std::to_string(c.n);
  for (const auto& part : {c.op, c.extra})
    for (const std::string& w : part)
      for (char ch : w) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return s;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  auto add = [&](int n, std::vector<std::string> op, std::vector<std::string> extra = {},
                 int variant = 0) {
    cases.push_back({n, op, extra, "", variant});
    cases.back().name = caseName(cases.back());
  };
  const char* programs[] = {"", "", "01*", "01&2|", "01-23&|", "01|2&34*-", "01&23&45&+"};
  for (int n = 2; n <= 6; n++) {
    add(n, {"-inter"});
    add(n, {"-union"});
    add(n, {"-xor"});
    add(n, {"-min2"});
    if (n >= 3) add(n, {"-min-2"});  // with 2 meshes it holds everywhere
    for (int k = 1; k < n; k += (n > 3 ? 2 : 1)) add(n, {"-diff", std::to_string(k)});
    add(n, {"-csgminn", std::to_string((n + 1) / 2)});
    add(n, {"-csgnmesh", std::to_string(n / 2)});
    add(n, {"-csgnmesh", std::to_string(n)});
    add(n, {"-csgminmax", "1," + std::to_string(n - 1)});
    add(n, {"-inter2union", std::to_string(n / 2)});
    add(n, {"-csgprog", programs[n]});
    if (n <= 5) add(n, {"-csgtable", std::to_string(int32_t(uint32_t(tableBits(n))))});
    if (n >= 3) add(n, {"-csglargetable", "table.bin"});
  }
  for (int n = 2; n <= 6; n++)
    for (const char* op : {"-inter", "-union", "-xor", "-min2"}) add(n, {op}, {}, 1);
  add(3, {"-AuBmC"});
  add(3, {"-BuCmA"});
  add(3, {"-AmBiC"});
  add(3, {"-xor"}, {"-kdtree.breadth_depth", "0"});
  add(4, {"-csgminn", "2"}, {"-kdtree.max_in_leaf", "4"});
  add(5, {"-inter2union", "2"}, {"-kdtree.breadth_depth", "0", "-kdtree.max_in_leaf", "4"});
  add(6, {"-union"}, {"-kdtree.max_in_leaf", "4"});
  return cases;
}

// The operation text of the case: a -csglargetable table is written into
// dir first.
std::string operationText(const Case& c, const TempDir& dir) {
  std::string text = c.op[0];
  if (c.op[0] == "-csglargetable") {
    uint64_t bits = tableBits(c.n);
    std::string bytes;
    for (int j = 0; j < (1 << c.n) / 8; j++) bytes += char((bits >> (8 * j)) & 0xff);
    writeFile(dir.file("table.bin"), bytes);
    return text + " " + dir.file("table.bin");
  }
  for (size_t i = 1; i < c.op.size(); i++) text += " " + c.op[i];
  return text;
}

// The case's further options, as the command line would read them.
solimix::Settings settingsOf(const Case& c) {
  solimix::Settings s;
  for (size_t i = 0; i + 1 < c.extra.size(); i += 2) {
    const int value = std::stoi(c.extra[i + 1]);
    if (c.extra[i] == "-kdtree.breadth_depth")
      s.breadthDepth = value;
    else if (c.extra[i] == "-kdtree.max_in_leaf")
      s.maxInLeaf = value;
    else
      ADD_FAILURE() << "no setting for " << c.extra[i];
  }
  return s;
}

// Writes the inputs of the case into dir and returns the command line
// arguments (without -O).
std::vector<std::string> prepareInputs(const Case& c, const TempDir& dir) {
  const Scene& s = scene(c.n, c.variant);
  std::vector<std::string> args = c.op;
  if (c.op[0] == "-csglargetable") args[1] = operationText(c, dir).substr(c.op[0].size() + 1);
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  for (int i = 0; i < c.n; i++) {
    std::string path = dir.file("m" + std::to_string(i) + ".off");
    writeOFF(s.meshes[i], path);
    args.push_back(path);
  }
  return args;
}

class ConvexOracle : public ::testing::TestWithParam<Case> {};

TEST_P(ConvexOracle, ResultIsClosedWithExactVolume) {
  const Case& c = GetParam();
  TempDir dir("e2e-" + c.name);
  const std::string op = operationText(c, dir);
  std::istringstream words(op);
  std::vector<std::string> opForTruth;
  for (std::string w; words >> w;) opForTruth.push_back(w);
  const double expected =
      expectedVolume(scene(c.n, c.variant).regions, truthFor(opForTruth, c.n));

  SCOPED_TRACE(c.name + ": " + op);
  const solimix::Result r = solimix::compute(solimix::Operation::parse(op),
                                             toApi(scene(c.n, c.variant).meshes), settingsOf(c));
  // Strictly relative: exact for these unit-sized scenes up to rounding.
  EXPECT_TRUE(isValidSolid(toResultMesh(r), expected, kRelTol));
}

INSTANTIATE_TEST_SUITE_P(AllOperations, ConvexOracle, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(ConvexScenes, EveryRegionOfTheScenesIsPresent) {
  // Guards the scene layout: overlapping meshes give every operation
  // something to compute (at least the full intersection is non-empty).
  for (int variant = 0; variant <= 1; variant++)
    for (int n = 2; n <= 6; n++) {
      SCOPED_TRACE("scene " + std::to_string(n) + " variant " + std::to_string(variant));
      const Scene& s = scene(n, variant);
      EXPECT_GT(s.regions[(1 << n) - 1], 0.01);
      for (double v : s.regions) EXPECT_GE(v, -1e-12);
    }
}

// Two processes of the binary: what differs between runs (addresses, the
// clock) must not reach the result file.
TEST(Determinism, SameInputGivesByteIdenticalOutput) {
  Case c{5, {"-xor"}, {}, "det"};
  TempDir dir("e2e-det");
  std::vector<std::string> args = prepareInputs(c, dir);
  std::string outputs[2];
  for (int run = 0; run < 2; run++) {
    std::vector<std::string> a = args;
    std::string out = dir.file("out" + std::to_string(run) + ".off");
    a.insert(a.begin(), {"-O", out});
    RunResult r = runSolimix(a);
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
    outputs[run] = readFile(out);
  }
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_TRUE(outputs[0] == outputs[1]) << "two runs of the same command differ";
}

}  // namespace
}  // namespace solx_test
