// Silhouette cones: matrix inversion, cone construction checked by
// re-projecting its vertices, camera grouping and selection, and the
// malformed-file failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cones/cones.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "perturbation/random_perturbation.h"
#include "tests/support/run.h"

using namespace solx;
using solx_test::TempDir;
using solx_test::writeFile;

namespace {

// A camera at C = (0.3, -0.2, -10) looking along +z: P = K [I | -C] with a
// y-flipping intrinsic matrix K (negative determinant).
const double kP[12] = {100, 0, 50, 100 * -0.3 + 50 * 10, 0, -100, 40, -100 * 0.2 + 40 * 10, 0, 0, 1, 10};

std::string matrixText(const double* P) {
  std::string s;
  for (int i = 0; i < 12; i++) s += format("%.17g ", P[i]);
  return s + "\n";
}

Vec3 project(const double* P, const Vec3& X) {
  return Vec3(P[0] * X.x + P[1] * X.y + P[2] * X.z + P[3], P[4] * X.x + P[5] * X.y + P[6] * X.z + P[7],
              P[8] * X.x + P[9] * X.y + P[10] * X.z + P[11]);
}

std::string failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(Contours, Invert4x4) {
  const double A[16] = {2, 1, 0, 3, -1, 4, 2, 0, 0.5, 0, 1, -2, 1, 1, 1, 1};
  double inv[16];
  ASSERT_TRUE(invert4x4(inv, A));
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      double s = 0;
      for (int k = 0; k < 4; k++) s += A[4 * i + k] * inv[4 * k + j];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-14) << i << " " << j;
    }
  const double singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 5, 5, 5, 5};
  ::testing::internal::CaptureStdout();
  bool ok = invert4x4(inv, singular);
  fflush(stdout);
  EXPECT_FALSE(ok);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Singular matrix in invert4x4");
}

TEST(Contours, FourPointConeHasApexBaseAndARingOfSides) {
  CSGParameters params;
  CSG csg(params);
  // Square contour, closed by its first point as the loader passes it.
  const double pts[] = {10, 10, 10, 30, 30, 30, 30, 10, 10, 10};
  double depth = 7;
  makeCone(csg, 5, pts, kP, depth);
  ASSERT_EQ(csg.nmesh, 1);
  ASSERT_EQ(csg.vertices.size(), 5u);
  ASSERT_EQ(csg.facets.size(), 4u);
  EXPECT_EQ(csg.nInputVertices, 5);
  EXPECT_EQ(csg.meshVertexEnd, std::vector<int32_t>{5});
  // The apex projects to nothing (the optical centre); base vertex k
  // projects to s (x_k, y_k, 1), s = depth / |axis|.
  Vec3 apex = project(kP, csg.vertices[0].coords);
  EXPECT_LT(length(apex), 1e-9);
  EXPECT_LT(length(csg.vertices[0].coords - Vec3(0.3, -0.2, -10)), 1e-12);
  for (int k = 0; k < 4; k++) {
    Vec3 q = project(kP, csg.vertices[size_t(1 + k)].coords);
    EXPECT_NEAR(q.x / q.z, pts[2 * k], 1e-9);
    EXPECT_NEAR(q.y / q.z, pts[2 * k + 1], 1e-9);
    // Every base vertex at the depth parameter s = depth / |axis|, the axis
    // being K^-1 (0, 0, 1) = (-0.5, 0.4, 1).
    EXPECT_NEAR(q.z, depth / std::sqrt(0.25 + 0.16 + 1), 1e-9);
  }
  // Facet k = (apex, b[k-1], b[k]); opposite = (next, previous, none).
  for (int k = 0; k < 4; k++) {
    const Facet& f = csg.facets[size_t(k)];
    EXPECT_EQ(f.meshno, 0);
    ASSERT_EQ(f.vertexNos.size(), 3u);
    EXPECT_EQ(f.vertexNos[0], 0);
    EXPECT_EQ(f.vertexNos[1], 1 + (k + 3) % 4);
    EXPECT_EQ(f.vertexNos[2], 1 + k);
    ASSERT_EQ(f.opposite.size(), 3u);
    EXPECT_EQ(f.opposite[0], (k + 1) % 4);
    EXPECT_EQ(f.opposite[1], (k + 3) % 4);
    EXPECT_EQ(f.opposite[2], -1);
    // The neighbour across edge (b[k] -> apex) holds the reverse edge.
    const Facet& g = csg.facets[size_t(f.opposite[0])];
    EXPECT_EQ(g.vertexNos[1], f.vertexNos[2]);
    // The plane passes through the facet's vertices.
    EXPECT_NEAR(length(f.n), 1, 1e-12);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(dot(f.n, csg.vertices[size_t(f.vertexNos[i])].coords), f.d, 1e-9);
    EXPECT_EQ(csg.vertices[0].facetNos[size_t(k)], k);
    const Vertex& b = csg.vertices[size_t(1 + k)];
    ASSERT_EQ(b.facetNos.size(), 2u);
    EXPECT_EQ(b.facetNos[0], -1);
    EXPECT_EQ(b.facetNos[1], -1);
  }
  // All base vertices lie in one plane.
  Vec3 b0 = csg.vertices[1].coords, n = cross(csg.vertices[2].coords - b0, csg.vertices[3].coords - b0);
  EXPECT_NEAR(dot(n, csg.vertices[4].coords - b0) / length(n), 0, 1e-9);
}

TEST(Contours, SixtyFourMeshLimit) {
  CSGParameters params;
  CSG csg(params);
  csg.nmesh = 64;
  const double pts[] = {10, 10, 10, 30, 30, 30, 10, 10};
  try {
    makeCone(csg, 4, pts, kP, 1);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "cannot combine more than 64 meshes (cone 65)");
  }
  EXPECT_EQ(csg.nmesh, 64);
  EXPECT_TRUE(csg.vertices.empty());
  EXPECT_TRUE(csg.facets.empty());
}

// Consecutive contours of one camera make one mesh (one apex per contour);
// a camera whose records are not consecutive gives one mesh per run; the
// range selects cameras; jitter 0 still takes two draws per point.
TEST(Contours, GroupsAndCameraSelection) {
  TempDir dir("contours");
  std::string calib = dir.file("calib.txt"), contours = dir.file("contours.txt");
  double P2[12], P3[12];
  for (int i = 0; i < 12; i++) P2[i] = P3[i] = kP[i];
  P2[3] += 5;
  P3[7] -= 3;
  writeFile(calib, matrixText(kP) + matrixText(P2) + matrixText(P3) + "end of matrices\n");
  writeFile(contours,
            "0 3\n10 10 10 30 30 20\n"
            "0 4\n40 40 40 50 50 50 50 40\n"
            "1 3 10 10 10 30 30 20\n"
            "2 3\n10 10\n10 30\n30 20\n"
            "1 3\n10 10 10 30 30 20\n");
  struct Case {
    int first, end;
    std::vector<int> cams;
    std::vector<int> baseCounts;  // base vertices per built mesh
  };
  for (const Case& c : std::vector<Case>{
           {0, -1, {}, {7, 3, 3, 3}},
           {1, 3, {}, {3, 3, 3}},
           {0, -1, {2}, {3}},
           {0, 3, {0, 2}, {7, 3}},  // the full range counts as no range
       }) {
    CSGParameters params;
    CSG csg(params);
    RandomGenerator before = csg.random;
    ::testing::internal::CaptureStdout();
    loadContours(csg, contours.c_str(), calib.c_str(), 10, 0, c.first, c.end, c.cams.empty() ? nullptr : &c.cams);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(csg.nmesh, int(c.baseCounts.size())) << out;
    size_t facet = 0;
    for (int m = 0; m < csg.nmesh; m++) {
      size_t n = 0;
      while (facet < csg.facets.size() && csg.facets[facet].meshno == m) facet++, n++;
      EXPECT_EQ(n, size_t(c.baseCounts[size_t(m)])) << "mesh " << m;
    }
    // 16 points read, two draws each, whatever is selected.
    for (int i = 0; i < 32; i++) before.rand();
    EXPECT_EQ(csg.random.state, before.state);
    if (c.first == 1) {
      EXPECT_NE(out.find("adding cam 1\nadding cam 2\n"), std::string::npos) << out;
    }
  }
  // The first group: two contours, two apexes at the same point.
  CSGParameters params;
  CSG csg(params);
  ::testing::internal::CaptureStdout();
  loadContours(csg, contours.c_str(), calib.c_str(), 10, 0, 0, -1, nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(csg.vertices[0].coords, csg.vertices[4].coords);
  EXPECT_EQ(csg.vertices[0].facetNos.size(), 3u);
  EXPECT_EQ(csg.vertices[4].facetNos.size(), 4u);
  EXPECT_EQ(csg.meshVertexEnd, (std::vector<int32_t>{9, 13, 17, 21}));
}

TEST(Contours, JitterMovesPointsByTheDraws) {
  TempDir dir("jitter");
  std::string calib = dir.file("calib.txt"), contours = dir.file("contours.txt");
  writeFile(calib, matrixText(kP));
  writeFile(contours, "0 3\n10 10 10 30 30 20\n");
  CSGParameters params;
  CSG csg(params);
  RandomGenerator g = csg.random;
  loadContours(csg, contours.c_str(), calib.c_str(), 10, 0.5, 0, -1, nullptr);
  const double xy[3][2] = {{10, 10}, {10, 30}, {30, 20}};
  ASSERT_EQ(csg.vertices.size(), 4u);
  for (int k = 0; k < 3; k++) {
    double x = xy[k][0] + (g.draw() - 0.5) * 0.5;
    double y = xy[k][1] + (g.draw() - 0.5) * 0.5;
    Vec3 q = project(kP, csg.vertices[size_t(1 + k)].coords);
    EXPECT_NEAR(q.x / q.z, x, 1e-9);
    EXPECT_NEAR(q.y / q.z, y, 1e-9);
    EXPECT_NE(q.x / q.z, xy[k][0]);
  }
}

// Traced contours repeat points: a point equal to the one before it, as
// written, is dropped; its jitter draws are taken all the same.
TEST(Contours, PointsRepeatedInARowAreDropped) {
  TempDir dir("repeats");
  std::string calib = dir.file("calib.txt"), contours = dir.file("contours.txt");
  writeFile(calib, matrixText(kP));
  // 10,10 twice at the start, 30,30 three times, 30,10 twice at the end.
  writeFile(contours, "0 9\n10 10 10 10 10 30 30 30 30 30 30 30 30 10 30 10 20 5\n");
  const bool repeat[9] = {false, true, false, false, true, true, false, true, false};
  const double xy[9][2] = {{10, 10}, {10, 10}, {10, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 10}, {30, 10}, {20, 5}};
  for (double jitter : {0.0, 0.25}) {
    SCOPED_TRACE(jitter);
    CSGParameters params;
    CSG csg(params);
    RandomGenerator g = csg.random;
    loadContours(csg, contours.c_str(), calib.c_str(), 10, jitter, 0, -1, nullptr);
    ASSERT_EQ(csg.vertices.size(), 6u);  // the apex and 5 base vertices
    ASSERT_EQ(csg.facets.size(), 5u);
    size_t b = 1;
    for (int k = 0; k < 9; k++) {
      double x = xy[k][0] + (g.draw() - 0.5) * jitter;
      double y = xy[k][1] + (g.draw() - 0.5) * jitter;
      if (repeat[k]) continue;
      Vec3 q = project(kP, csg.vertices[b++].coords);
      EXPECT_NEAR(q.x / q.z, x, 1e-9) << k;
      EXPECT_NEAR(q.y / q.z, y, 1e-9) << k;
    }
  }
}

TEST(Contours, MalformedInputStopsWithItsMessage) {
  TempDir dir("badcontours");
  std::string goodCalib = matrixText(kP) + matrixText(kP);
  std::string goodContour = "0 3\n10 10 10 30 30 20\n";
  struct Case {
    const char* name;
    std::string calib;    // "" = no file
    std::string contour;  // "" = no file
    int first, end;
    std::string message;  // "@" stands for the missing file's path
  };
  std::string zeros = std::string(12 * 2, ' ');
  for (int i = 0; i < 12; i++) zeros += "0 ";
  for (const Case& c : std::vector<Case>{
           {"no calib", "", goodContour, 0, -1, "could not open calib file @calib"},
           {"no contour", goodCalib, "", 0, -1, "could not open contour file @contour"},
           {"25 numbers", goodCalib + "1\n", goodContour, 0, -1, "could not parse calib file"},
           {"text in matrix", matrixText(kP) + "1 2 3 x", goodContour, 0, -1,
            "could not parse calib file"},
           {"camera 2 of 2", goodCalib, goodContour + "2 3 1 1 2 2 3 1\n", 0, -1,
            "meshes in countour file that are not in calib"},
           {"negative camera", goodCalib, "-1 3 1 1 2 2 3 1\n", 0, -1,
            "meshes in countour file that are not in calib"},
           {"two points", goodCalib, "0 2\n1 1 2 2\n", 0, -1, "contour should have at least 3 pts"},
           {"half a point", goodCalib, "0 3\n1 1 2 2 3\n", 0, -1, "could not read point 2"},
           {"repeated first point", goodCalib, "0 4\n1 1 2 2 1 1 3 1\n", 0, -1,
            "self-intersecting contour"},
           {"two distinct points", goodCalib, "0 4\n1 1 2 2 2 2 1 1\n", 0, -1,
            "self-intersecting contour"},
           {"three points, two the same", goodCalib, "0 3\n1 1 2 2 2 2\n", 0, -1,
            "contour should have at least 3 pts"},
           {"range beyond cameras", goodCalib, goodContour, 1, 3,
            "-contourrange: camera 2 does not exist"},
           {"singular matrix", zeros, goodContour, 0, -1, "could not invert calib matrix"},
           // Two faults: the one met first, reading the contours in order
           // and building each group once the next camera's header is read.
           {"singular group, then half a point", zeros + matrixText(kP),
            goodContour + "1 3\n1 1 2 2 3\n", 0, -1, "could not invert calib matrix"},
           {"half a point in the singular group", zeros + matrixText(kP),
            goodContour + "0 3\n1 1 2 2 3\n", 0, -1, "could not read point 2"},
           {"singular group, then camera 2 of 2", zeros + matrixText(kP),
            goodContour + "2 3 1 1 2 2 3 1\n", 0, -1,
            "meshes in countour file that are not in calib"},
       }) {
    std::string calib = dir.file("calib"), contour = dir.file("contour");
    std::remove(calib.c_str());
    std::remove(contour.c_str());
    if (!c.calib.empty()) writeFile(calib, c.calib);
    if (!c.contour.empty()) writeFile(contour, c.contour);
    std::string expected = c.message;
    size_t at = expected.find('@');
    if (at != std::string::npos) expected = expected.substr(0, at) + dir.file(expected.substr(at + 1));
    CSGParameters params;
    CSG csg(params);
    ::testing::internal::CaptureStdout();
    std::string msg = failureOf([&] { loadContours(csg, contour.c_str(), calib.c_str(), 10, 0, c.first, c.end, nullptr); });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.substr(0, expected.size()), expected) << c.name << ": " << msg;
  }
  // 24 numbers then text: two cameras, read cleanly.
  writeFile(dir.file("calib"), goodCalib + "not a number");
  writeFile(dir.file("contour"), goodContour + "1 3 10 10 10 30 30 20\n");
  CSGParameters params;
  CSG csg(params);
  EXPECT_NO_THROW(loadContours(csg, dir.file("contour").c_str(), dir.file("calib").c_str(), 10, 0, 0, -1, nullptr));
  EXPECT_EQ(csg.nmesh, 2);
}

// A directory (or any file whose reading fails) named as the contour or the
// calibration file stops the run with the reason; it was once read as an
// empty file, which gave an empty hull or a misleading camera message.
TEST(Contours, UnreadableFileStopsWithTheReason) {
  TempDir dir("unreadablecontours");
  const std::string calib = dir.file("calib"), contour = dir.file("contour"), sub = dir.file("sub");
  writeFile(calib, matrixText(kP));
  writeFile(contour, "0 3\n10 10 10 30 30 20\n");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string contourPath, calibPath;
  };
  for (const Case& c : std::vector<Case>{{"directory as contour file", sub, calib},
                                         {"directory as calibration file", contour, sub}}) {
    CSGParameters params;
    CSG csg(params);
    ::testing::internal::CaptureStdout();
    std::string msg = failureOf([&] {
      loadContours(csg, c.contourPath.c_str(), c.calibPath.c_str(), 10, 0, 0, -1, nullptr);
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg, "cannot read " + sub + ": " + std::strerror(EISDIR)) << c.name;
    EXPECT_EQ(csg.nmesh, 0) << c.name;
  }
  rmdir(sub.c_str());
}

// Both files are scanned in memory; the numbers must be what the C library's
// scanf reads from the same text, bit for bit, whatever their spelling
// (signs, exponents with and without digits, hexadecimal, any white space,
// counts beyond the int range). The oracle reads the texts with sscanf and
// builds the cones with makeCone; both stores must hold identical vertices.
TEST(Contours, NumbersAreReadAsScanfReadsThem) {
  struct Case {
    const char* name;
    std::string calib, contour;
  };
  const std::string plainCalib = matrixText(kP);
  // 100 0 50 7 / 0 -100 40 380 / 0 0 1 10; "7e+" is 7 and its "e+" is gone.
  const std::string oddCalib = "+100 0x0p+0 5e1\t7e+ \n0 -1e2 4e+1 +3.8E2\f0. .0 0x1p0 1e+1\v\r\n";
  for (const Case& c : std::vector<Case>{
           {"plain", plainCalib, "0 3\n10 10 10 30 30 20\n"},
           {"odd spellings", oddCalib,
            "+0\t3 \n1e1 +10.0 0xAp0 3e1\r3.e1 .2e2\n0 4 1 1 7e+ 5 9 9e0 0x1p3 3\n"},
           {"count beyond int", plainCalib + plainCalib, "4294967297 3 1 1 5 1 3 4\n"},
           {"reading ends at a word", plainCalib, "0 3 10 10 10 30 30 20\nend 4 1 1 2 2\n"},
           {"reading ends at half a header", plainCalib, "0 3 10 10 10 30 30 20\n0 x\n"},
           {"NUL ends the text", plainCalib + std::string("\0 1 2", 5), "0 3 1 1 5 1 3 4\n"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir("scanfnumbers");
    writeFile(dir.file("calib"), c.calib);
    writeFile(dir.file("contour"), c.contour);
    CSGParameters params;
    CSG got(params), want(params);
    loadContours(got, dir.file("contour").c_str(), dir.file("calib").c_str(), 10, 0, 0, -1,
                 nullptr);

    // The oracle: sscanf over the same texts, the loader's loops.
    std::vector<std::vector<double>> cams;
    const char* p = c.calib.c_str();
    for (;;) {
      std::vector<double> P(12);
      int n = 0;
      if (std::sscanf(p, "%lf%n", &P[0], &n) != 1) break;
      p += n;
      for (int i = 1; i < 12; i++) {
        ASSERT_EQ(std::sscanf(p, "%lf%n", &P[size_t(i)], &n), 1);
        p += n;
      }
      cams.push_back(P);
    }
    // Consecutive records of one camera make one cone.
    p = c.contour.c_str();
    int cam = 0, npt = 0, n = 0, group = -1;
    std::vector<double> pts;
    auto flush = [&] {
      if (group >= 0)
        makeCone(want, int(pts.size() / 2), pts.data(), cams[size_t(group)].data(), 10);
      pts.clear();
    };
    while (std::sscanf(p, "%d %d %n", &cam, &npt, &n) == 2) {
      p += n;
      ASSERT_LT(size_t(cam), cams.size());
      if (cam != group) flush();
      group = cam;
      const size_t first = pts.size();
      for (int i = 0; i < npt; i++) {
        double x, y;
        ASSERT_EQ(std::sscanf(p, "%lf %lf%n", &x, &y, &n), 2);
        p += n;
        pts.push_back(x);
        pts.push_back(y);
      }
      pts.push_back(pts[first]);
      pts.push_back(pts[first + 1]);
    }
    flush();
    ASSERT_GT(want.nmesh, 0);
    EXPECT_EQ(got.nmesh, want.nmesh);
    ASSERT_EQ(got.vertices.size(), want.vertices.size());
    for (size_t v = 0; v < got.vertices.size(); v++)
      EXPECT_TRUE(got.vertices[v].coords == want.vertices[v].coords) << "vertex " << v;
  }
}
