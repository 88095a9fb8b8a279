// The library called in process: exact volumes of boxes and spheres through
// the public header, bad input rejected with the library's exception, the
// same result from every call and from threads running at once.
#include "solimix/solimix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace {

using solx::Vec3;
using namespace solx_test;

bool sameResult(const solimix::Result& a, const solimix::Result& b) {
  if (a.vertices.size() != b.vertices.size() || a.facets.size() != b.facets.size()) return false;
  // memcmp must not see the null data of an empty result.
  if (!a.vertices.empty() &&
      std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(double)) != 0)
    return false;
  for (size_t i = 0; i < a.facets.size(); i++)
    if (a.facets[i].loops != b.facets[i].loops || a.facets[i].mesh != b.facets[i].mesh ||
        a.facets[i].inputFacet != b.facets[i].inputFacet)
      return false;
  return a.errors.size() == b.errors.size();
}

struct VolumeCase {
  const char* name;
  std::vector<Mesh> meshes;
  const char* operation;
  double volume;  // exact
};

// Boxes with round coordinates: [0,2]^3, [1,3]^3 overlap in a unit cube; a
// third box [0.5,1.5]x[-1,4]x[-1,4] crosses both.
std::vector<VolumeCase> volumeCases() {
  Mesh a = box(Vec3(0, 0, 0), Vec3(2, 2, 2)), b = box(Vec3(1, 1, 1), Vec3(3, 3, 3));
  Mesh c = box(Vec3(0.5, -1, -1), Vec3(1.5, 4, 4));
  Mesh far = box(Vec3(10, 10, 10), Vec3(11, 12, 13));
  return {
      {"boxes_union", {a, b}, "-union", 15},
      {"boxes_inter", {a, b}, "-inter", 1},
      {"boxes_xor", {a, b}, "-xor", 14},
      {"boxes_diff", {a, b}, "-diff 1", 7},
      {"disjoint_union", {a, far}, "-union", 8 + 6},
      {"disjoint_inter", {a, far}, "-inter", 0},
      // |c| = 25, |a n c| = 4, |b n c| = 2, |a n b n c| = 0.5
      {"three_boxes_min2", {a, b, c}, "-min2", 1 + 4 + 2 - 2 * 0.5},
      {"three_boxes_union", {a, b, c}, "-union", 8 + 8 + 25 - 1 - 4 - 2 + 0.5},
      {"three_boxes_program", {a, b, c}, "-csgprog 01|2&", 4 + 2 - 0.5},
  };
}

TEST(Api, VolumesOfBoxesAreExact) {
  for (const VolumeCase& c : volumeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<solimix::Mesh> meshes;
    for (const Mesh& m : c.meshes) meshes.push_back(toApi(m));
    solimix::Result r = solimix::compute(solimix::Operation::parse(c.operation), meshes);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_DOUBLE_EQ(solimix::volume(r), c.volume);
    if (c.volume > 0) {
      EXPECT_TRUE(isValidSolid(toResultMesh(r), c.volume, 1e-12));
    }
  }
}

// Each result facet lies in the plane of the input facet it names.
TEST(Api, ResultFacetsNameTheirInputFacet) {
  std::vector<Mesh> in{box(Vec3(0, 0, 0), Vec3(2, 2, 2)), box(Vec3(1, 1, 1), Vec3(3, 3, 3))};
  std::vector<solimix::Mesh> meshes{toApi(in[0]), toApi(in[1])};
  for (solimix::Tessellation t : {solimix::Tessellation::Loops, solimix::Tessellation::ConvexPolygons,
                                  solimix::Tessellation::Triangles}) {
    solimix::Settings s;
    s.tessellation = t;
    solimix::Result r = solimix::compute(solimix::Operation::unite(), meshes, s);
    EXPECT_DOUBLE_EQ(solimix::volume(r), 15);
    for (const solimix::Result::Facet& f : r.facets) {
      ASSERT_TRUE(f.mesh == 0 || f.mesh == 1);
      ASSERT_TRUE(f.inputFacet >= 0 && size_t(f.inputFacet) < in[size_t(f.mesh)].facets.size());
      const Mesh& m = in[size_t(f.mesh)];
      const std::vector<int>& src = m.facets[size_t(f.inputFacet)];
      Vec3 p0 = m.points[size_t(src[0])];
      Vec3 n = cross(m.points[size_t(src[1])] - p0, m.points[size_t(src[2])] - p0);
      for (const std::vector<int32_t>& loop : f.loops) {
        if (t == solimix::Tessellation::Triangles) {
          EXPECT_EQ(loop.size(), 3u);
        }
        for (int32_t v : loop) {
          Vec3 p(r.vertices[3 * size_t(v)], r.vertices[3 * size_t(v) + 1], r.vertices[3 * size_t(v) + 2]);
          EXPECT_EQ(dot(n, p - p0), 0);
        }
      }
    }
  }
}

// A U-shaped prism, its caps one non-convex facet each (as CAD exports
// write them), cut by a box through its bottom cap. The U is [0,3]x[0,1]
// u [0,1]x[1,3] u [2,3]x[1,3] (area 7), z in [0,1]; the box
// [0.6,2.45]x[0.45,2.55]x[-0.5,0.5] (volume 3.885) covers 1.0175 + 0.62 +
// 0.6975 = 2.335 of the U's area over a height of 0.5; its edges miss the
// cap's inner diagonals. Result facets still name the input facet (the
// cap, not one of its triangles) whose plane holds them.
TEST(Api, NonConvexCapsGiveExactVolumesAndNameTheirFacet) {
  Mesh u;
  const double outline[8][2] = {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  for (double z : {0.0, 1.0})
    for (const auto& p : outline) u.points.push_back(Vec3(p[0], p[1], z));
  for (int i = 0; i < 8; i++) u.facets.push_back({i, (i + 1) % 8, 8 + (i + 1) % 8, 8 + i});
  u.facets.push_back({7, 6, 5, 4, 3, 2, 1, 0});
  u.facets.push_back({8, 9, 10, 11, 12, 13, 14, 15});
  const Mesh b = box(Vec3(0.6, 0.45, -0.5), Vec3(2.45, 2.55, 0.5));
  const std::vector<Mesh> in{u, b};
  const std::vector<solimix::Mesh> meshes{toApi(u), toApi(b)};
  const struct {
    const char* operation;
    double volume;
  } cases[] = {{"-inter", 1.1675},
               {"-union", 7 + 3.885 - 1.1675},
               {"-diff 1", 7 - 1.1675},
               {"-xor", 7 + 3.885 - 2.335}};
  for (const auto& c : cases)
    for (solimix::Tessellation t :
         {solimix::Tessellation::Loops, solimix::Tessellation::Triangles}) {
      SCOPED_TRACE(c.operation);
      solimix::Settings s;
      s.tessellation = t;
      solimix::Result r = solimix::compute(solimix::Operation::parse(c.operation), meshes, s);
      EXPECT_TRUE(r.errors.empty());
      EXPECT_TRUE(isValidSolid(toResultMesh(r), c.volume, 1e-12));
      for (const solimix::Result::Facet& f : r.facets) {
        ASSERT_TRUE(f.mesh == 0 || f.mesh == 1);
        const Mesh& m = in[size_t(f.mesh)];
        ASSERT_TRUE(f.inputFacet >= 0 && size_t(f.inputFacet) < m.facets.size());
        const std::vector<int>& src = m.facets[size_t(f.inputFacet)];
        const Vec3 p0 = m.points[size_t(src[0])];
        const Vec3 n = cross(m.points[size_t(src[1])] - p0, m.points[size_t(src[2])] - p0);
        for (const std::vector<int32_t>& loop : f.loops)
          for (int32_t v : loop) {
            const Vec3 p(r.vertices[3 * size_t(v)], r.vertices[3 * size_t(v) + 1],
                         r.vertices[3 * size_t(v) + 2]);
            // Points cut at x = 0.6 are rounded: a wrong facet is far off.
            EXPECT_NEAR(dot(n, p - p0) / std::sqrt(dot(n, n)), 0, 1e-12);
          }
      }
    }
}

// vol(A u B) + vol(A n B) = vol(A) + vol(B) on spheres in general position.
TEST(Api, UnionAndIntersectionOfSpheresAddUp) {
  const Vec3 cb(0.613, 0.2371, 0.1733);
  Mesh a = rotate(icosphere(3, 1.0), 11), b = translate(rotate(icosphere(2, 0.8), 7), cb);
  std::vector<solimix::Mesh> meshes{toApi(a), toApi(b)};
  solimix::Result u = solimix::compute(solimix::Operation::unite(), meshes);
  solimix::Result i = solimix::compute(solimix::Operation::intersection(), meshes);
  EXPECT_TRUE(u.errors.empty());
  EXPECT_TRUE(i.errors.empty());
  const double va = signedVolume(a), vb = signedVolume(b);
  EXPECT_NEAR(solimix::volume(u) + solimix::volume(i), va + vb, 1e-12 * (va + vb));
  EXPECT_TRUE(isValidSolid(toResultMesh(u), solimix::volume(u), 1e-9));
  EXPECT_TRUE(isValidSolid(toResultMesh(i), solimix::volume(i), 1e-9));
  // A sphere inside a box: the intersection is the sphere.
  std::vector<solimix::Mesh> nested{toApi(box(Vec3(-2, -2, -2), Vec3(2, 2, 2))), toApi(a)};
  EXPECT_NEAR(solimix::volume(solimix::compute(solimix::Operation::intersection(), nested)), va, 1e-12 * va);
}

TEST(Api, BadInputThrows) {
  const solimix::Mesh good = toApi(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  solimix::Mesh badIndex = good, twoVertices = good, notFinite = good, ragged = good, empty;
  badIndex.facets[2][1] = 8;
  twoVertices.facets[0] = {0, 1};
  notFinite.coords[4] = std::nan("");
  ragged.coords.pop_back();
  const struct {
    const char* name;
    std::vector<solimix::Mesh> meshes;
    const char* message;
  } cases[] = {
      {"index_out_of_range", {good, badIndex}, "mesh 1: facet 2 refers to vertex 8, the mesh has 8 vertices"},
      {"two_vertices", {twoVertices}, "mesh 0: facet 0 has 2 vertices, at least 3 are needed"},
      {"not_finite", {good, notFinite}, "mesh 1: coordinate 1 of vertex 1 is not a finite number"},
      {"ragged", {ragged}, "mesh 0: 23 coordinates, not a multiple of 3"},
      {"no_facets", {good, empty}, "mesh 1 has no facets"},
      {"no_mesh", {}, "no mesh to combine"},
      {"too_many", std::vector<solimix::Mesh>(65, good), "cannot combine more than 64 meshes (65 given)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      solimix::compute(solimix::Operation::unite(), c.meshes);
      ADD_FAILURE() << "no exception";
    } catch (const solimix::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  for (const char* op : {"-unite", "-diff", "-diff x", "-union 3", "", "-csgminmax 1"})
    EXPECT_THROW(solimix::Operation::parse(op), solimix::Error) << op;
  // Operations that cannot serve the meshes given fail at compute time.
  EXPECT_THROW(solimix::compute(solimix::Operation::program("01&9|"), {good, good}), solimix::Error);
  EXPECT_THROW(solimix::compute(solimix::Operation::truthTable(6), std::vector<solimix::Mesh>(6, good)),
               solimix::Error);
  // A crop box is six finite numbers.
  for (const std::vector<double>& box : {std::vector<double>{0, 0, 0, 1, 1},
                                         {0, 0, 0, 1, 1, 1, 1},
                                         {0, 0, 0, 1, std::nan(""), 1},
                                         {0, 0, -INFINITY, 1, 1, 1}}) {
    solimix::Settings s;
    s.cropBox = box;
    EXPECT_THROW(solimix::compute(solimix::Operation::unite(), {good, good}, s), solimix::Error)
        << box.size() << " numbers";
  }
}

std::vector<std::vector<int32_t>> loopsOf(const solimix::Result& r) {
  std::vector<std::vector<int32_t>> loops;
  for (const solimix::Result::Facet& f : r.facets) loops.insert(loops.end(), f.loops.begin(), f.loops.end());
  return loops;
}

// Results written in every format and read back: with 17 digits (and in
// PLY, which holds doubles) the same vertices bit for bit and the same
// loops; STL (floats, triangles) and 10 digits the same closed solid. The
// scenes hold result facets with holes (a drilled box) and facets with
// regions of both orientations (an exclusive or turns the part of a facet
// inside the other mesh around), which the STL triangulation must keep
// apart.
TEST(Api, ResultFilesReadBackAsTheSameSolid) {
  const Mesh a = box(Vec3(0, 0, 0), Vec3(2, 2, 2)), b = box(Vec3(1, 1, 1), Vec3(3, 3, 3));
  const Mesh block = box(Vec3(0, 0, 0), Vec3(4, 4, 4)), drill = box(Vec3(1.3, 1.2, -1), Vec3(2.1, 2.4, 5));
  const Mesh s1 = rotate(icosphere(2, 1.0), 3), s2 = translate(rotate(icosphere(2, 0.7), 5), Vec3(0.61, 0.23, 0.17));
  const struct {
    const char* name;
    std::vector<Mesh> meshes;
    const char* operation;
    double volume;  // exact; 0: the result's own
  } scenes[] = {
      {"boxes_xor", {a, b}, "-xor", 14},
      {"drilled_box", {block, drill}, "-diff 1", 64 - 4 * 0.8 * 1.2},
      {"spheres_xor", {s1, s2}, "-xor", 0},
  };
  const struct {
    const char* file;
    int precision;
    bool exact;         // vertices bit for bit, the same loops
    double volumeTol;   // relative, for the others
  } formats[] = {
      {"r.off", 17, true, 0}, {"r.obj", 17, true, 0}, {"r.ply", 10, true, 0},
      {"r.stl", 10, false, 1e-6}, {"r10.off", 10, false, 1e-8}, {"r10.obj", 10, false, 1e-8},
  };
  TempDir dir("api-write");
  for (const auto& scene : scenes) {
    std::vector<solimix::Mesh> meshes;
    for (const Mesh& m : scene.meshes) meshes.push_back(toApi(m));
    const solimix::Result r = solimix::compute(solimix::Operation::parse(scene.operation), meshes);
    ASSERT_TRUE(r.errors.empty()) << scene.name;
    const double v = solimix::volume(r);
    if (scene.volume != 0) {
      ASSERT_NEAR(v, scene.volume, 1e-12 * scene.volume) << scene.name;
    }
    for (const auto& f : formats) {
      SCOPED_TRACE(std::string(scene.name) + " " + f.file);
      const std::string path = dir.file(f.file);
      solimix::writeResult(path, r, f.precision);
      const solimix::Mesh back = solimix::readMesh(path);
      if (f.exact) {
        EXPECT_TRUE(back.coords == r.vertices);
        EXPECT_TRUE(back.facets == loopsOf(r));
      } else {
        EXPECT_TRUE(isValidSolid(toResultMesh(back), v, f.volumeTol));
      }
    }
  }
}

TEST(Api, BadResultsAndFilesThrowWithoutWriting) {
  const std::vector<solimix::Mesh> meshes{toApi(box(Vec3(0, 0, 0), Vec3(2, 2, 2))),
                                          toApi(box(Vec3(1, 1, 1), Vec3(3, 3, 3)))};
  const solimix::Result good = solimix::compute(solimix::Operation::unite(), meshes);
  solimix::Result badIndex = good, notFinite = good, ragged = good, badMesh = good;
  badIndex.facets[1].loops[0][2] = int32_t(good.vertices.size() / 3);
  notFinite.vertices[7] = std::nan("");
  ragged.vertices.pop_back();
  badMesh.facets[0].mesh = -1;
  TempDir dir("api-write-bad");
  const std::string off = dir.file("r.off"), missing = dir.file("no/such/dir/r.stl");
  const size_t nv = good.vertices.size() / 3;
  const struct {
    const char* name;
    const solimix::Result* result;
    std::string path;
    int precision;
    std::string message;
  } cases[] = {
      {"precision_0", &good, off, 0, off + ": precision 0: the value must be between 1 and 17"},
      {"precision_18", &good, off, 18, off + ": precision 18: the value must be between 1 and 17"},
      {"index_out_of_range", &badIndex, off, 10,
       off + ": result facet 1 refers to vertex " + std::to_string(nv) + ", the result has " + std::to_string(nv) +
           " vertices"},
      {"not_finite", &notFinite, off, 10, off + ": coordinate 1 of result vertex 2 is not a finite number"},
      {"ragged", &ragged, off, 10,
       off + ": the result has " + std::to_string(3 * nv - 1) + " coordinates, not a multiple of 3"},
      {"negative_mesh", &badMesh, off, 10, off + ": result facet 0 has mesh number -1"},
      {"missing_directory", &good, missing, 10, "cannot open output file " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      solimix::writeResult(c.path, *c.result, c.precision);
      ADD_FAILURE() << "no exception";
    } catch (const solimix::Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_FALSE(fileExists(c.path));
  }
}

TEST(Api, OperationsHaveTheirCommandLineText) {
  EXPECT_EQ(solimix::Operation::intersection().text(), "-inter");
  EXPECT_EQ(solimix::Operation::unite().text(), "-union");
  EXPECT_EQ(solimix::Operation::difference(2).text(), "-diff 2");
  EXPECT_EQ(solimix::Operation::atLeast(3).text(), "-csgminn 3");
  EXPECT_EQ(solimix::Operation::program("01&").text(), "-csgprog 01&");
  EXPECT_EQ(solimix::Operation::parse("  -csgminmax   1,3 ").text(), "-csgminmax 1,3");
}

// No process-wide state: repeated calls, perturbed calls and calls from
// threads running at once give the same result bit for bit.
TEST(Api, SameResultFromEveryCallAndThread) {
  std::vector<solimix::Mesh> meshes{toApi(icosphere(2)), toApi(torus(1.0, 0.3, 24, 12, Vec3(0.4, 0.1, 0)))};
  solimix::Settings s;
  s.randomRotation = true;
  s.randomTranslation = 1e-3;
  s.seed = 3;
  s.revert = 7;
  std::vector<solimix::Result> sequential;
  for (const char* op : {"-union", "-inter", "-xor"})
    sequential.push_back(solimix::compute(solimix::Operation::parse(op), meshes, s));
  EXPECT_TRUE(sameResult(sequential[0], solimix::compute(solimix::Operation::unite(), meshes, s)));
  for (int round = 0; round < 2; round++) {
    std::vector<solimix::Result> parallel(3);
    std::vector<std::thread> threads;
    const char* ops[3] = {"-union", "-inter", "-xor"};
    for (int t = 0; t < 3; t++)
      threads.emplace_back([&, t] { parallel[size_t(t)] = solimix::compute(solimix::Operation::parse(ops[t]), meshes, s); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 3; t++) EXPECT_TRUE(sameResult(parallel[size_t(t)], sequential[size_t(t)])) << ops[t];
  }
}

// Threads change nothing a caller sees: result, trace and errors are the
// same for 1, 2 and 3 threads, on spheres large enough that the tree forks
// and the cells near the root are cut by several threads, with and without
// perturbation; the one-thread union is a closed, well-formed solid.
TEST(Api, SameResultForEveryThreadCount) {
  std::vector<solimix::Mesh> meshes;
  for (int i = 0; i < 3; i++)
    meshes.push_back(
        toApi(uvSphereWithTriangles(4000, 1.0, Vec3(0.3 * i, 0.2 * (i % 2), 0.1 * i))));
  struct Case {
    const char* name;
    const char* operation;
    bool perturbed;
  };
  for (const Case& c : {Case{"union", "-union", false}, Case{"inter", "-inter", false},
                        Case{"xor perturbed", "-xor", true}}) {
    SCOPED_TRACE(c.name);
    std::string trace1;
    solimix::Result one;
    for (int threads : {1, 2, 3}) {
      solimix::Settings s;
      s.threads = threads;
      s.stageVerbosity = "1111111";
      std::string trace;
      s.trace = [&trace](const char* text, size_t size) { trace.append(text, size); };
      if (c.perturbed) {
        s.randomRotation = true;
        s.randomTranslation = 1e-3;
        s.seed = 5;
        s.revert = 7;
      }
      solimix::Result r = solimix::compute(solimix::Operation::parse(c.operation), meshes, s);
      // Stage times differ from run to run; everything else must not.
      trace = std::regex_replace(trace, std::regex("[0-9]+\\.[0-9]+ ms"), "ms");
      if (threads == 1) {
        one = r;
        trace1 = trace;
        if (!c.perturbed && std::string(c.operation) == "-union") {
          SolidReport rep = checkSolid(toResultMesh(r));
          EXPECT_TRUE(rep.closed && rep.wellFormed) << rep.problems;
        }
        continue;
      }
      EXPECT_TRUE(sameResult(r, one)) << threads << " threads";
      EXPECT_EQ(trace, trace1) << threads << " threads";
    }
  }
}

// A truth table file is the operation its bits say: the same result as the
// table given by number, and a missing file fails at compute time.
TEST(Api, LargeTableFileIsTheTableItHolds) {
  std::vector<solimix::Mesh> meshes{toApi(box(Vec3(0, 0, 0), Vec3(2, 2, 2))),
                                    toApi(box(Vec3(1, 0, 0), Vec3(3, 2, 2))),
                                    toApi(box(Vec3(0, 1, 1), Vec3(2, 3, 3)))};
  TempDir dir("api-large-table");
  for (uint32_t bits : {0x80u, 0xfeu, 0x96u, 0x6au}) {
    writeFile(dir.file("t.bin"), std::string(1, char(bits)));
    const solimix::Operation op = solimix::Operation::parse("-csglargetable " + dir.file("t.bin"));
    EXPECT_TRUE(sameResult(solimix::compute(op, meshes),
                           solimix::compute(solimix::Operation::truthTable(bits), meshes)))
        << bits;
  }
  EXPECT_THROW(solimix::Operation::parse("-csglargetable"), solimix::Error);
  EXPECT_THROW(
      solimix::compute(solimix::Operation::parse("-csglargetable " + dir.file("none.bin")), meshes),
      solimix::Error);
}

// Each stage traces at its own level; the stages run in the command line's
// order, with its messages.
TEST(Api, StageVerbosityTracesTheStagesAsked) {
  std::vector<solimix::Mesh> meshes{toApi(box(Vec3(0, 0, 0), Vec3(2, 2, 2))),
                                    toApi(box(Vec3(1, 1, 1), Vec3(3, 3, 3)))};
  const struct {
    const char* digits;
    std::vector<const char*> present, absent;
  } cases[] = {
      {"01", {"Register edge-facet links"}, {"KDTree to vertices", "Building output facets"}},
      {"00001", {"KDTree to vertices"}, {"Register edge-facet links", "Building output facets"}},
      {"0000001", {"Building output facets"}, {"Register edge-facet links", "KDTree to vertices"}},
      {"0", {}, {"Register edge-facet links", "KDTree to vertices", "Building output facets"}},
  };
  for (const auto& c : cases) {
    solimix::Settings s;
    s.verbosity = 1;  // replaced by the digits
    s.stageVerbosity = c.digits;
    std::string text;
    s.trace = [&text](const char* p, size_t n) { text.append(p, n); };
    const double v = solimix::volume(solimix::compute(solimix::Operation::unite(), meshes, s));
    EXPECT_EQ(v, 15) << c.digits;
    for (const char* line : c.present)
      EXPECT_NE(text.find(line), std::string::npos) << c.digits << ": " << line;
    for (const char* line : c.absent)
      EXPECT_EQ(text.find(line), std::string::npos) << c.digits << ": " << line;
  }
  solimix::Settings bad;
  bad.stageVerbosity = "01x";
  EXPECT_THROW(solimix::compute(solimix::Operation::unite(), meshes, bad), solimix::Error);
}

// A translation far beyond the scene is refused, as on the command line.
TEST(Api, TranslationFarBeyondTheSceneThrows) {
  std::vector<solimix::Mesh> meshes{toApi(box(Vec3(0, 0, 0), Vec3(2, 2, 2))),
                                    toApi(box(Vec3(1, 1, 1), Vec3(3, 3, 3)))};
  solimix::Settings s;
  s.randomTranslation = 1e12;
  try {
    solimix::compute(solimix::Operation::unite(), meshes, s);
    ADD_FAILURE() << "no exception";
  } catch (const solimix::Error& e) {
    EXPECT_NE(std::string(e.what()).find("randomTranslation 1e+12 is too large"), std::string::npos)
        << e.what();
  }
}

// The trace goes to the caller's sink only.
TEST(Api, TraceGoesToTheGivenSink) {
  std::vector<solimix::Mesh> meshes{toApi(box(Vec3(0, 0, 0), Vec3(2, 2, 2))), toApi(box(Vec3(1, 1, 1), Vec3(3, 3, 3)))};
  solimix::Settings s;
  s.verbosity = 3;
  testing::internal::CaptureStdout();
  solimix::compute(solimix::Operation::unite(), meshes, s);  // no sink: nothing
  std::string text;
  s.trace = [&text](const char* p, size_t n) { text.append(p, n); };
  solimix::compute(solimix::Operation::unite(), meshes, s);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(text.find("Facet"), std::string::npos) << text.substr(0, 400);
}

}  // namespace
