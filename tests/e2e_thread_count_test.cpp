// The thread count changes nothing a user can see: every case runs the
// binary with "-parallel.nt" 1, 2, 3 and 8 and compares, byte for byte, the
// result file, the diagnostic files, standard output (wall times masked),
// standard error and the exit status. The run on one thread is the
// reference (it starts no thread at all); closed scenes are also checked by
// the solid validator, so that agreeing on a broken result does not pass.
//
// The scenes cover every stage: several operations, perturbation and its
// revert, cones from silhouettes, tessellation, cropping, the vertex and
// facet logs at high verbosity, errors registered by touching and identical
// meshes and by meshes that do not close, and thresholds that make the walk fork at every node.
// Built with SOLIMIX_TSAN=ON (scripts/ci-tsan), the same runs check for data races.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>

#include "core/CSG.h"
#include "tests/support/cameras.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

std::string masked(const std::string& log) {
  static const std::regex kTime("[0-9]+\\.[0-9]+ ms");
  return std::regex_replace(log, kTime, "<t> ms");
}

// Eight icospheres of 1280 triangles in a ball of radius 0.35, each turned
// its own way: many cells, double and triple vertices everywhere.
std::vector<std::string> spheres(const TempDir& dir, int count, int subdivisions) {
  std::vector<std::string> files;
  Random rnd(2024u + uint32_t(count));
  for (int i = 0; i < count; i++) {
    Mesh m =
        translate(rotate(icosphere(subdivisions, 1.0), uint32_t(31 * i + 7)), rnd.inBall(0.35));
    files.push_back(dir.file("sphere" + std::to_string(i) + ".off"));
    writeOFF(m, files.back());
  }
  return files;
}

// Round boxes, one identical to another and one touching: coplanar facets
// register errors whose counts and order must not move.
std::vector<std::string> touchingBoxes(const TempDir& dir) {
  const Mesh meshes[] = {box(Vec3(0, 0, 0), Vec3(2, 2, 2)), box(Vec3(1, 1, 1), Vec3(3, 3, 3)),
                         box(Vec3(0, 0, 0), Vec3(2, 2, 2)), box(Vec3(2, 0, 0), Vec3(4, 2, 2))};
  std::vector<std::string> files;
  for (size_t i = 0; i < 4; i++) {
    files.push_back(dir.file("box" + std::to_string(i) + ".off"));
    writeOFF(meshes[i], files.back());
  }
  return files;
}

// A unit sphere seen by `ncam` cameras at distance 4, all looking at its
// centre: each silhouette is a circle, sampled with npt points.
std::vector<std::string> sphereSilhouettes(const TempDir& dir, int ncam, int npt) {
  const double d = 4;
  std::ostringstream calib, contours;
  contours.precision(17);
  Random rnd(77u);
  for (int c = 0; c < ncam; c++) {
    const Vec3 C = rnd.onSphere() * d;
    const PinholeCamera cam(C, Vec3(), upFor(C * (-1 / length(C))));
    calib << calibrationLine(cam);
    contours << c << " " << npt << "\n";
    for (const ImagePoint& p : sphereSilhouette(cam, 1, d, npt))
      contours << p.first << " " << p.second << "\n";
  }
  std::vector<std::string> files = {dir.file("contours.txt"), dir.file("calib.txt")};
  writeFile(files[0], contours.str());
  writeFile(files[1], calib.str());
  return files;
}

// Spheres the fan walk cannot close everywhere: facets turned over, a hole,
// a doubled facet, and a fold of three facets on one edge; big enough that
// the topology runs in several chunks on several threads.
std::vector<std::string> brokenSpheres(const TempDir& dir) {
  Mesh a = icosphere(5, 1.0);
  for (size_t f : {100u, 2000u, 9000u, 15000u})
    std::reverse(a.facets[f].begin(), a.facets[f].end());
  a.facets.erase(a.facets.begin() + 500);
  a.facets.push_back(a.facets[3000]);
  const std::vector<int> spine = a.facets[7000];
  a.facets.push_back({spine[1], spine[0], spine[2]});
  Mesh b = translate(icosphere(4, 0.8), Vec3(0.3, 0.2, 0.1));
  std::reverse(b.facets[10].begin(), b.facets[10].end());
  b.facets.erase(b.facets.begin() + 40);
  std::vector<std::string> files = {dir.file("broken0.off"), dir.file("broken1.off")};
  writeOFF(a, files[0]);
  writeOFF(b, files[1]);
  return files;
}

// Finely triangulated boxes with round coordinates, the cells' middle
// planes through rows of their grid points: enough facets that the cells
// near the root are split and kept off the points by several threads.
std::vector<std::string> griddedBoxes(const TempDir& dir) {
  const Mesh meshes[] = {griddedBox(Vec3(-1, -1, -1), Vec3(1, 1, 1), 24),
                         griddedBox(Vec3(-1, -1, 0), Vec3(1, 1, 2), 20),
                         griddedBox(Vec3(0, -0.5, -0.5), Vec3(2, 0.5, 1.5), 16)};
  std::vector<std::string> files;
  for (size_t i = 0; i < 3; i++) {
    files.push_back(dir.file("grid" + std::to_string(i) + ".off"));
    writeOFF(meshes[i], files.back());
  }
  return files;
}

enum class SceneKind { Spheres, SmallSpheres, Boxes, Hull, Broken, GriddedBoxes };

struct Case {
  const char* name;
  SceneKind scene;
  std::vector<std::string> options;  // "@x" names file x of the run's directory
  std::vector<std::string> outputs;  // diagnostic files the options write
  bool closed;                       // the result must be a closed solid
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  using S = SceneKind;
  return {
      {"intersection", S::Spheres, {}, {}, true},
      {"union", S::Spheres, {"-union"}, {}, true},
      {"xor", S::Spheres, {"-xor"}, {}, true},
      {"at_least_two", S::Spheres, {"-min2"}, {}, true},
      {"program", S::Spheres, {"-csgprog", "01&2|3*"}, {}, true},
      {"fork_at_every_node", S::Spheres, {"-union", "-parallel.min_npoly", "1"}, {}, true},
      {"fork_above_depth_4",
       S::Spheres,
       {"-parallel.min_npoly", "1", "-parallel.depth", "4"},
       {},
       true},
      {"depth_first_from_root", S::Spheres, {"-union", "-kdtree.breadth_depth", "0"}, {}, true},
      {"negative_breadth_depth", S::Spheres, {"-kdtree.breadth_depth", "-1"}, {}, true},
      {"deep_breadth_levels", S::Spheres, {"-union", "-kdtree.breadth_depth", "11"}, {}, true},
      {"small_leaves",
       S::Spheres,
       {"-kdtree.max_in_leaf", "4", "-parallel.min_npoly", "8"},
       {},
       true},
      {"middle_split", S::Spheres, {"-kdtree.split_threshold", "0.3"}, {}, true},
      {"perturbed_and_reverted",
       S::Spheres,
       {"-union", "-random.rotation", "-random.translation", "0.001", "-random.seed", "5",
        "-random.revert", "7"},
       {},
       false},
      {"tess", S::Spheres, {"-union", "-tess"}, {}, true},
      {"tess3", S::Spheres, {"-tess3"}, {}, true},
      {"crop", S::Spheres, {"-union", "-cropbbox", "-0.4,-0.5,-0.6,0.5,0.45,0.3"}, {}, false},
      {"expand_for_intersection", S::Spheres, {"-kdtree.expand4inter"}, {}, true},
      {"diagnostic_files",
       S::Spheres,
       {"-kdtree.keep_nodes", "-kdtree.log_stats", "@tree.log", "-vertices", "@vertices.dat",
        "-trimesh", "@trimesh.dat", "-combined", "@combined.off"},
       {"tree.log", "vertices.dat", "trimesh.dat", "combined.off"},
       true},
      {"timings_at_every_stage", S::Spheres, {"-v", "1111111111"}, {}, true},
      {"tree_statistics", S::Spheres, {"-v", "0002220"}, {}, true},
      {"vertex_log", S::SmallSpheres, {"-v", "0000500", "-parallel.min_npoly", "1"}, {}, true},
      {"vertex_log_deepest", S::SmallSpheres, {"-union", "-v", "0000900"}, {}, true},
      {"split_log", S::SmallSpheres, {"-v", "0000700", "-kdtree.breadth_depth", "3"}, {}, true},
      {"facet_log", S::SmallSpheres, {"-v", "0000007", "-tess"}, {}, true},
      {"followed_vertex", S::SmallSpheres, {"-v", "0000300", "-followvertex", "5"}, {}, true},
      {"followed_point", S::SmallSpheres, {"-followcoords", "0.1,0.2,0.3"}, {}, true},
      {"followed_vertex_of_the_result", S::SmallSpheres, {"-followvertex", "2000"}, {}, true},
      {"saved_node", S::SmallSpheres, {"-savenode", "<121>", "@node.off"}, {"node.off"}, true},
      {"touching_boxes", S::Boxes, {"-union"}, {}, false},
      {"gridded_boxes", S::GriddedBoxes, {"-union", "-v", "0004"}, {}, false},
      {"gridded_boxes_intersection", S::GriddedBoxes, {"-kdtree.breadth_depth", "2"}, {}, false},
      {"broken_meshes", S::Broken, {"-union", "-v", "22"}, {}, false},
      {"broken_meshes_fans_traced", S::Broken, {"-v", "14"}, {}, false},
      {"touching_boxes_errors_echoed", S::Boxes, {"-v", "2222222", "-inter"}, {}, false},
      {"touching_boxes_auto", S::Boxes, {"-random.auto", "-xor"}, {}, false},
      {"visual_hull", S::Hull, {"-contours", "-contourdepth", "8"}, {}, true},
      {"visual_hull_logged",
       S::Hull,
       {"-contours", "-contourdepth", "8", "-v", "1111311", "-tess3"},
       {},
       true},
  };
}

class ThreadCount : public ::testing::TestWithParam<Case> {};

struct Outcome {
  RunResult run;
  std::string result;
  std::vector<std::string> files;
};

Outcome runWithThreads(const Case& c, const std::vector<std::string>& inputs, int nt) {
  TempDir dir("solimix-nt");
  std::vector<std::string> args = {"-parallel.nt", std::to_string(nt)};
  for (const std::string& o : c.options) args.push_back(o[0] == '@' ? dir.file(o.substr(1)) : o);
  args.insert(args.end(), {"-O", dir.file("out.off")});
  args.insert(args.end(), inputs.begin(), inputs.end());
  Outcome r;
  r.run = runSolimix(args);
  // The output names differ from run to run only by their directory.
  std::string out = r.run.out;
  for (size_t at; (at = out.find(dir.path())) != std::string::npos;)
    out.replace(at, dir.path().size(), "<dir>");
  r.run.out = masked(out);
  r.result = readFile(dir.file("out.off"));
  for (const std::string& f : c.outputs) r.files.push_back(readFile(dir.file(f)));
  if (nt == 1 && c.closed) {
    double volume = 0;
    EXPECT_TRUE(isClosedSolid(dir.file("out.off"), &volume)) << c.name;
    EXPECT_GT(volume, 0) << c.name;
  }
  return r;
}

TEST_P(ThreadCount, SameBytesOnOneTwoThreeAndEightThreads) {
  const Case& c = GetParam();
  TempDir inputs("solimix-nt-in");
  std::vector<std::string> files;
  switch (c.scene) {
    case SceneKind::Spheres: files = spheres(inputs, 8, 3); break;
    case SceneKind::SmallSpheres: files = spheres(inputs, 3, 2); break;
    case SceneKind::Boxes: files = touchingBoxes(inputs); break;
    case SceneKind::Hull: files = sphereSilhouettes(inputs, 12, 150); break;
    case SceneKind::Broken: files = brokenSpheres(inputs); break;
    case SceneKind::GriddedBoxes: files = griddedBoxes(inputs); break;
  }
  const Outcome one = runWithThreads(c, files, 1);
  ASSERT_EQ(one.run.exitStatus, 0) << describe(one.run);
  ASSERT_FALSE(one.result.empty());
  for (int nt : {2, 3, 8}) {
    const Outcome many = runWithThreads(c, files, nt);
    SCOPED_TRACE("-parallel.nt " + std::to_string(nt));
    EXPECT_EQ(many.run.exitStatus, one.run.exitStatus);
    EXPECT_EQ(many.run.err, one.run.err);
    EXPECT_TRUE(many.run.out == one.run.out) << "standard output differs";
    EXPECT_TRUE(many.result == one.result) << "result file differs";
    for (size_t i = 0; i < c.outputs.size(); i++)
      EXPECT_TRUE(many.files[i] == one.files[i]) << c.outputs[i] << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ThreadCount, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

// The same triangles as STL, PLY or OBJ text (OFF has its own writer).
std::string meshText(const Mesh& m, const std::string& format) {
  std::ostringstream o;
  o.precision(17);
  if (format == "stl") {
    o << "solid m\n";
    for (const std::vector<int>& f : m.facets) {
      o << "facet normal 0 0 0\nouter loop\n";
      for (int i : f)
        o << "vertex " << m.points[size_t(i)].x << " " << m.points[size_t(i)].y << " "
          << m.points[size_t(i)].z << "\n";
      o << "endloop\nendfacet\n";
    }
    o << "endsolid m\n";
    return o.str();
  }
  if (format == "ply")
    o << "ply\nformat ascii 1.0\nelement vertex " << m.points.size()
      << "\nproperty double x\nproperty double y\nproperty double z\nelement face "
      << m.facets.size() << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const Vec3& p : m.points)
    o << (format == "obj" ? "v " : "") << p.x << " " << p.y << " " << p.z << "\n";
  for (const std::vector<int>& f : m.facets) {
    o << (format == "obj" ? "f" : std::to_string(f.size()));
    for (int i : f) o << " " << (format == "obj" ? i + 1 : i);
    o << "\n";
  }
  return o.str();
}

// Several input files are read ahead of their parsing on more than one
// thread: the tables, the "Loading" lines and the first failure in file
// order must be the same as one file after another, for every format and
// wherever a file is missing or malformed.
TEST(ThreadCountInputs, FilesReadAheadGiveTheSameRunOnEveryThreadCount) {
  TempDir dir("solimix-nt-read");
  std::vector<Mesh> meshes;
  for (int i = 0; i < 3; i++)
    meshes.push_back(
        translate(rotate(icosphere(2, 1.0), uint32_t(5 * i + 1)), Vec3(0.2 * i, 0.1, -0.1 * i)));
  writeOFF(meshes[0], dir.file("a.off"));
  writeFile(dir.file("b.stl"), meshText(meshes[1], "stl"));
  writeFile(dir.file("c.ply"), meshText(meshes[2], "ply"));
  for (int i = 0; i < 3; i++)
    writeFile(dir.file("m" + std::to_string(i) + ".obj"), meshText(meshes[size_t(i)], "obj"));
  writeFile(dir.file("bad.off"), "OFF\n3 1 0\n0 0 0\n1 0 0\n");
  struct ReadCase {
    const char* name;
    std::vector<std::string> args;  // "@x" is file x of the directory
    int status;
  };
  const ReadCase readCases[] = {
      {"off stl ply", {"-union", "-v", "1", "@a.off", "@b.stl", "@c.ply"}, 0},
      {"obj", {"-inobj", "-v", "1", "@m0.obj", "@m1.obj", "@m2.obj"}, 0},
      {"second missing", {"-v", "1", "@a.off", "@missing.off", "@c.ply"}, 1},
      {"malformed before missing", {"-v", "1", "@a.off", "@bad.off", "@missing.off"}, 1},
      {"missing first", {"@missing.off", "@bad.off"}, 1},
      {"stl in combined mode", {"-incombined", "-v", "1", "@a.off", "@b.stl"}, 1},
  };
  for (const ReadCase& c : readCases) {
    SCOPED_TRACE(c.name);
    RunResult one;
    std::string result1;
    for (int nt : {1, 2, 3}) {
      std::vector<std::string> args = {"-parallel.nt", std::to_string(nt), "-O",
                                       dir.file("out.off")};
      for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);
      std::remove(dir.file("out.off").c_str());
      RunResult r = runSolimix(args);
      r.out = masked(r.out);
      const std::string result = readFile(dir.file("out.off"));
      EXPECT_EQ(r.exitStatus, c.status) << describe(r);
      if (c.status != 0) {
        EXPECT_TRUE(result.empty()) << "output written by a failed run";
      }
      if (nt == 1) {
        one = r;
        result1 = result;
        continue;
      }
      EXPECT_EQ(r.err, one.err) << nt << " threads";
      EXPECT_EQ(r.out, one.out) << nt << " threads";
      EXPECT_TRUE(result == result1) << nt << " threads: result differs";
    }
  }
}

// Runs of OFF files are parsed at once on more than one thread, each into
// the range of the tables its header plans. Whatever the files hold, the
// run must be the one file after another gives: the same numbering (the
// combined file lists the loaded tables), the same "Loading" lines, and the
// first failing file in command-line order reported alone, with no output,
// even when later files fail too or a header lies about its counts.
TEST(ThreadCountInputs, OffFilesParsedAtOnceGiveTheSameRunOnEveryThreadCount) {
  TempDir dir("solimix-nt-off");
  for (int i = 0; i < 4; i++)
    writeOFF(
        translate(rotate(icosphere(2, 1.0), uint32_t(7 * i + 3)), Vec3(0.25 * i, -0.1 * i, 0.1)),
        dir.file("s" + std::to_string(i) + ".off"));
  writeOFF(box(Vec3(-1, -1, -1), Vec3(1, 1, 1)), dir.file("box.off"));
  // A box with coloured vertices and no edge count on the header line.
  writeFile(
      dir.file("coff.off"),
      "COFF\n8 6\n0 0 0 255 0 0 255\n2 0 0 255 0 0 255\n2 2 0 255 0 0 255\n"
      "0 2 0 255 0 0 255\n0 0 2 0 0 255 255\n2 0 2 0 0 255 255\n2 2 2 0 0 255 255\n"
      "0 2 2 0 0 255 255\n4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n");
  const std::string square = "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
  writeFile(dir.file("index.off"), square + "4 0 1 2 7\n");
  writeFile(dir.file("short.off"), square);  // the facet is missing
  writeFile(dir.file("nan.off"), "OFF\n4 1 0\n0 0 0\n1 nan 0\n1 1 0\n0 1 0\n4 0 1 2 3\n");
  writeFile(dir.file("noheader.off"), "0 0 0\n1 0 0\n");
  // Counts far beyond what the bytes hold: no range may be planned from them.
  writeFile(dir.file("liar.off"), "OFF\n2000000000 1500000000 0\n0 0 0\n3 0 0 0\n");
  writeFile(dir.file("blanks.off"),
            "OFF\n4 3000 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n" + std::string(3000, '\n'));
  // Fewer counts than the file holds: the rest is not read.
  writeFile(dir.file("extra.off"), square + "4 0 1 2 3\n9 9 9\n4 0 1 2 3\n");
  writeFile(dir.file("stl.stl"), meshText(icosphere(1, 0.7), "stl"));
  struct ReadCase {
    const char* name;
    std::vector<std::string> files;
    bool ok;
  };
  const ReadCase readCases[] = {
      {"all good", {"s0", "s1", "box", "s2", "coff", "s3"}, true},
      {"more counts than read", {"s0", "extra", "s1"}, true},
      {"STL between OFF runs", {"s0", "s1", "stl.stl", "s2", "s3"}, true},
      {"bad index in the middle", {"s0", "s1", "index", "s2", "s3"}, false},
      {"bad index last", {"s0", "s1", "s2", "s3", "index"}, false},
      {"first of two failures wins", {"s0", "short", "s1", "nan", "s2"}, false},
      {"missing after a failure", {"s0", "nan", "missing", "s1"}, false},
      {"failure after a missing file", {"s0", "missing", "nan"}, false},
      {"no header in the middle", {"s0", "s1", "noheader", "s2"}, false},
      {"lying header", {"s0", "liar", "s1"}, false},
      {"facet count over blank lines", {"s0", "s1", "blanks", "s2"}, false},
      {"file ends early, last", {"s0", "s1", "short"}, false},
      {"failure after an STL file", {"s0", "stl.stl", "s1", "nan"}, false},
  };
  for (const ReadCase& c : readCases) {
    SCOPED_TRACE(c.name);
    RunResult one;
    std::string result1, combined1;
    for (int nt : {1, 2, 3, 8}) {
      std::remove(dir.file("out.off").c_str());
      std::remove(dir.file("combined.off").c_str());
      std::vector<std::string> args = {"-parallel.nt",
                                       std::to_string(nt),
                                       "-union",
                                       "-v",
                                       "1",
                                       "-combined",
                                       dir.file("combined.off"),
                                       "-O",
                                       dir.file("out.off")};
      for (const std::string& f : c.files)
        args.push_back(dir.file(f.find('.') == std::string::npos ? f + ".off" : f));
      RunResult r = runSolimix(args);
      r.out = masked(r.out);
      const std::string result = readFile(dir.file("out.off"));
      const std::string combined = readFile(dir.file("combined.off"));
      EXPECT_EQ(r.exitStatus, c.ok ? 0 : 1) << nt << " threads: " << describe(r);
      if (c.ok) {
        EXPECT_FALSE(result.empty()) << nt << " threads";
        EXPECT_FALSE(combined.empty()) << nt << " threads";
      } else {
        EXPECT_TRUE(result.empty() && combined.empty()) << nt << " threads: output of a failed run";
        EXPECT_NE(r.err, "") << nt << " threads";
      }
      if (nt == 1) {
        one = r;
        result1 = result;
        combined1 = combined;
        continue;
      }
      EXPECT_EQ(r.err, one.err) << nt << " threads";
      EXPECT_EQ(r.out, one.out) << nt << " threads";
      EXPECT_TRUE(result == result1) << nt << " threads: result differs";
      EXPECT_TRUE(combined == combined1) << nt << " threads: loaded tables differ";
    }
  }
}

// Options that name no sensible count fall back to the defaults instead of
// failing or hanging: no thread count or threshold may stop a run.
TEST(ThreadCountOptions, OddValuesStillGiveTheSameResult) {
  TempDir inputs("solimix-nt-in");
  const std::vector<std::string> files = spheres(inputs, 3, 2);
  Case base{"base", SceneKind::SmallSpheres, {}, {}, true};
  const Outcome ref = runWithThreads(base, files, 1);
  const std::vector<std::vector<std::string>> odd = {
      {"-parallel.nt", "0"},
      {"-parallel.nt", "-5"},
      {"-parallel.min_npoly", "0"},
      {"-parallel.min_npoly", "-1"},
      {"-parallel.depth", "-3"},
      {"-parallel.depth", "1"},
      {"-parallel.split_depth", "0"},
      {"-parallel.split_npoly", "0"},
      {"-parallel.split_npoly", "-1"},
      {"-parallel.split_depth", "40", "-parallel.split_npoly", "1"},
  };
  for (const auto& options : odd) {
    Case c{"odd", SceneKind::SmallSpheres, options, {}, true};
    const Outcome r = runWithThreads(c, files, 4);
    SCOPED_TRACE(options[0] + " " + options[1]);
    EXPECT_EQ(r.run.exitStatus, 0) << describe(r.run);
    EXPECT_TRUE(r.result == ref.result);
    EXPECT_EQ(r.run.err, "");
  }
}

// What tasks register and print reaches the store in the order of the
// tasks, as if one thread had run them one after the other.
TEST(Lanes, MergeInTaskOrderAsOneThreadWould) {
  std::string text;
  solx::Trace sink(
      [](void* c, const char* t, size_t n) { static_cast<std::string*>(c)->append(t, n); }, &text);
  solx::CSG csg{solx::CSGParameters(), sink};
  csg.verbosity = 2;
  csg.vertices.resize(10);
  csg.errors.add("c before");
  solx::Lane lanes[3];
  const char* messages[3][2] = {
      {"b first", "a second"}, {"a second", "c before"}, {"d last", "b first"}};
  for (int i = 2; i >= 0; i--) {  // the tasks finish in any order
    solx::LaneScope scope(csg, lanes[i]);
    for (const char* m : messages[i]) csg.errors.add(m);
    csg.addVertex(solx::Vec3(i, 0, 0), 1, 2, 3, 4);
    csg.trace.print("task %d\n", i);
  }
  EXPECT_EQ(text, "ERROR: c before\n");  // nothing printed while the tasks ran
  for (solx::Lane& l : lanes) csg.mergeLane(l);
  EXPECT_EQ(text,
            "ERROR: c before\n"
            "ERROR: b first\nERROR: a second\n        New vertex V10\ntask 0\n"
            "ERROR: a second\nERROR: c before\n        New vertex V11\ntask 1\n"
            "ERROR: d last\nERROR: b first\n        New vertex V12\ntask 2\n");
  ASSERT_EQ(csg.vertices.size(), 13u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(csg.vertices[size_t(10 + i)].coords.x, i);
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& e : csg.errors.entries()) counts.push_back({e.text, e.count});
  const std::vector<std::pair<std::string, int>> expected = {
      {"c before", 2}, {"b first", 2}, {"a second", 2}, {"d last", 1}};
  EXPECT_EQ(counts, expected);
}

// A task forked inside another merges into it; its vertex numbers follow
// the vertices its parent made before the fork.
TEST(Lanes, NestedTaskVerticesFollowTheParents) {
  std::string text;
  solx::Trace sink(
      [](void* c, const char* t, size_t n) { static_cast<std::string*>(c)->append(t, n); }, &text);
  solx::CSG csg{solx::CSGParameters(), sink};
  csg.vertices.resize(3);
  solx::Lane parent, child;
  {
    solx::LaneScope outer(csg, parent);
    csg.addVertex(solx::Vec3(), 0, 1, 2, 4);
    {
      solx::LaneScope inner(csg, child);
      csg.addVertex(solx::Vec3(), 0, 1, 2, 4);
      csg.addVertex(solx::Vec3(), 0, 1, 2, 4);
    }
    csg.mergeLane(child, &parent);
    csg.addVertex(solx::Vec3(), 0, 1, 2, 4);
  }
  csg.mergeLane(parent);
  EXPECT_EQ(text,
            "        New vertex V3\n        New vertex V4\n        New vertex V5\n"
            "        New vertex V6\n");
  EXPECT_EQ(csg.vertices.size(), 7u);
}

// Messages are counted by text: two literals with the same words (in two
// translation units they have two addresses) are one entry.
TEST(Lanes, SameTextAtTwoAddressesIsOneEntry) {
  solx::CSG csg{solx::CSGParameters(), solx::Trace::discard()};
  const std::string copy = "same words";
  csg.errors.add("same words");
  csg.errors.add(copy.c_str());
  csg.errors.add("same words");
  ASSERT_EQ(csg.errors.entries().size(), 1u);
  EXPECT_EQ(csg.errors.count("same words"), 3);
}

}  // namespace
}  // namespace solx_test
