// CSG operations on inside/outside bit vectors, checked against truth
// functions written from each operation's definition and by brute force over
// every completion of the unknown meshes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Failure.h"
#include "core/bitvectors.h"

using namespace solx;

namespace {

// Truth of an operation on a complete inside pattern (bit m = inside mesh m).
using Truth = std::function<bool(uint64_t)>;

int countIn(uint64_t p) { return __builtin_popcountll(p); }
bool bit(uint64_t p, int m) { return (p >> m) & 1; }

struct OpCase {
  std::string name;
  int nmesh;
  std::shared_ptr<CSGOperation> op;
  Truth truth;
  bool settles;  // answers 0 / 1 as soon as every completion agrees
};

// "[1.0]" -> meshpos.
MeshPos parseMeshPos(const std::string& s) {
  MeshPos mp;
  for (size_t i = 1; i + 1 < s.size(); i++)
    if (s[i] != '.') mp.set(int(i - 1), s[i] == '1');
  return mp;
}

// Random partial meshpos over nmesh meshes, about half of them known.
MeshPos randomMeshPos(std::mt19937_64& rng, int nmesh) {
  uint64_t all = allMeshesMask(nmesh);
  MeshPos mp;
  mp.known = rng() & all;
  mp.inside = rng() & mp.known;
  return mp;
}

// g distinct random meshes of nmesh into ms; returns them as a mask.
uint64_t pickDistinctMeshes(std::mt19937_64& rng, int nmesh, int g, int* ms) {
  uint64_t own = 0;
  for (int i = 0; i < g; i++) {
    do ms[i] = int(rng() % uint64_t(nmesh));
    while ((own >> ms[i]) & 1);
    own |= uint64_t(1) << ms[i];
  }
  return own;
}

// Values of the truth over every completion of the meshes unknown in mp
// (and within `all`): returns a bit set, bit 0 = some completion gives 0,
// bit 1 = some completion gives 1.
int completionValues(const MeshPos& mp, uint64_t all, const Truth& truth) {
  uint64_t unknown = all & ~mp.known;
  int seen = 0;
  uint64_t sub = 0;
  do {
    seen |= truth(mp.inside | sub) ? 2 : 1;
    sub = (sub - unknown) & unknown;  // next subset of `unknown`
  } while (sub != 0 && seen != 3);
  return seen;
}

std::string tempTableFile(const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string path = ::testing::TempDir() + name;
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_TRUE(f != nullptr) << path;
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

// Every operation at nmesh = 1 .. 8 where it applies.
std::vector<OpCase> allOperationCases() {
  std::vector<OpCase> cases;
  std::mt19937 rng(7);
  for (int n = 1; n <= 8; n++) {
    uint64_t all = allMeshesMask(n);
    std::string ns = " n=" + std::to_string(n);
    cases.push_back({"inter" + ns, n, std::make_shared<CSGIntersection>(n),
                     [all](uint64_t p) { return p == all; }, true});
    cases.push_back({"union" + ns, n, std::make_shared<CSGUnion>(n),
                     [](uint64_t p) { return p != 0; }, true});
    cases.push_back({"xor" + ns, n, std::make_shared<CSGXOR>(n),
                     [](uint64_t p) { return countIn(p) % 2 == 1; }, false});
    for (int k = 0; k <= n + 1; k++) {
      std::string ks = ns + " k=" + std::to_string(k);
      cases.push_back({"min" + ks, n, std::make_shared<CSGMinMesh>(n, k),
                       [k](uint64_t p) { return countIn(p) >= k; }, true});
      cases.push_back({"diff" + ks, n, std::make_shared<CSGDiff>(n, k), [k, n](uint64_t p) {
                         bool inA = false, inB = false;
                         for (int m = 0; m < n; m++) (m < k ? inA : inB) |= bit(p, m);
                         return inA && !inB;
                       },
                       true});
      cases.push_back({"inter2union" + ks, n, std::make_shared<CSGInter2Union>(n, k),
                       [k, n](uint64_t p) {
                         bool inA = false, inB = false;
                         for (int m = 0; m < n; m++) (m < k ? inA : inB) |= bit(p, m);
                         return inA && inB;
                       },
                       true});
      for (int k2 = k; k2 <= n; k2++)
        cases.push_back({"minmax" + ks + "," + std::to_string(k2), n,
                         std::make_shared<CSGMinMaxMesh>(n, k, k2),
                         [k, k2](uint64_t p) { return countIn(p) >= k && countIn(p) <= k2; }, true});
    }
    if (n <= 5) {
      int32_t table = int32_t(rng());
      cases.push_back({"table" + ns, n, std::make_shared<CSGTable>(n, table),
                       [table](uint64_t p) { return (uint32_t(table) >> p) & 1; }, false});
    }
    std::vector<uint8_t> bytes((size_t(1) << n) / 8 + 1);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    std::string path = tempTableFile(bytes, "largetable" + std::to_string(n));
    cases.push_back({"largetable" + ns, n, std::make_shared<CSGLargeTable>(n, path.c_str()),
                     [bytes](uint64_t p) { return (bytes[p / 8] >> (p % 8)) & 1; }, false});
  }
  auto t = [](uint64_t p, int m) { return bit(p, m); };
  struct Prog {
    const char* text;
    int nmesh;
    Truth truth;
  };
  for (const Prog& pr : std::vector<Prog>{
           {"01&2|", 3, [t](uint64_t p) { return (t(p, 0) && t(p, 1)) || t(p, 2); }},
           {"0123+", 4, [](uint64_t p) { return p != 0; }},
           {"01&23&+", 4, [t](uint64_t p) { return (t(p, 0) && t(p, 1)) || (t(p, 2) && t(p, 3)); }},
           {"01*2-", 3, [t](uint64_t p) { return (t(p, 0) != t(p, 1)) && !t(p, 2); }},
           {"00-", 2, [](uint64_t) { return false; }},
           {"+", 2, [](uint64_t) { return false; }},
           {"7654321******", 8, [](uint64_t p) { return countIn(p >> 1) % 2 == 1; }},
       })
    cases.push_back({std::string("prog ") + pr.text, pr.nmesh, std::make_shared<CSGProgram>(pr.text),
                     pr.truth, false});
  cases.push_back({"AuBmC", 3, std::make_shared<CSGAuBmC>(),
                   [t](uint64_t p) { return (t(p, 0) || t(p, 1)) && !t(p, 2); }, false});
  cases.push_back({"BuCmA", 3, std::make_shared<CSGBuCmA>(),
                   [t](uint64_t p) { return (t(p, 1) || t(p, 2)) && !t(p, 0); }, false});
  cases.push_back({"AmBiC", 3, std::make_shared<CSGAmBiC>(),
                   [t](uint64_t p) { return t(p, 0) && !t(p, 1) && t(p, 2); }, false});
  for (int n : {6, 8})
    cases.push_back({"dither n=" + std::to_string(n), n, std::make_shared<CSGDither>(), [t](uint64_t p) {
                       bool x = t(p, 2) || (t(p, 3) && t(p, 4) && t(p, 5));
                       return (t(p, 0) && x) || (t(p, 1) && !x);
                     },
                     false});
  return cases;
}

}  // namespace

TEST(CSGOperations, CompleteMeshposGivesTheDefinition) {
  for (const OpCase& c : allOperationCases()) {
    uint64_t all = allMeshesMask(c.nmesh);
    for (uint64_t p = 0; p <= all; p++) {
      MeshPos mp;
      mp.known = all;
      mp.inside = p;
      ASSERT_EQ(c.op->evaluate(mp), int(c.truth(p))) << c.name << " pattern " << p;
    }
  }
}

// Whenever an operation answers 0 or 1 on a partial meshpos, every completion
// agrees; the settling operations answer -1 only when two completions differ.
TEST(CSGOperations, ThreeValuedAnswersAreSoundAndSettlingOnesComplete) {
  std::mt19937_64 rng(12345);
  for (const OpCase& c : allOperationCases()) {
    uint64_t all = allMeshesMask(c.nmesh);
    for (int trial = 0; trial < 400; trial++) {
      MeshPos mp = randomMeshPos(rng, c.nmesh);
      int v = c.op->evaluate(mp);
      int seen = completionValues(mp, all, c.truth);
      std::string where = c.name + " meshpos " + mp.toString(c.nmesh);
      ASSERT_TRUE(v == -1 || v == 0 || v == 1) << where;
      if (v == 0) {
        ASSERT_EQ(seen, 1) << where;
      } else if (v == 1) {
        ASSERT_EQ(seen, 2) << where;
      } else if (c.settles) {
        ASSERT_EQ(seen, 3) << where;
      }
    }
  }
}

// keep() against its definition: crossing each surface of the vertex changes
// the value for some state of the vertex's other meshes, for every
// completion of the remaining unknown meshes when keep answers 0 or 1.
TEST(CSGOperations, KeepMatchesBruteForceDefinition) {
  std::mt19937_64 rng(99);
  for (const OpCase& c : allOperationCases()) {
    uint64_t all = allMeshesMask(c.nmesh);
    for (int g = 1; g <= 3 && g <= c.nmesh; g++) {
      for (int trial = 0; trial < 100; trial++) {
        int ms[3] = {-1, -1, -1};
        const uint64_t own = pickDistinctMeshes(rng, c.nmesh, g, ms);
        MeshPos mp = randomMeshPos(rng, c.nmesh);
        mp.known &= ~own;
        mp.inside &= ~own;
        int code = 0;
        int k = c.op->keep(mp, ms[0], ms[1], ms[2], code);
        std::string where = c.name + " meshpos " + mp.toString(c.nmesh) + " meshes " +
                            std::to_string(ms[0]) + " " + std::to_string(ms[1]) + " " +
                            std::to_string(ms[2]);
        ASSERT_EQ(k < 0, code < 0) << where;
        if (k < 0) continue;
        // For every completion of the other unknown meshes.
        uint64_t others = all & ~mp.known & ~own;
        uint64_t sub = 0;
        do {
          uint64_t base = mp.inside | sub;
          bool keepDef = true;
          for (int i = 0; i < g; i++) {
            bool changes = false;
            for (uint64_t s = 0; s < (uint64_t(1) << g); s++) {
              uint64_t p = base;
              for (int j = 0; j < g; j++)
                if ((s >> j) & 1) p |= uint64_t(1) << ms[j];
              uint64_t flipped = p ^ (uint64_t(1) << ms[i]);
              changes |= c.truth(p) != c.truth(flipped);
            }
            keepDef &= changes;
          }
          ASSERT_EQ(k, int(keepDef)) << where << " completion " << base;
          sub = (sub - others) & others;
        } while (sub != 0);
        // Each digit of a determined code is the value of its assignment;
        // digit p uses flags that are 1 for outside, mesh a most significant.
        for (int p = 0; p < (1 << g); p++) {
          uint64_t pat = mp.inside;
          for (int j = 0; j < g; j++)
            if (!((p >> (g - 1 - j)) & 1)) pat |= uint64_t(1) << ms[j];
          ASSERT_EQ((code >> (4 * p)) & 0xf, int(c.truth(pat))) << where << " digit " << p;
        }
      }
    }
  }
}

// The codes an operation gives (possibly by a faster way than evaluating
// each assignment, as XOR does) are the evaluations of the assignments one
// after another, undecided ones included: digit by digit from every mesh
// outside to every mesh inside, a -1 turning the code negative.
TEST(CSGOperations, CodesAreTheEvaluationsOfEachAssignment) {
  auto byEvaluation = [](const CSGOperation& op, MeshPos mp, const int* ms, int g) {
    uint32_t code = 0;
    for (int i = 0; i < (1 << g); i++) {
      for (int j = 0; j < g; j++) mp.set(ms[j], (i >> (g - 1 - j)) & 1);
      const int v = op.evaluate(mp);
      code = i == 0 ? uint32_t(v) : (code << 4) | uint32_t(v);
    }
    return int(code);
  };
  std::vector<OpCase> cases = allOperationCases();
  for (int n : {63, 64})
    cases.push_back({"xor n=" + std::to_string(n), n, std::make_shared<CSGXOR>(n), nullptr, false});
  std::mt19937_64 rng(2024);
  for (const OpCase& c : cases) {
    for (int g = 1; g <= 3 && g <= c.nmesh; g++) {
      for (int trial = 0; trial < 200; trial++) {
        int ms[3] = {-1, -1, -1};
        pickDistinctMeshes(rng, c.nmesh, g, ms);
        // Half the trials know every other mesh; the meshes of the vertex
        // carry states of their own that the codes must not read.
        MeshPos mp = randomMeshPos(rng, c.nmesh);
        if (trial % 2) {
          mp.known = allMeshesMask(c.nmesh);
          mp.inside = rng() & mp.known;
        }
        const int code = g == 1   ? c.op->in2(mp, ms[0])
                         : g == 2 ? c.op->in4(mp, ms[0], ms[1])
                                  : c.op->in8(mp, ms[0], ms[1], ms[2]);
        ASSERT_EQ(code, byEvaluation(*c.op, mp, ms, g))
            << c.name << " meshpos " << mp.toString(c.nmesh) << " meshes " << ms[0] << " " << ms[1]
            << " " << ms[2];
      }
    }
  }
}

TEST(CSGOperations, WorkedExamples) {
  auto inter3 = std::make_shared<CSGIntersection>(3);
  auto union3 = std::make_shared<CSGUnion>(3);
  auto xor3 = std::make_shared<CSGXOR>(3);
  auto min2 = std::make_shared<CSGMinMesh>(3, 2);
  auto diff1 = std::make_shared<CSGDiff>(4, 1);
  auto prog1 = std::make_shared<CSGProgram>("0123+");
  auto prog2 = std::make_shared<CSGProgram>("01&23&+");
  struct Case {
    std::shared_ptr<CSGOperation> op;
    const char* meshpos;
    int value;
  };
  for (const Case& c : std::vector<Case>{
           {inter3, "[1.0]", 0},  {inter3, "[1.1]", -1}, {inter3, "[111]", 1},
           {union3, "[..1]", 1},  {union3, "[000]", 0},  {union3, "[0.0]", -1},
           {xor3, "[1.0]", -1},   {xor3, "[110]", 0},    {xor3, "[100]", 1},
           {min2, "[11.]", 1},    {min2, "[00.]", 0},    {min2, "[10.]", -1},
           {diff1, "[1.1.]", 0},  {diff1, "[1000]", 1},  {diff1, "[0...]", 0},
           {diff1, "[1.0.]", -1}, {prog1, "[0.0.]", -1}, {prog1, "[0.01]", 1},
           {prog2, "[11..]", 1},  {prog2, "[0.01]", 0},
       })
    EXPECT_EQ(c.op->evaluate(parseMeshPos(c.meshpos)), c.value) << c.meshpos;

  struct CodeCase {
    std::shared_ptr<CSGOperation> op;
    const char* meshpos;
    int a, b;
    int code, keep;
  };
  auto union2 = std::make_shared<CSGUnion>(2);
  auto inter2 = std::make_shared<CSGIntersection>(2);
  for (const CodeCase& c : std::vector<CodeCase>{
           {union2, "[.0]", 0, -1, 0x01, 1},
           {union2, "[.1]", 0, -1, 0x11, 0},
           {inter2, "[..]", 0, 1, 0x0001, 1},
           {union2, "[..]", 0, 1, 0x0111, 1},
       }) {
    int code = -2;
    EXPECT_EQ(c.op->keep(parseMeshPos(c.meshpos), c.a, c.b, -1, code), c.keep) << c.meshpos;
    EXPECT_EQ(code, c.code) << c.meshpos;
  }
  // An undecided evaluation makes the code negative and the keep -1.
  int code = 0;
  EXPECT_EQ(inter3->keep(parseMeshPos("[...]"), 0, 1, -1, code), -1);
  EXPECT_LT(code, 0);
}

TEST(CSGOperations, SixtyThreeAndSixtyFourMeshes) {
  for (int n : {63, 64}) {
    uint64_t all = allMeshesMask(n);
    EXPECT_EQ(all, n == 64 ? ~uint64_t(0) : (uint64_t(1) << 63) - 1);
    MeshPos allIn;
    allIn.known = allIn.inside = all;
    MeshPos allOut;
    allOut.known = all;
    MeshPos lastUnknown = allIn;
    lastUnknown.unset(n - 1);
    MeshPos lastOut = allIn;
    lastOut.set(n - 1, 0);
    CSGIntersection inter(n);
    EXPECT_EQ(inter.evaluate(allIn), 1) << n;
    EXPECT_EQ(inter.evaluate(lastOut), 0) << n;
    EXPECT_EQ(inter.evaluate(lastUnknown), -1) << n;
    CSGUnion uni(n);
    EXPECT_EQ(uni.evaluate(allOut), 0) << n;
    EXPECT_EQ(uni.evaluate(lastUnknown), 1) << n;
    MeshPos oneUnknownOut = allOut;
    oneUnknownOut.unset(n - 1);
    EXPECT_EQ(uni.evaluate(oneUnknownOut), -1) << n;
    EXPECT_EQ(CSGXOR(n).evaluate(allIn), n % 2) << n;
    EXPECT_EQ(CSGMinMesh(n, n).evaluate(allIn), 1) << n;
    EXPECT_EQ(CSGMinMesh(n, n).evaluate(lastUnknown), -1) << n;
    EXPECT_EQ(CSGMinMaxMesh(n, n, n).evaluate(lastOut), 0) << n;
    // Union of meshes 0..n-2 minus mesh n-1.
    CSGDiff diff(n, n - 1);
    EXPECT_EQ(diff.evaluate(lastOut), 1) << n;
    EXPECT_EQ(diff.evaluate(allIn), 0) << n;
    EXPECT_EQ(diff.evaluate(lastUnknown), -1) << n;
    CSGInter2Union i2u(n, n - 1);
    EXPECT_EQ(i2u.evaluate(lastOut), 0) << n;
    EXPECT_EQ(i2u.evaluate(allIn), 1) << n;
    // Vertex codes on the three last meshes.
    MeshPos rest = allIn;
    for (int m = n - 3; m < n; m++) rest.unset(m);
    EXPECT_EQ(inter.in8(rest, n - 3, n - 2, n - 1), 0x00000001) << n;
    int code = 0;
    EXPECT_EQ(inter.keep(rest, n - 3, n - 2, n - 1, code), 1) << n;
    EXPECT_EQ(uni.in8(rest, n - 3, n - 2, n - 1), 0x11111111) << n;
    EXPECT_EQ(allIn.toString(n), "[" + std::string(size_t(n), '1') + "]");
  }
  // 'o' is mesh 63: known only in a 64-mesh meshpos.
  CSGProgram prog("0o&");
  MeshPos mp;
  mp.set(0, 1);
  EXPECT_EQ(prog.evaluate(mp), -1);
  mp.set(63, 1);
  EXPECT_EQ(prog.evaluate(mp), 1);
  mp.set(63, 0);
  EXPECT_EQ(prog.evaluate(mp), 0);
}

TEST(CSGOperations, MalformedProgramsAreRejectedWithTheirReason) {
  struct Case {
    std::string text;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"01", "2 entries left on the stack"},
           {"&0", "operator '&' at position 0 needs two operands"},
           {"0x", "unknown op 'x' at position 1"},
           {"0p", "unknown op 'p' at position 1"},
           {"", "empty program"},
           {"0|", "operator '|' at position 1 needs two operands"},
           {std::string(65, '0'), "more than 64 stack entries at position 64"},
       }) {
    try {
      CSGProgram prog(c.text.c_str());
      ADD_FAILURE() << "accepted \"" << c.text << "\"";
    } catch (const Failure& f) {
      std::string msg = f.what();
      EXPECT_NE(msg.find("\"" + c.text + "\""), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
  }
  // Exactly 64 entries fit, and "+" folds them into one.
  EXPECT_NO_THROW(CSGProgram((std::string(64, '0') + "+").c_str()));
}

TEST(CSGOperations, LargeTableFileProblemsNameTheFile) {
  std::string missing = ::testing::TempDir() + "no_such_table";
  std::remove(missing.c_str());
  try {
    CSGLargeTable t(4, missing.c_str());
    ADD_FAILURE() << "missing file accepted";
  } catch (const Failure& f) {
    EXPECT_NE(std::string(f.what()).find(missing), std::string::npos) << f.what();
  }
  // 4 meshes need 2 bytes.
  std::string shortFile = tempTableFile({0xff}, "short_table");
  try {
    CSGLargeTable t(4, shortFile.c_str());
    ADD_FAILURE() << "short file accepted";
  } catch (const Failure& f) {
    EXPECT_NE(std::string(f.what()).find(shortFile), std::string::npos) << f.what();
  }
  // Below 3 meshes a whole byte is read; longer files are fine.
  std::string one = tempTableFile({0x06, 0xff}, "one_byte_table");
  CSGLargeTable xor2(2, one.c_str());
  ASSERT_EQ(xor2.table.size(), 1u);
  MeshPos mp;
  mp.set(0, 1);
  mp.set(1, 0);
  EXPECT_EQ(xor2.evaluate(mp), 1);
  mp.set(1, 1);
  EXPECT_EQ(xor2.evaluate(mp), 0);
}
