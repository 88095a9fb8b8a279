// Identical input meshes: which meshes count as copies, and the results of
// crowds of copies, alone or among other meshes, exact (copies computed
// once) and with the random perturbation (every copy computed). Expected volumes come from the
// truth function of each operation written from its definition (tests/support) and from the mesh's
// own volume or the clipped convex oracle, never from a recorded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "load/mesh_copies.h"
#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

// ---------------------------------------------------------------- which meshes are copies

Mesh reorderedFacets(Mesh m) {
  std::reverse(m.facets.begin(), m.facets.end());
  return m;
}

Mesh rotatedIndexLists(Mesh m) {
  for (size_t i = 0; i < m.facets.size(); i++) {
    std::vector<int>& f = m.facets[i];
    std::rotate(f.begin(), f.begin() + long(1 + i % (f.size() - 1)), f.end());
  }
  return m;
}

// The same points listed backwards, and an unused point in front.
Mesh renumberedVertices(const Mesh& m) {
  Mesh out;
  out.points.push_back(Vec3(7, 7, 7));
  for (size_t i = m.points.size(); i-- > 0;) out.points.push_back(m.points[i]);
  const int n = int(m.points.size());
  for (const std::vector<int>& f : m.facets) {
    std::vector<int> g;
    for (int v : f) g.push_back(n - v);
    out.facets.push_back(g);
  }
  return out;
}

// The first facet cut into two triangles: the same solid, other facets.
Mesh firstQuadSplit(Mesh m) {
  std::vector<int> q = m.facets[0];
  m.facets[0] = {q[0], q[1], q[2]};
  m.facets.push_back({q[0], q[2], q[3]});
  return m;
}

struct CopyCase {
  const char* name;
  std::vector<Mesh> meshes;
  std::vector<int32_t> copyOf;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

std::vector<CopyCase> copyCases() {
  const Mesh a = box(Vec3(0, 0, 0), Vec3(2, 1, 1)), b = box(Vec3(0, 0, 0), Vec3(1, 2, 1));
  const Mesh s = icosphere(1);
  const Mesh negativeZero = box(Vec3(-0.0, -0.0, -0.0), Vec3(2, 1, 1));
  return {
      {"SameMeshTwice", {a, a}, {0, 0}},
      {"FacetsInAnotherOrder", {s, reorderedFacets(s)}, {0, 0}},
      {"RotatedIndexLists", {s, rotatedIndexLists(s)}, {0, 0}},
      {"VerticesNumberedOtherwise", {s, renumberedVertices(s)}, {0, 0}},
      {"NegativeZeroCoordinates", {a, negativeZero}, {0, 0}},
      {"AllThreeChanges", {s, rotatedIndexLists(renumberedVertices(reorderedFacets(s)))}, {0, 0}},
      {"MirroredIsNoCopy", {s, flipped(s)}, {0, 1}},
      {"MovedByOneUlpIsNoCopy", {a, translate(a, Vec3(0, 0, std::ldexp(1.0, -52)))}, {0, 1}},
      {"SameSolidOtherFacetsIsNoCopy", {a, firstQuadSplit(a)}, {0, 1}},
      {"SameCountsOtherBoxIsNoCopy", {a, b}, {0, 1}},
      {"CopiesPointToTheFirst", {a, b, a, b, a}, {0, 1, 0, 1, 0}},
      {"EmptyMeshesAreNoCopies", {Mesh(), Mesh(), a}, {0, 1, 2}},
  };
}

class MeshCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(MeshCopies, AreFoundWhateverTheListingOrder) {
  const CopyCase& c = GetParam();
  solx::CSG csg{solx::CSGParameters()};
  for (const Mesh& m : c.meshes) appendToStore(csg, m);
  int32_t expected = 0;
  for (size_t m = 0; m < c.copyOf.size(); m++) expected += c.copyOf[m] != int32_t(m);
  EXPECT_EQ(solx::findMeshCopies(csg), expected);
  EXPECT_EQ(csg.meshCopyOf, c.copyOf);
}

INSTANTIATE_TEST_SUITE_P(Meshes, MeshCopies, ::testing::ValuesIn(copyCases()),
                         [](const ::testing::TestParamInfo<CopyCase>& param_info) {
                           return param_info.param.name;
                         });

// ---------------------------------------------------------------- results

// Operation words of the command line and the operation of the library.
struct Op {
  std::vector<std::string> words;
  solimix::Operation operation() const {
    std::string text = words[0];
    for (size_t i = 1; i < words.size(); i++) text += " " + words[i];
    return solimix::Operation::parse(text);
  }
};

std::string describeOp(const Op& op) {
  std::string s;
  for (const std::string& w : op.words) s += w + " ";
  return s;
}

// The operations of the command line on k meshes (the three-mesh ones when
// k is 3, programs only over meshes that exist).
std::vector<Op> operationsOn(int k) {
  std::vector<Op> ops = {{{"-inter"}},
                         {{"-union"}},
                         {{"-xor"}},
                         {{"-diff", "1"}},
                         {{"-diff", std::to_string(k - 1)}},
                         {{"-inter2union", "1"}},
                         {{"-min2"}},
                         {{"-min-2"}},
                         {{"-csgminn", std::to_string(k)}},
                         {{"-csgnmesh", std::to_string(k)}},
                         {{"-csgminmax", "1," + std::to_string(k - 1)}},
                         {{"-csgprog", "01-"}}};
  if (k >= 3) ops.push_back({{"-csgprog", "01*2|"}});
  if (k == 3)
    for (const char* three : {"-AuBmC", "-BuCmA", "-AmBiC"}) ops.push_back({{three}});
  return ops;
}

solimix::Settings perturbed() {
  solimix::Settings s;
  s.randomRotation = true;
  s.randomTranslation = 1e-6;
  s.revert = 7;
  return s;
}

// The result is the mesh once or nothing, as the truth function says for
// "inside every copy".
void expectMeshOrNothing(const solimix::Result& r, const Op& op, int k, double volume,
                         double relTol, bool exact) {
  const Truth truth = truthFor(op.words, k);
  if (truth(0)) return;  // unbounded: not a solid to compare
  const uint64_t all = k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1;
  EXPECT_TRUE(r.errors.empty()) << r.errors.size()
                                << " kinds of errors, first: " << r.errors[0].text;
  if (!truth(all)) {
    EXPECT_TRUE(r.facets.empty()) << r.facets.size() << " facets left";
    return;
  }
  EXPECT_TRUE(isValidSolid(toResultMesh(r), volume, relTol));
  // The exact run writes the copies' shared surface once, as the first
  // copy's.
  if (exact) {
    for (const solimix::Result::Facet& f : r.facets) EXPECT_EQ(f.mesh, 0);
  }
}

struct Crowd {
  const char* name;
  Mesh mesh;
  int copies;
};

TEST(IdenticalMeshes, CrowdsOfCopiesGiveTheMeshOnceOrNothing) {
  const std::vector<Crowd> crowds = {
      {"two round boxes", box(Vec3(-2, 0, 1), Vec3(3, 1, 4)), 2},
      {"three round boxes", box(Vec3(0, 0, 0), Vec3(1, 1, 1)), 3},
      {"ten icosahedra", icosphere(0), 10},
      {"three icospheres", icosphere(2), 3},
      {"64 icospheres", icosphere(2), 64},
      {"five UV spheres", uvSphereQuads(8, 16, 2.0), 5},
  };
  for (const Crowd& c : crowds) {
    const std::vector<solimix::Mesh> meshes(size_t(c.copies), toApi(c.mesh));
    const double volume = std::fabs(signedVolume(c.mesh));
    for (const Op& op : operationsOn(c.copies)) {
      SCOPED_TRACE(std::string(c.name) + ": " + describeOp(op));
      {
        SCOPED_TRACE("exact");
        expectMeshOrNothing(solimix::compute(op.operation(), meshes), op, c.copies, volume, 1e-12,
                            true);
      }
      // The perturbed run computes every copy (it moves each by its own
      // translation): the small crowds only, large ones take seconds.
      if (c.copies <= 3) {
        SCOPED_TRACE("perturbed");
        expectMeshOrNothing(solimix::compute(op.operation(), meshes, perturbed()), op, c.copies,
                            volume, 1e-9, false);
      }
    }
  }
}

// Copies among other meshes: the operation sees each copy inside exactly
// where its original is. The expected volume sums the regions of the
// distinct meshes (clipped convex oracle) whose pattern, spread to the
// copies, the operation accepts.
TEST(IdenticalMeshes, CopiesAmongOtherMeshesFollowTheOperation) {
  const Mesh a = box(Vec3(0, 0, 0), Vec3(2, 2, 2)), b = box(Vec3(1, 1, 1), Vec3(3, 3, 3));
  const Mesh c = box(Vec3(0.5, -1, -1), Vec3(1.5, 4, 4)),
             ball = icosphere(1, 1.3, Vec3(1.1, 0.9, 1.2));
  struct Scene {
    const char* name;
    std::vector<Mesh> distinct;
    std::vector<int> meshes;  // index into distinct, per input mesh
  };
  const std::vector<Scene> scenes = {
      {"A A B", {a, b}, {0, 0, 1}},
      {"A B A C B", {a, b, c}, {0, 1, 0, 2, 1}},
      {"ball A ball ball B", {ball, a, b}, {0, 1, 0, 0, 2}},
  };
  for (const Scene& s : scenes) {
    const std::vector<double> regions = regionVolumes(s.distinct);
    std::vector<solimix::Mesh> meshes;
    for (int d : s.meshes) meshes.push_back(toApi(s.distinct[size_t(d)]));
    const int k = int(s.meshes.size());
    for (const Op& op : operationsOn(k)) {
      SCOPED_TRACE(std::string(s.name) + ": " + describeOp(op));
      const Truth truth = truthFor(op.words, k);
      // Pattern over the distinct meshes, spread to every input mesh.
      const Truth spread = [&](uint64_t p) {
        uint64_t q = 0;
        for (size_t m = 0; m < s.meshes.size(); m++)
          if ((p >> s.meshes[m]) & 1) q |= uint64_t(1) << m;
        return truth(q);
      };
      if (spread(0)) continue;  // unbounded
      const double expected = expectedVolume(regions, spread);
      for (bool perturb : {false, true}) {
        SCOPED_TRACE(perturb ? "perturbed" : "exact");
        solimix::Result r =
            solimix::compute(op.operation(), meshes, perturb ? perturbed() : solimix::Settings());
        if (expected == 0) {
          EXPECT_TRUE(r.facets.empty()) << r.facets.size() << " facets left";
          continue;
        }
        EXPECT_TRUE(isValidSolid(toResultMesh(r), expected, 1e-9));
      }
    }
  }
}

// ---------------------------------------------------------------- crowded leaves

// Bit for bit: vertices, facets, and the error list with its counts.
void expectSameResult(const solimix::Result& a, const solimix::Result& b) {
  ASSERT_EQ(a.vertices.size(), b.vertices.size());
  for (size_t i = 0; i < a.vertices.size(); i++)
    ASSERT_EQ(std::memcmp(&a.vertices[i], &b.vertices[i], sizeof(double)), 0) << "coordinate " << i;
  ASSERT_EQ(a.facets.size(), b.facets.size());
  for (size_t i = 0; i < a.facets.size(); i++) {
    EXPECT_EQ(a.facets[i].loops, b.facets[i].loops) << "facet " << i;
    EXPECT_EQ(a.facets[i].mesh, b.facets[i].mesh) << "facet " << i;
    EXPECT_EQ(a.facets[i].inputFacet, b.facets[i].inputFacet) << "facet " << i;
  }
  ASSERT_EQ(a.errors.size(), b.errors.size());
  for (size_t i = 0; i < a.errors.size(); i++) {
    EXPECT_EQ(a.errors[i].text, b.errors[i].text);
    EXPECT_EQ(a.errors[i].count, b.errors[i].count) << a.errors[i].text;
  }
}

// Near copies put dozens to hundreds of pieces of a few directions into a
// leaf, where the vertex search settles pairs, third planes and inside tests
// from bounds worked out once per leaf (normal groups, runs whose aim lies
// behind their other planes). A traced vertex search (verbosity 6 of that
// stage, no sink) takes none of these shortcuts: every pair, every third
// plane and every crossing is read in full. Both runs must agree bit for
// bit, the results unreverted so that every copy's own vertices are
// compared; convex and bumpy (non-convex) surfaces, near-parallel faces of
// stepped cubes, coplanar ones (registered, never passed over) and finely
// gridded faces.
TEST(IdenticalMeshes, CrowdedLeafShortcutsDecideAsTheFullTests) {
  struct Scene {
    const char* name;
    std::vector<Mesh> meshes;
    bool perturb;
  };
  std::vector<Scene> scenes = {
      {"24 icospheres", std::vector<Mesh>(24, icosphere(1)), true},
      {"12 bumpy spheres", std::vector<Mesh>(12, bumpySphere(2, 1.0, Vec3(), 0.3, 3.0, 0.5)), true},
      {"8 gridded boxes", std::vector<Mesh>(8, griddedBox(Vec3(0, 0, 0), Vec3(1, 1, 1), 4)), true},
      {"24 cubes 1e-4 apart", {}, false},
      {"24 cubes 1e-4 apart along x, coplanar sides", {}, false},
  };
  for (int i = 0; i < 24; i++) {
    const Vec3 o = Vec3(1, 1, 1) * (i * 1e-4), x = Vec3(i * 1e-4, 0, 0);
    scenes[scenes.size() - 2].meshes.push_back(box(o, o + Vec3(1, 1, 1)));
    scenes.back().meshes.push_back(box(x, x + Vec3(1, 1, 1)));
  }
  const std::vector<Op> ops = {
      {{"-inter"}}, {{"-union"}}, {{"-xor"}}, {{"-diff", "1"}}, {{"-min2"}}};
  for (const Scene& sc : scenes) {
    const std::vector<solimix::Mesh> meshes = toApi(sc.meshes);
    solimix::Settings plain;
    if (sc.perturb) {
      plain.randomRotation = true;
      plain.randomTranslation = 1e-6;
    }
    solimix::Settings traced = plain;
    traced.stageVerbosity = "0000600";
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(sc.name) + ": " + describeOp(op));
      const solimix::Result fast = solimix::compute(op.operation(), meshes, plain);
      const solimix::Result full = solimix::compute(op.operation(), meshes, traced);
      expectSameResult(fast, full);
    }
  }
}

// The command line says so at verbosity 1 of the load stage, and the result
// file is the mesh, coloured as its first copy.
TEST(IdenticalMeshes, CommandLineComputesCopiesOnce) {
  TempDir dir("identical-cli");
  const Mesh cube = box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  writeOFF(cube, dir.file("a.off"));
  writeOFF(renumberedVertices(rotatedIndexLists(cube)), dir.file("b.off"));
  writeOFF(box(Vec3(0.5, 0.5, 0.5), Vec3(2, 2, 2)), dir.file("c.off"));
  RunResult r = runSolimix({"-v", "1", "-O", dir.file("out.off"), "-union", dir.file("a.off"),
                            dir.file("b.off"), dir.file("a.off"), dir.file("c.off")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n  2 meshes are exact copies of earlier ones: computed once\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Encountered errors"), std::string::npos) << r.out;
  EXPECT_TRUE(isValidSolid(dir.file("out.off"), 1 + 1.5 * 1.5 * 1.5 - 0.125, 1e-12));
}

}  // namespace
}  // namespace solx_test
