// Diagnostic files: the vertices file, the triplet mesh file and the facet
// picture, on a hand-built store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "output/output.h"
#include "tests/support/run.h"

using namespace solx;

namespace {

// Appends a vertex and returns its index, which facets then use in vertexNos and loops; the int is
// cast straight to Vertex::State, and the fixture uses 0, 1 and 2.
int addVertex(CSG& csg, Vec3 p, std::vector<int32_t> facets, int state) {
  Vertex v;
  v.coords = p;
  for (int32_t f : facets) v.facetNos.push_back(f);
  v.state = Vertex::State(state);
  csg.vertices.push_back(v);
  return int(csg.vertices.size()) - 1;
}

// Each loop's vertex numbers are appended to outputVertexNos, and loops records the running end
// offset, so {{0, 1, 4}, {5, 1, 0}} gives 0,1,4,5,1,0 with ends 3 and 6; an empty loop repeats the
// previous end.
void addFacet(CSG& csg, Vec3 n, std::vector<int32_t> points,
              std::vector<std::vector<int32_t>> loops) {
  Facet f;
  f.n = n;
  for (int32_t p : points) f.vertexNos.push_back(p);
  for (const auto& l : loops) {
    for (int32_t v : l) f.editResult().outputVertexNos.push_back(v);
    f.editResult().loops.push_back(int32_t(f.editResult().outputVertexNos.size()));
  }
  f.editResult().n_same = int32_t(loops.size());
  csg.facets.push_back(f);
}

// Vertices in every state, an input vertex with four facets and one on an
// open border with only two.
struct DiagnosticsStore : ::testing::Test {
  CSG csg{CSGParameters{}};
  solx_test::TempDir dir{"diag"};
  // Vertices 0 to 5 get states 1, 1, 2, 0, 1, 1; facet 1 has no loops, and facet 2 starts with an
  // empty one.
  void SetUp() override {
    addVertex(csg, {1, 2, 3}, {0, 1, 2, 5}, 1);
    addVertex(csg, {0.5, 0, 0}, {0, 3, 4}, 1);
    addVertex(csg, {7, 7, 7}, {1, 2, 3}, 2);
    addVertex(csg, {8, 8, 8}, {}, 0);
    addVertex(csg, {-1.5, 2.25, 0}, {0, 6}, 1);
    addVertex(csg, {1e-7, 0, 123456789}, {3, 8, 9}, 1);
    addFacet(csg, {0, 0, 1}, {0, 1, 4}, {{0, 1, 4}, {5, 1, 0}});
    addFacet(csg, {0, 0, 1}, {0, 1, 2}, {});
    addFacet(csg, {0, 0, 1}, {1, 4, 5}, {{}, {4, 5, 1}});
  }
};

TEST_F(DiagnosticsStore, VerticesFileListsKeptVertices) {
  std::string path = dir.file("v.dat");
  writeVertices(csg, path.c_str());
  // Only the state-1 vertices 0, 1, 4 and 5 appear. Each row starts with three facet numbers: the
  // first three of vertex 0's four, or vertex 4's two padded with -1. The coordinates follow at
  // six significant digits, so 123456789 prints as 1.23457e+08.
  EXPECT_EQ(solx_test::readFile(path),
            "0 1 2      1 2 3   1\n"
            "0 3 4      0.5 0 0   1\n"
            "0 6 -1      -1.5 2.25 0   1\n"
            "3 8 9      1e-07 0 1.23457e+08   1\n");
}

TEST_F(DiagnosticsStore, TrimeshFileNamesVerticesByFacets) {
  std::string path = dir.file("t.dat");
  writeTrimesh(csg, path.c_str());
  // Each loop gets one line, with each vertex written as its comma-joined facet list: facet 0
  // gives two lines, facet 1 none, and facet 2's empty loop the blank line.
  EXPECT_EQ(solx_test::readFile(path),
            "0,1,2,5 0,3,4 0,6 \n"
            "3,8,9 0,3,4 0,1,2,5 \n"
            "\n"
            "0,6 3,8,9 0,3,4 \n");
}

TEST_F(DiagnosticsStore, UnopenableFiles) {
  const char* bad = "/nonexistent-dir/out.dat";
  // Each writer must throw a Failure whose text names the path; ADD_FAILURE is reached only when
  // the writer returns.
  for (int which = 0; which < 3; which++) {
    try {
      if (which == 0)
        writeTrimesh(csg, bad);
      else if (which == 1)
        saveFacetEPS(csg, bad, 0, nullptr, 0);
      else
        writeVertices(csg, bad);
      ADD_FAILURE() << "no Failure for writer " << which;
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(bad), std::string::npos) << f.what();
    }
  }
  EXPECT_FALSE(solx_test::fileExists(bad));
}

// ------------------------------------------------------ facet picture

struct Drawn {
  int bbox[4] = {0, 0, 0, 0};
  std::vector<std::pair<double, double>> outline;  // moveto/lineto points
  std::vector<std::pair<double, double>> labels;   // "(%d) show" points
  std::vector<std::string> vertexLabels;
};

// The header line and the BoundingBox line must come first. Later lines of x, y and moveto or
// lineto without show are outline points. Lines of the form x y moveto (text) show are labels,
// split by whether the text holds a slash.
Drawn parseEPS(const std::string& text) {
  Drawn d;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "%!PS-Adobe-3.0");
  std::getline(in, line);
  EXPECT_EQ(sscanf(line.c_str(), "%%%%BoundingBox: %d %d %d %d", &d.bbox[0], &d.bbox[1],
                   &d.bbox[2], &d.bbox[3]),
            4)
      << line;
  while (std::getline(in, line)) {
    double x, y;
    char word[64], label[64];
    if (sscanf(line.c_str(), "%lf %lf %63s", &x, &y, word) == 3 &&
        (std::string(word) == "moveto" || std::string(word) == "lineto") &&
        line.find("show") == std::string::npos)
      d.outline.push_back({x, y});
    else if (sscanf(line.c_str(), "%lf %lf moveto (%63[^)]) show", &x, &y, label) == 3) {
      if (std::string(label).find('/') == std::string::npos)
        d.labels.push_back({x, y});
      else
        d.vertexLabels.push_back(label);
    }
  }
  return d;
}

// Looks for an executable gs in each PATH directory, or in /usr/bin and /bin when PATH is unset;
// an empty result makes the rendering check skip.
std::string findGhostscript() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dirName;
  while (std::getline(dirs, dirName, ':')) {
    std::string candidate = dirName + "/gs";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST_F(DiagnosticsStore, PictureProjectsZFacetAsMinusYX) {
  // Normal (0, 0, 1): a point (x, y, z) is drawn at X = -y, Y = x.
  int a = addVertex(csg, {0, 0, 0}, {9, 10, 11}, 0);
  addVertex(csg, {2, 0, 0}, {9, 10, 12}, 0);
  addVertex(csg, {2, 1, 0}, {9, 11, 12}, 0);
  addVertex(csg, {0, 1, 0}, {9, 10, 11}, 0);
  // a is 6, so facet 3 is the rectangle 6, 7, 8, 9 with corners (0,0), (2,0), (2,1), (0,1).
  addFacet(csg, {0, 0, 1}, {a, a + 1, a + 2, a + 3}, {});
  int32_t kept[2] = {1, 4};  // (0.5, 0, 0) and (-1.5, 2.25, 0)
  std::string path = dir.file("f.eps");
  testing::internal::CaptureStdout();
  saveFacetEPS(csg, path.c_str(), 3, kept, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "saving facet 3 to " + path + "\n");
  Drawn d = parseEPS(solx_test::readFile(path));
  // X in [-1, 0], Y in [0, 2]: taller than wide, scale 1500 / 2.
  const double s = 750;
  // Projected, X spans [-1, 0] and Y spans [0, 2]; times 750 that is [-750, 0] by [0, 1500], and a
  // 30-unit margin on every side gives -780, -30, 30, 1530.
  EXPECT_EQ(std::vector<int>(d.bbox, d.bbox + 4), (std::vector<int>{-780, -30, 30, 1530}));
  const std::vector<std::pair<double, double>> corners = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
  ASSERT_EQ(d.outline.size(), 4u);
  ASSERT_EQ(d.labels.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_DOUBLE_EQ(d.outline[i].first, -corners[i].second * s) << i;
    EXPECT_DOUBLE_EQ(d.outline[i].second, corners[i].first * s) << i;
    EXPECT_EQ(d.labels[i], d.outline[i]);
  }
  // Kept vertices are labelled with their number, a slash and three facet numbers, padded with -1
  // as in the vertices file.
  EXPECT_EQ(d.vertexLabels, (std::vector<std::string>{"1/0,3,4", "4/0,6,-1"}));

  std::string gs = findGhostscript();
  if (gs.empty()) GTEST_SKIP() << "gs not installed: PostScript not rendered";
  solx_test::RunResult r =
      solx_test::runProgram(gs, {"-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=nullpage", path});
  // Ghostscript runs the file on the nullpage device; exit status 0 and no Error text in either
  // stream mean the PostScript ran.
  EXPECT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

TEST_F(DiagnosticsStore, PictureIsAnIsometryScaledByTheWiderSide) {
  // A tilted facet: the drawing must keep every distance times the scale.
  Vec3 n(2.0 / 7, 3.0 / 7, 6.0 / 7);
  // e has no z part, and 2*3 - 3*2 = 0 against n. Both n and e have length 1, so f = n x e is a
  // unit vector orthogonal to both, and (e, f) spans the facet's plane.
  Vec3 e(3.0 / std::sqrt(13.0), -2.0 / std::sqrt(13.0), 0);  // orthogonal to n
  Vec3 f = cross(n, e);
  Vec3 o(5, -3, 1);
  std::vector<std::pair<double, double>> uv = {{0, 0}, {4, 0}, {4.5, 1}, {1, 1.2}};
  int first = int(csg.vertices.size());
  // Each corner is o + u e + v f, so its true in-plane distances are those of the uv points.
  for (auto& p : uv) addVertex(csg, o + e * p.first + f * p.second, {0, 1, 2}, 0);
  addFacet(csg, n, {first, first + 1, first + 2, first + 3}, {});
  std::string path = dir.file("g.eps");
  testing::internal::CaptureStdout();
  saveFacetEPS(csg, path.c_str(), 3, nullptr, 0);
  testing::internal::GetCapturedStdout();
  Drawn d = parseEPS(solx_test::readFile(path));
  ASSERT_EQ(d.outline.size(), 4u);
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  for (auto& p : d.outline) {
    minX = std::fmin(minX, p.first), maxX = std::fmax(maxX, p.first);
    minY = std::fmin(minY, p.second), maxY = std::fmax(maxY, p.second);
  }
  auto drawnLength = [&](size_t i, size_t j) {
    return std::hypot(d.outline[i].first - d.outline[j].first,
                      d.outline[i].second - d.outline[j].second);
  };
  auto trueLength = [&](size_t i, size_t j) {
    return std::hypot(uv[i].first - uv[j].first, uv[i].second - uv[j].second);
  };
  // Coordinates are printed with "%g" (6 digits): about 0.005 here.
  double s = drawnLength(0, 1) / trueLength(0, 1);
  for (size_t i = 0; i < 4; i++)
    for (size_t j = i + 1; j < 4; j++)
      EXPECT_NEAR(drawnLength(i, j), s * trueLength(i, j), 0.02) << i << "," << j;
  // Scaled so that the wider side of the drawing spans 1500.
  EXPECT_NEAR(std::fmax(maxX - minX, maxY - minY), 1500, 0.02);
  // Bounding box: truncated extremes with a 30-unit margin.
  EXPECT_EQ(d.bbox[0], int(std::trunc(minX)) - 30);
  EXPECT_EQ(d.bbox[3], int(std::trunc(maxY)) + 30);
}

}  // namespace
