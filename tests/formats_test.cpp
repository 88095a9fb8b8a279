// STL and PLY input: the files are written here from the formats' own
// definitions (not by the program), read back by the readers and run
// through the binary. Results are checked against exact volumes (analytic
// for boxes, clipped convex polytopes for random convex solids); every form
// of a mesh must load into the same store contents; every malformed file
// fails with a message naming it, exit status 1 and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "load/load.h"
#include "solimix/solimix.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace {

using namespace solx_test;
using solx::CSG;
using solx::CSGParameters;
using Words = std::vector<std::string>;

// ------------------------------------------------------------ test writers

void put32(std::string& s, uint32_t v, bool big = false) {
  for (int i = 0; i < 4; i++) s += char((v >> (big ? 24 - 8 * i : 8 * i)) & 0xff);
}
void putFloat(std::string& s, float f, bool big = false) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  put32(s, b, big);
}
void putDouble(std::string& s, double d, bool big = false) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  for (int i = 0; i < 8; i++) s += char((b >> (big ? 56 - 8 * i : 8 * i)) & 0xff);
}

// Fan triangles of every facet, corners counter-clockwise from outside.
std::vector<std::array<int, 3>> triangles(const Mesh& m) {
  std::vector<std::array<int, 3>> t;
  for (const std::vector<int>& f : m.facets)
    for (size_t i = 1; i + 1 < f.size(); i++) t.push_back({f[0], f[i], f[i + 1]});
  return t;
}

std::string stlBinary(const Mesh& m, const std::string& header = "binary") {
  std::string s = header;
  s.resize(80, ' ');
  const auto t = triangles(m);
  put32(s, uint32_t(t.size()));
  for (const auto& tri : t) {
    for (int k = 0; k < 3; k++) putFloat(s, 0);
    for (int i : tri) {
      const Vec3& p = m.points[size_t(i)];
      putFloat(s, float(p.x)), putFloat(s, float(p.y)), putFloat(s, float(p.z));
    }
    s += std::string(2, '\0');
  }
  return s;
}

std::string fmt17(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", x);
  return b;
}

std::string stlAscii(const Mesh& m) {
  std::string s = "solid test\n";
  for (const auto& tri : triangles(m)) {
    s += "  facet normal 0 0 0\n    outer loop\n";
    for (int i : tri) {
      const Vec3& p = m.points[size_t(i)];
      s += "      vertex " + fmt17(p.x) + " " + fmt17(p.y) + " " + fmt17(p.z) + "\n";
    }
    s += "    endloop\n  endfacet\n";
  }
  return s + "endsolid test\n";
}

enum class Ply { Ascii, Little, Big };

// Vertices as `coord` (float or double) with a colour between y and z;
// faces with a leading int property (unless !faceFlags) and the list of
// `countType`/`indexType`.
std::string plyFile(const Mesh& m, Ply form, const std::string& coord = "float",
                    const std::string& countType = "uchar", const std::string& indexType = "int",
                    bool faceFlags = true) {
  const char* names[] = {"ascii", "binary_little_endian", "binary_big_endian"};
  std::string s = std::string("ply\nformat ") + names[int(form)] + " 1.0\ncomment test\n";
  s += "element vertex " + std::to_string(m.points.size()) + "\n";
  s += "property " + coord + " x\nproperty " + coord + " y\nproperty uchar red\nproperty " + coord + " z\n";
  s += "element face " + std::to_string(m.facets.size()) + "\n";
  if (faceFlags) s += "property int flags\n";
  s += "property list " + countType + " " + indexType + " vertex_indices\n";
  s += "element edge 1\nproperty int vertex1\nproperty int vertex2\nend_header\n";
  const bool big = form == Ply::Big;
  auto putInt = [&](const std::string& type, int64_t v) {
    const int n = type == "uchar" || type == "char" ? 1 : type == "short" || type == "ushort" ? 2 : 4;
    for (int i = 0; i < n; i++) s += char((v >> (big ? 8 * (n - 1 - i) : 8 * i)) & 0xff);
  };
  for (const Vec3& p : m.points) {
    const double c[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; k++) {
      if (k == 2) form == Ply::Ascii ? void(s += "200 ") : putInt("uchar", 200);
      if (form == Ply::Ascii)
        s += fmt17(coord == "float" ? double(float(c[k])) : c[k]) + (k == 2 ? "\n" : " ");
      else if (coord == "float")
        putFloat(s, float(c[k]), big);
      else
        putDouble(s, c[k], big);
    }
  }
  for (const std::vector<int>& f : m.facets) {
    if (form == Ply::Ascii) {
      s += (faceFlags ? "7 " : "") + std::to_string(f.size());
      for (int i : f) s += " " + std::to_string(i);
      s += "\n";
    } else {
      if (faceFlags) putInt("int", 7);
      putInt(countType, int64_t(f.size()));
      for (int i : f) putInt(indexType, i);
    }
  }
  if (form == Ply::Ascii)
    s += "0 1\n";
  else
    putInt("int", 0), putInt("int", 1);
  return s;
}

// Triangulated (STL holds only triangles), coordinates exact in float.
Mesh triangulated(const Mesh& m) {
  Mesh t;
  t.points = m.points;
  for (const auto& tri : triangles(m)) t.facets.push_back({tri[0], tri[1], tri[2]});
  return t;
}

// A random convex solid whose points lie on a 2^-16 grid: exact in float,
// so every format carries it without rounding.
Mesh gridConvex(uint32_t seed, const Vec3& centre) {
  Random r(seed);
  std::vector<Vec3> pts;
  for (int i = 0; i < 16; i++) {
    Vec3 p = r.inBall(1.0);
    pts.push_back(Vec3(std::round(p.x * 65536) / 65536 + centre.x, std::round(p.y * 65536) / 65536 + centre.y,
                       std::round(p.z * 65536) / 65536 + centre.z));
  }
  return convexHull(pts);
}

// ------------------------------------------------------------ store access

struct Loaded {
  std::vector<Vec3> coords;
  std::vector<std::vector<int>> facets;
  int nmesh = 0;
};

// `threads`: the store's thread count (0: the default, the number of cores).
Loaded load(const std::string& path, int threads = 0) {
  CSGParameters params;
  if (threads > 0) params.parallel_nt = threads;
  CSG csg{params};
  switch (solx::meshFormatOf(path.c_str())) {
    case solx::MeshFormat::Stl: solx::loadSTL(csg, path.c_str()); break;
    case solx::MeshFormat::Ply: solx::loadPLY(csg, path.c_str()); break;
    default: solx::loadOFF(csg, path.c_str(), false);
  }
  Loaded l;
  for (const solx::Vertex& v : csg.vertices) l.coords.push_back(v.coords);
  for (const solx::Facet& f : csg.facets) {
    std::vector<int> vs;
    for (size_t j = 0; j < f.vertexNos.size(); j++) vs.push_back(f.vertexNos[j]);
    l.facets.push_back(vs);
  }
  l.nmesh = csg.nmesh;
  return l;
}

void expectSameStore(const Loaded& a, const Loaded& b, const std::string& what) {
  ASSERT_EQ(a.coords.size(), b.coords.size()) << what;
  for (size_t i = 0; i < a.coords.size(); i++) {
    EXPECT_EQ(std::memcmp(&a.coords[i], &b.coords[i], sizeof(Vec3)), 0) << what << " vertex " << i;
  }
  EXPECT_EQ(a.facets, b.facets) << what;
  EXPECT_EQ(a.nmesh, b.nmesh) << what;
}

// ------------------------------------------------------------ tests

TEST(StlPly, EveryFormOfAMeshLoadsIntoTheSameStore) {
  const Mesh m = triangulated(gridConvex(7, Vec3(0.25, 0, 0)));
  TempDir dir("formats");
  const std::string off = dir.file("m.off");
  writeOFF(m, off);
  const Loaded expected = load(off);
  ASSERT_EQ(expected.coords.size(), m.points.size());
  const struct {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"bin.stl", stlBinary(m)},
      {"solidheader.stl", stlBinary(m, "solid but binary all the same")},
      {"ascii.stl", stlAscii(m)},
      {"ascii.ply", plyFile(m, Ply::Ascii)},
      {"little.ply", plyFile(m, Ply::Little)},
      {"big.ply", plyFile(m, Ply::Big)},
      {"double_big.ply", plyFile(m, Ply::Big, "double")},
      {"double_ascii.ply", plyFile(m, Ply::Ascii, "double")},
      {"ushort_uint.ply", plyFile(m, Ply::Little, "float", "ushort", "uint")},
      {"int_short.ply", plyFile(m, Ply::Big, "float", "int", "short")},
      {"UPPER.PLY", plyFile(m, Ply::Little, "float", "char", "uchar")},
  };
  for (const auto& f : forms) {
    writeFile(dir.file(f.name), f.bytes);
    // The STL welder numbers vertices in first-appearance order of the
    // triangles, which is the order of the generated points for a hull only
    // by chance: compare STL files with each other, PLY files with the OFF.
    if (std::strstr(f.name, ".stl")) {
      expectSameStore(load(dir.file("bin.stl")), load(dir.file(f.name)), f.name);
      const Loaded s = load(dir.file(f.name));
      EXPECT_EQ(s.coords.size(), m.points.size()) << f.name << ": corners welded";
      EXPECT_EQ(s.facets.size(), m.facets.size()) << f.name;
    } else {
      expectSameStore(expected, load(dir.file(f.name)), f.name);
    }
  }
}

// ASCII PLY as most writers make it: x y z only, faces of the index list
// only (the readers' common layout); faces with 0 to 8 corners.
std::string plyPlainAscii(const Mesh& m) {
  std::string s = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(m.points.size()) +
                  "\nproperty double x\nproperty double y\nproperty double z\nelement face " +
                  std::to_string(m.facets.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const Vec3& p : m.points) s += fmt17(p.x) + " " + fmt17(p.y) + " " + fmt17(p.z) + "\n";
  for (const std::vector<int>& f : m.facets) {
    s += std::to_string(f.size());
    for (int i : f) s += " " + std::to_string(i);
    s += "\n";
  }
  return s;
}

// Tables large enough that another thread faults in their pages while the
// file is parsed: the store holds the same records on one thread and on
// several (the generator's points and facets for the formats in double),
// and a file that fails near its end fails with the same message on any
// thread count and leaves the store empty.
TEST(StlPly, LargeFilesLoadTheSameOnOneThreadAndOnSeveral) {
  const Mesh m = torus(3, 1, 400, 300);  // 120k vertices, 240k triangles: ~33 MB of records
  TempDir dir("formats");
  // Binary PLY files of faces with the index list only are read in ranges
  // of items on several threads, with or without other fixed-size elements
  // and properties: in double precision they must give the mesh exactly.
  const struct {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"big.stl", stlBinary(m)},
      {"little.ply", plyFile(m, Ply::Little)},
      {"ascii.ply", plyPlainAscii(m)},
      // Numbered by first appearance, not as the generator's points: not
      // compared with the OFF file ("ascii" in a name compares).
      {"text.stl", stlAscii(m)},
      {"plain_little.ply", plyFile(m, Ply::Little, "float", "uchar", "int", false)},
      {"plain_big_double.ply", plyFile(m, Ply::Big, "double", "ushort", "uint", false)},
      {"plain_little_double.ply", plyFile(m, Ply::Little, "double", "uint", "int", false)},
  };
  writeOFF(m, dir.file("t.off"));
  Loaded expected;
  expected.coords = m.points;
  expected.facets = m.facets;
  expected.nmesh = 1;
  for (int threads : {1, 2, 3}) expectSameStore(expected, load(dir.file("t.off"), threads), "OFF");
  for (const auto& f : forms) {
    writeFile(dir.file(f.name), f.bytes);
    const Loaded one = load(dir.file(f.name), 1);
    if (std::strstr(f.name, "ascii") || std::strstr(f.name, "double"))
      expectSameStore(expected, one, f.name);
    EXPECT_EQ(one.coords.size(), m.points.size()) << f.name;
    EXPECT_EQ(one.facets.size(), m.facets.size()) << f.name;
    for (int threads : {2, 3}) expectSameStore(one, load(dir.file(f.name), threads), f.name);
  }

  // The last facet names a vertex past the end.
  std::string off = readFile(dir.file("t.off"));
  const size_t last = off.rfind("3 ");
  off = off.substr(0, last) + "3 0 1 " + std::to_string(m.points.size()) + "\n";
  writeFile(dir.file("bad.off"), off);
  std::string ply = plyPlainAscii(m);
  ply = ply.substr(0, ply.rfind("3 ")) + "3 0 1 -1\n";
  writeFile(dir.file("bad.ply"), ply);
  std::string stl = stlAscii(m);
  stl.replace(stl.rfind("endloop"), 7, "endlop");
  writeFile(dir.file("bad.stl"), stl);
  // Binary files read in ranges: the failure reported is the first in the
  // file, whichever range meets it: an index past the end in the last face,
  // a file cut inside its last face, a negative count in the third range of
  // faces, a coordinate that is not a number in the second range of
  // vertices (before a bad index in the faces), a bad index in an early
  // face (before a cut end).
  const std::string plain = plyFile(m, Ply::Little, "float", "char", "int", false);
  const size_t faces = plain.size() - 8 - m.facets.size() * 13;  // after the vertices
  auto faceAt = [&](size_t i) { return faces + i * 13; };
  auto withInt = [](std::string s, size_t at, int32_t v) {
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  const size_t vertex = plain.size() - 8 - m.facets.size() * 13 - (m.points.size() - 70000) * 13;
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } bad[] = {
      {"bad_index_last.ply",
       withInt(plain, faceAt(m.facets.size() - 1) + 9, int32_t(m.points.size())),
       "index 120000 out of range"},
      {"cut.ply", plain.substr(0, faceAt(m.facets.size() - 1) + 6), "face 239999: the file ends"},
      {"negative_count.ply",
       [&] {
         std::string s = plain;
         s[faceAt(150000)] = char(-3);
         return s;
       }(),
       "face 150000: negative vertex count -3"},
      {"nan_vertex.ply", withInt(withInt(plain, vertex + 4, 0x7fc00000), faceAt(5) + 1, -1),
       "vertex 70000: a coordinate is not a finite number"},
      {"index_then_cut.ply", withInt(plain, faceAt(1000) + 5, -2).substr(0, plain.size() - 30),
       "face 1000: index -2 out of range"},
  };
  for (const auto& b : bad) {
    writeFile(dir.file(b.name), b.bytes);
    std::string messages[3];
    for (int threads : {1, 2, 3}) {
      CSGParameters params;
      params.parallel_nt = threads;
      CSG csg{params};
      try {
        solx::loadPLY(csg, dir.file(b.name).c_str());
        ADD_FAILURE() << b.name << " loaded";
      } catch (const solx::Failure& e) {
        messages[threads - 1] = e.what();
      }
      EXPECT_TRUE(csg.vertices.empty() && csg.facets.empty() && csg.nmesh == 0) << b.name;
    }
    EXPECT_NE(messages[0].find(b.message), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0], messages[1]) << b.name;
    EXPECT_EQ(messages[0], messages[2]) << b.name;
  }

  const struct {
    const char* name;
    const char* message;
  } badText[] = {
      {"bad.off", "out of range"},
      {"bad.ply", "out of range"},
      {"bad.stl", "\"vertex\" or \"endloop\" expected, found \"endlop\""},
  };
  for (const auto& b : badText) {
    const std::string path = dir.file(b.name);
    std::string messages[2];
    for (int threads : {1, 2}) {
      CSGParameters params;
      params.parallel_nt = threads;
      CSG csg{params};
      try {
        switch (solx::meshFormatOf(path.c_str())) {
          case solx::MeshFormat::Ply: solx::loadPLY(csg, path.c_str()); break;
          case solx::MeshFormat::Stl: solx::loadSTL(csg, path.c_str()); break;
          default: solx::loadOFF(csg, path.c_str(), false);
        }
        ADD_FAILURE() << b.name << " loaded";
      } catch (const solx::Failure& e) {
        messages[threads - 1] = e.what();
      }
      EXPECT_TRUE(csg.vertices.empty() && csg.facets.empty() && csg.nmesh == 0) << b.name;
    }
    EXPECT_NE(messages[0].find(b.message), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0], messages[1]) << b.name;
  }
}

// Whichever layout a PLY file has, common or not, and whatever the number
// of corners of its faces, it loads like the OFF file of the same mesh.
TEST(StlPly, PlyLayoutsAndFaceSizesLoadLikeOff) {
  Mesh odd = cylinder(8, 0.75, -0.5, 1.25);  // quadrilaterals and two octagons
  odd.facets.push_back({});                  // a face without corners
  odd.facets.push_back({0, 1, 2, 3, 4});
  odd.facets.push_back({5});
  TempDir dir("plylayouts");
  for (const Mesh& m : {odd, triangulated(gridConvex(3, Vec3(0.5, 0.25, 0)))}) {
    writeOFF(m, dir.file("m.off"));
    const Loaded expected = load(dir.file("m.off"));
    const struct {
      const char* name;
      std::string bytes;
    } forms[] = {
        {"plain_ascii.ply", plyPlainAscii(m)},
        {"extra_ascii.ply", plyFile(m, Ply::Ascii, "double")},
        {"extra_little.ply", plyFile(m, Ply::Little, "double", "uchar", "uint")},
    };
    for (const auto& f : forms) {
      writeFile(dir.file(f.name), f.bytes);
      expectSameStore(expected, load(dir.file(f.name)), f.name);
    }
  }
}

// An ASCII STL facet normal is read and dropped: it must accept exactly the
// number forms that "%lf %lf %lf" reads, and then find "outer". The oracle
// is sscanf on the same text; keywords match in any case, whole tokens only.
TEST(StlPly, AsciiStlNormalsAndKeywordsAcceptWhatScanfAndTheGrammarAccept) {
  const char* const tokens[] = {"1",    "-2.5", ".5",     "5.",    "+.5e-3", "1e",     "1e+",  "1E5",
                                "1e-",  ".",    "-",      "+",     "e5",     "0x1p3",  "0x",   "-0X.8P1",
                                "inf",  "-Infinity", "nan", "NaN", "1.2.3",  "--1",    "1e5e", "x",
                                "1,5",  "0x1p",  "infin", "9e999", "00012",  "-.e1"};
  auto stl = [](const std::string& normal, const char* facet, const char* vertex, const char* endloop) {
    std::string s = "solid t\n";
    const char* corners[4][3] = {{"0 0 0", "0 1 0", "1 0 0"}, {"0 0 0", "1 0 0", "0 0 1"},
                                 {"0 0 0", "0 0 1", "0 1 0"}, {"1 0 0", "0 1 0", "0 0 1"}};
    for (const auto& c : corners) {
      s += std::string(facet) + " normal " + normal + "\n outer loop\n";
      for (const char* v : c) s += std::string("  ") + vertex + " " + v + "\n";
      s += std::string(" ") + endloop + "\n endfacet\n";
    }
    return s + "endsolid t\n";
  };
  auto loads = [](const std::string& text, std::string* message) {
    CSG csg{CSGParameters{}};
    try {
      solx::loadSTLFromMemory(csg, text.data(), text.size(), "t.stl");
    } catch (const solx::Failure& f) {
      *message = f.what();
      return false;
    }
    return csg.facets.size() == 4 && csg.vertices.size() == 4;
  };
  for (const char* t : tokens) {
    const std::string normal = std::string(t) + " 0 0";
    // "%lf %lf %lf%n" then a blank and "outer": what the reader must accept.
    const std::string rest = normal + " outer";
    double a, b, c;
    int n = -1;
    const bool want = std::sscanf(rest.c_str(), "%lf %lf %lf%n", &a, &b, &c, &n) == 3 && n >= 0 &&
                      rest.compare(size_t(n), 6, " outer") == 0;
    std::string message;
    EXPECT_EQ(loads(stl(normal, "facet", "vertex", "endloop"), &message), want) << t << ": " << message;
    if (!want) {
      EXPECT_TRUE(message.find("facet normal: number expected") != std::string::npos ||
                  message.find("\"outer\" expected") != std::string::npos)
          << t << ": " << message;
    }
  }
  const struct {
    const char* facet;
    const char* vertex;
    const char* endloop;
    bool ok;
  } words[] = {
      {"FACET", "VERTEX", "ENDLOOP", true}, {"Facet", "Vertex", "EndLoop", true},
      {"facets", "vertex", "endloop", false}, {"facet", "vertexx", "endloop", false},
      {"facet", "vertex", "endloop2", false}, {"face", "vertex", "endloop", false},
  };
  for (const auto& w : words) {
    std::string message;
    EXPECT_EQ(loads(stl("0 0 1", w.facet, w.vertex, w.endloop), &message), w.ok)
        << w.facet << " " << w.vertex << " " << w.endloop << ": " << message;
  }
}

TEST(StlPly, StlWeldsExactCornersInFirstAppearanceOrderAndDropsCollapsedTriangles) {
  // Two triangles sharing an edge, a zero corner written as -0, and a
  // triangle whose corners weld into two vertices.
  Mesh m;
  m.points = {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(1, 1, 0), Vec3(-0.0, 0, 0)};
  m.facets = {{0, 1, 2}, {2, 1, 3}, {4, 0, 1}, {1, 2, 4}};
  TempDir dir("weld");
  writeFile(dir.file("w.stl"), stlBinary(m));
  const Loaded l = load(dir.file("w.stl"));
  ASSERT_EQ(l.coords.size(), 4u);
  EXPECT_EQ(l.coords[0].x, 0.0);
  EXPECT_EQ(l.coords[3].x, 1.0);
  EXPECT_EQ(l.coords[3].y, 1.0);
  const std::vector<std::vector<int>> facets = {{0, 1, 2}, {2, 1, 3}, {1, 2, 0}};
  EXPECT_EQ(l.facets, facets);
}

// Triangles whose corners mostly repeat recent ones (as neighbouring facets
// do) but also points far back or ahead, points that differ in one
// coordinate only, and zeros of both signs; some triangles collapse. With
// the store a plain ordered map gives, in first-appearance order, as the
// welder must (coordinates as the welder compares them: -0 is 0).
struct WeldCase {
  Mesh mesh;
  Loaded want;
};
WeldCase weldCase(int nPoints, int nTriangles, unsigned seed) {
  std::mt19937 rng(seed);
  WeldCase c;
  Mesh& m = c.mesh;
  for (int i = 0; i < nPoints; i++) {
    const float x = float(int(rng() % 200) - 100) * 0.25f, y = float(i % 97) * 0.5f;
    const float z = i % 11 == 0 ? -0.0f : float(i / 97) * 0.125f;
    m.points.push_back(Vec3(double(x), double(y), double(z)));
  }
  for (int t = 0; t < nTriangles; t++) {
    std::vector<int> f;
    for (int k = 0; k < 3; k++) {
      const int near =
          int((3 * t + k) * uint64_t(nPoints) / (3 * uint64_t(nTriangles))) + int(rng() % 41) - 20;
      f.push_back(rng() % 8 == 0 ? int(rng() % nPoints) : std::clamp(near, 0, nPoints - 1));
    }
    m.facets.push_back(f);
  }
  using Key = std::tuple<double, double, double>;
  std::map<Key, int> numbers;
  Loaded& want = c.want;
  for (const std::vector<int>& f : m.facets) {
    std::vector<int> vs;
    for (int i : f) {
      const Vec3& p = m.points[size_t(i)];
      const Key key(p.x + 0.0, p.y + 0.0, p.z + 0.0);
      auto it = numbers.find(key);
      if (it == numbers.end()) {
        it = numbers.emplace(key, int(want.coords.size())).first;
        want.coords.push_back(Vec3(std::get<0>(key), std::get<1>(key), std::get<2>(key)));
      }
      vs.push_back(it->second);
    }
    if (vs[0] != vs[1] && vs[1] != vs[2] && vs[2] != vs[0]) want.facets.push_back(vs);
  }
  want.nmesh = 1;
  return c;
}

// Welding against the ordered map on many triangles, more distinct points
// than the table first holds, so that it grows. Binary (floats) and ASCII
// (the same values as doubles) must both match.
TEST(StlPly, StlWeldingMatchesAnOrderedMapOnManyTriangles) {
  const int nTriangles = 40000;
  const WeldCase c = weldCase(60000, nTriangles, 2024);
  ASSERT_GT(c.want.coords.size(), size_t(nTriangles));  // past the first table size
  ASSERT_LT(c.want.facets.size(), size_t(nTriangles));  // some collapsed
  TempDir dir("weldmap");
  writeFile(dir.file("b.stl"), stlBinary(c.mesh));
  writeFile(dir.file("a.stl"), stlAscii(c.mesh));
  // Bit comparison: a zero written as -0 must be stored as +0.
  for (const char* name : {"b.stl", "a.stl"}) expectSameStore(load(dir.file(name)), c.want, name);
}

// A large binary file is welded in ranges on several threads, each range on
// its own, then merged: the store must still be the ordered map's, on every
// thread count (vertices first met in a later range but also used by
// earlier ones, collapsed triangles in every range, zeros of both signs
// across ranges). A coordinate that is not a number fails with the message
// of its first triangle in the file, whichever range it falls in, and
// leaves the store empty.
TEST(StlPly, LargeBinaryStlWeldsInFirstAppearanceOrderOnAnyThreadCount) {
  const int nTriangles = 240000;  // ~30 MB of records: read in ranges
  const WeldCase c = weldCase(360000, nTriangles, 77);
  ASSERT_LT(c.want.facets.size(), size_t(nTriangles));
  TempDir dir("weldranges");
  const std::string bytes = stlBinary(c.mesh);
  writeFile(dir.file("b.stl"), bytes);
  for (int threads : {1, 2, 3, 4, 5})
    expectSameStore(load(dir.file("b.stl"), threads), c.want, "threads " + std::to_string(threads));

  auto withNaN = [](std::string s, int triangle, int corner) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&s[84 + 50 * size_t(triangle) + 12 + 12 * size_t(corner) + 4], &nan, 4);
    return s;
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } bad[] = {
      // In the last third and the last quarter: the last quarter's comes first.
      {"late.stl", withNaN(withNaN(bytes, 230000, 2), 170000, 0), "facet 170000 has"},
      // In the second third and fourth quarter, and again later.
      {"middle.stl", withNaN(withNaN(bytes, 90000, 1), 200000, 2), "facet 90000 has"},
      // The very first triangle, and the very last.
      {"ends.stl", withNaN(withNaN(bytes, 0, 0), nTriangles - 1, 2), "facet 0 has"},
  };
  for (const auto& b : bad) {
    writeFile(dir.file(b.name), b.bytes);
    std::string messages[5];
    for (int threads : {1, 2, 3, 4, 5}) {
      CSGParameters params;
      params.parallel_nt = threads;
      CSG csg{params};
      try {
        solx::loadSTL(csg, dir.file(b.name).c_str());
        ADD_FAILURE() << b.name << " loaded";
      } catch (const solx::Failure& e) {
        messages[threads - 1] = e.what();
      }
      EXPECT_TRUE(csg.vertices.empty() && csg.facets.empty() && csg.nmesh == 0) << b.name;
    }
    EXPECT_NE(messages[0].find(b.message), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("not a finite number"), std::string::npos) << messages[0];
    for (int t = 1; t < 5; t++) EXPECT_EQ(messages[0], messages[t]) << b.name;
  }
}

struct Scene {
  std::vector<Mesh> meshes;
  std::vector<double> regions;
};

// STL and PLY files of every form give the exact volume of the operation,
// alone and mixed with OFF files.
TEST(StlPly, RoundTripThroughTheBinaryGivesTheExactVolume) {
  const Mesh cubeA = triangulated(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  const Mesh cubeB = triangulated(box(Vec3(0.5, 0.25, 0.125), Vec3(1.5, 1.25, 1.125)));
  const double overlap = 0.5 * 0.75 * 0.875;
  // Centres on the 2^-16 grid of the points: every coordinate then holds in
  // a float, so the float formats carry the same solids as the oracle's.
  const std::vector<Mesh> convex = {gridConvex(11, Vec3(0, 0, 0)),
                                    gridConvex(12, Vec3(0.40625, 0.09375, 0)),
                                    gridConvex(13, Vec3(0.09375, 0.296875, 0.203125))};
  const std::vector<double> regions = regionVolumes(convex);

  auto file = [](const Mesh& m, const std::string& kind) -> std::string {
    if (kind == "stl") return stlBinary(m, "solid exported");
    if (kind == "astl") return stlAscii(m);
    if (kind == "ply") return plyFile(m, Ply::Little);
    if (kind == "bply") return plyFile(m, Ply::Big, "double", "int", "uint");
    return plyFile(m, Ply::Ascii);
  };
  auto ext = [](const std::string& kind) { return kind == "stl" || kind == "astl" ? ".stl" : ".ply"; };

  const struct {
    Words op;
    std::vector<std::string> kinds;  // one per mesh; "off" for an OFF file
    bool boxes;
    double expected;
  } cases[] = {
      {{"-inter"}, {"stl", "astl"}, true, overlap},
      {{"-union"}, {"ply", "bply"}, true, 2 - overlap},
      {{"-xor"}, {"aply", "off"}, true, 2 - 2 * overlap},
      {{"-inter"}, {"off", "stl"}, true, overlap},
      {{"-inter"}, {"off", "off", "off"}, false, intersectionVolume(convex, 7)},
      {{"-inter"}, {"stl", "ply", "astl"}, false, intersectionVolume(convex, 7)},
      {{"-union"}, {"bply", "aply", "stl"}, false,
       expectedVolume(regions, truthFor({"-union"}, 3))},
      {{"-min2"}, {"astl", "off", "ply"}, false, expectedVolume(regions, truthFor({"-min2"}, 3))},
  };
  for (const auto& c : cases) {
    TempDir dir("roundtrip");
    Words args = c.op;
    args.insert(args.begin(), {"-O", dir.file("out.off")});
    for (size_t i = 0; i < c.kinds.size(); i++) {
      const Mesh& m = c.boxes ? (i == 0 ? cubeA : cubeB) : convex[i];
      const std::string base = dir.file("m" + std::to_string(i));
      if (c.kinds[i] == "off") {
        writeOFF(m, base + ".off");
        args.push_back(base + ".off");
      } else {
        writeFile(base + ext(c.kinds[i]), file(m, c.kinds[i]));
        args.push_back(base + ext(c.kinds[i]));
      }
    }
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE(line);
    const RunResult r = runSolimix(args);
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // Ten printed digits move the volume by a few 1e-11 at most.
    expectValidSolid(dir.file("out.off"), c.expected, c.boxes ? 1e-12 : 1e-9);
  }
}

TEST(StlPly, VerboseLoadNamesTheFormat) {
  TempDir dir("verbose");
  const Mesh m = triangulated(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  writeFile(dir.file("a.stl"), stlBinary(m));
  writeFile(dir.file("b.ply"), plyFile(m, Ply::Ascii));
  const RunResult r = runSolimix({"-v", "1", dir.file("a.stl"), dir.file("b.ply")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_NE(r.out.find("Loading " + dir.file("a.stl") + " (stl)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Loading " + dir.file("b.ply") + " (ply)\n"), std::string::npos) << r.out;
}

// ------------------------------------------------------------ bad files

std::string plyHeader(const std::string& format, const std::string& body) {
  return "ply\nformat " + format + " 1.0\n" + body + "end_header\n";
}
const std::string kTriangleElements =
    "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\n";

std::string binaryTriangle(bool big, int lastIndex, float x0 = 0) {
  std::string s;
  const float xyz[9] = {x0, 0, 0, 1, 0, 0, 0, 1, 0};
  for (float f : xyz) putFloat(s, f, big);
  s += char(3);
  put32(s, 0, big), put32(s, 1, big), put32(s, uint32_t(lastIndex), big);
  return s;
}

std::string stlWithCorner(float x) {
  Mesh m;
  m.points = {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0)};
  m.facets = {{0, 1, 2}};
  std::string s = stlBinary(m);
  std::string f;
  putFloat(f, x);
  s.replace(84 + 12 + 12, 4, f);  // second corner's x
  return s;
}

TEST(StlPly, MalformedFilesFailWithMessageAndNoOutput) {
  const Mesh cube = triangulated(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  const std::string bin = stlBinary(cube);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::string bytes;
    const char* message;  // expected in standard error, after the path
  } cases[] = {
      {"truncated.stl", bin.substr(0, bin.size() - 7), "the header announces 12 triangles (684 bytes), the file has 677 bytes"},
      {"longer.stl", bin + "x", "the header announces 12 triangles"},
      {"tiny.stl", "abc", "not an STL file"},
      {"empty.stl", "", "not an STL file"},
      {"nan.stl", stlWithCorner(nan), "facet 0 has a coordinate that is not a finite number"},
      {"inf.stl", stlWithCorner(std::numeric_limits<float>::infinity()), "not a finite number"},
      {"noendloop.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n",
       "line 7: \"vertex\" or \"endloop\" expected, found \"endfacet\""},
      {"cut.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0", "vertex: number expected"},
      {"noend.stl", "solid x\n", "file ends before \"endsolid\""},
      {"twocorners.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid\n",
       "facet 0 has fewer than three vertices"},
      {"asciinan.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex nan 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n",
       "not a finite number"},
      {"noply.ply", "OFF\n3 1 0\n", "not a PLY file"},
      {"noformat.ply", "ply\n" + kTriangleElements + "end_header\n", "no \"format\" line"},
      {"badformat.ply", plyHeader("binary_middle_endian", ""), "unknown format \"binary_middle_endian\""},
      {"noend.ply", "ply\nformat ascii 1.0\nelement vertex 0\n", "no \"end_header\" line"},
      {"badtype.ply", plyHeader("ascii", "element vertex 1\nproperty float128 x\n"), "unknown type \"float128\""},
      {"orphan.ply", plyHeader("ascii", "property float x\n"), "\"property\" before any \"element\""},
      {"badcount.ply", plyHeader("ascii", "element vertex -3\n"), "count \"-3\" is not a number"},
      {"noz.ply", plyHeader("ascii", "element vertex 1\nproperty float x\nproperty float y\n") + "0 0\n",
       "lacks a scalar x, y or z"},
      {"noindices.ply", plyHeader("ascii", "element face 1\nproperty list uchar int corners\n") + "0\n",
       "face element has no vertex_indices list"},
      {"floatindices.ply", plyHeader("ascii", "element face 1\nproperty list uchar float vertex_indices\n"),
       "must be a list of integers"},
      {"emptyitems.ply", plyHeader("binary_little_endian", "element junk 1000000000000000000\n"),
       "element junk has items but no properties"},
      {"hugecount.ply", plyHeader("binary_little_endian", "element vertex 400000000\nproperty double x\nproperty double y\nproperty double z\n"),
       "truncated: 400000000 vertex items need at least 9600000000 bytes, 0 are left"},
      {"hugeascii.ply", plyHeader("ascii", "element vertex 400000000\nproperty double x\nproperty double y\nproperty double z\n") + "0 0 0\n",
       "vertex 1: the file ends inside the item"},
      {"truncated.ply", plyHeader("binary_little_endian", kTriangleElements) + binaryTriangle(false, 2).substr(0, 40),
       "face 0: the file ends inside the item"},
      {"wrongendian.ply", plyHeader("binary_little_endian", kTriangleElements) + binaryTriangle(true, 2),
       "face 0: index 16777216 out of range 0..2"},
      {"range.ply", plyHeader("binary_big_endian", kTriangleElements) + binaryTriangle(true, 3), "face 0: index 3 out of range 0..2"},
      {"negative.ply", plyHeader("ascii", kTriangleElements) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 -1\n", "face 0: index -1 out of range 0..2"},
      {"nan.ply", plyHeader("binary_little_endian", kTriangleElements) + binaryTriangle(false, 2, nan),
       "vertex 0: a coordinate is not a finite number"},
      {"asciinan.ply", plyHeader("ascii", kTriangleElements) + "0 0 0\n1 nan 0\n0 1 0\n3 0 1 2\n",
       "vertex 1: a coordinate is not a finite number"},
      {"hugelist.ply", plyHeader("binary_little_endian", "element face 1\nproperty list uint int vertex_indices\n") + std::string("\xff\xff\xff\x7f", 4),
       "face 0: the file ends inside the item"},
      {"asciiword.ply", plyHeader("ascii", kTriangleElements) + "0 0 0\n1 x 0\n", "vertex 1: property y: number expected"},
  };
  for (const auto& c : cases) {
    TempDir dir("badformat");
    const std::string path = dir.file(c.name);
    writeFile(path, c.bytes);
    const std::string out = dir.file("out.off");
    const RunResult r = runSolimix({"-O", out, path, path});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exitStatus, 1) << describe(r);
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fileExists(out));
  }
}

TEST(StlPly, CombinedModeReadsOffOnly) {
  TempDir dir("combined");
  const Mesh m = triangulated(box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  writeFile(dir.file("a.stl"), stlBinary(m));
  const RunResult r = runSolimix({"-incombined", "-O", dir.file("out.off"), dir.file("a.stl")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, dir.file("a.stl") + ": -incombined reads combined OFF files only, not STL\n");
  EXPECT_FALSE(fileExists(dir.file("out.off")));
}

// ------------------------------------------------------------ outputs

// A result written in every format reads back (through STL and PLY input,
// and OBJ input) as a solid of the exact volume: the output of each format
// is intersected with a box that holds it whole.
TEST(ResultFormats, EveryOutputFormatReadsBackWithTheExactVolume) {
  TempDir dir("outformats");
  const std::string a = dir.file("a.off"), b = dir.file("b.off"), big = dir.file("big.ply");
  // Dyadic coordinates: exact in STL's floats too.
  writeOFF(box(Vec3(0, 0, 0), Vec3(1, 1, 1)), a);
  writeOFF(box(Vec3(0.5, 0.25, 0.125), Vec3(1.5, 1.25, 1.125)), b);
  writeFile(big, plyFile(box(Vec3(-1, -1, -1), Vec3(3, 3, 3)), Ply::Little, "double"));
  const double overlap = 0.5 * 0.75 * 0.875;
  const struct {
    Words op;
    double volume;
  } ops[] = {{{"-inter"}, overlap}, {{"-union"}, 2 - overlap}, {{"-diff", "1"}, 1 - overlap}};
  for (const auto& op : ops) {
    for (const char* ext : {"off", "obj", "stl", "ply"}) {
      const std::string out = dir.file(std::string("out.") + ext), back = dir.file("back.off");
      Words args = op.op;
      args.insert(args.end(), {"-O", out, a, b});
      SCOPED_TRACE(op.op[0] + " ." + ext);
      RunResult r = runSolimix(args);
      ASSERT_EQ(r.exitStatus, 0) << describe(r);
      Words again = {"-O", back, out, big};
      if (std::string(ext) == "obj") again.insert(again.begin(), "-inobj");
      r = runSolimix(again);
      ASSERT_EQ(r.exitStatus, 0) << describe(r);
      EXPECT_EQ(r.out, "Storing output " + back + "\n");  // no registered error
      expectValidSolid(back, op.volume, 1e-12);
    }
  }
  // The binary STL layout: 84 + 50 n bytes; PLY: the header as documented.
  const std::string stl = readFile(dir.file("out.stl"));
  ASSERT_GE(stl.size(), 84u);
  uint32_t n;
  std::memcpy(&n, stl.data() + 80, 4);
  EXPECT_EQ(stl.size(), 84 + 50 * size_t(n));
  const std::string ply = readFile(dir.file("out.ply"));
  EXPECT_EQ(ply.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u);
  EXPECT_NE(ply.find("property list int int vertex_indices\nproperty int mesh\nproperty uchar red\n"
                     "property uchar green\nproperty uchar blue\nend_header\n"),
            std::string::npos);
}

// The PLY result holds each loop's mesh number and the mesh colour.
TEST(ResultFormats, PlyFacesCarryMeshNumberAndColour) {
  TempDir dir("plycolours");
  const std::string a = dir.file("a.off"), b = dir.file("b.off"), out = dir.file("out.ply");
  writeOFF(box(Vec3(0, 0, 0), Vec3(1, 1, 1)), a);
  writeOFF(box(Vec3(0.5, 0.5, 0.5), Vec3(2, 2, 2)), b);
  ASSERT_EQ(runSolimix({"-O", out, a, b}).exitStatus, 0);
  const std::string s = readFile(out);
  const size_t data = s.find("end_header\n") + 11;
  const int nv = std::atoi(s.c_str() + s.find("element vertex ") + 15);
  const int nf = std::atoi(s.c_str() + s.find("element face ") + 13);
  ASSERT_EQ(nf, 6);
  const unsigned char expected[2][3] = {{255, 128, 128}, {128, 255, 128}};
  size_t p = data + size_t(nv) * 24;
  int perMesh[2] = {0, 0};
  for (int f = 0; f < nf; f++) {
    int32_t k, mesh;
    std::memcpy(&k, s.data() + p, 4);
    std::memcpy(&mesh, s.data() + p + 4 + 4 * size_t(k), 4);
    ASSERT_TRUE(mesh == 0 || mesh == 1) << mesh;
    perMesh[mesh]++;
    const unsigned char* rgb = reinterpret_cast<const unsigned char*>(s.data() + p + 8 + 4 * size_t(k));
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), std::vector<int>(expected[mesh], expected[mesh] + 3));
    p += 8 + 4 * size_t(k) + 3;
  }
  EXPECT_EQ(p, s.size());
  EXPECT_EQ(perMesh[0], 3);
  EXPECT_EQ(perMesh[1], 3);
}

// With -precision 17 the text formats read back bit for bit: the OFF and
// OBJ results load into the same coordinates as the PLY result, which holds
// the doubles themselves. Without the option, or with 10, OFF is as before.
TEST(ResultFormats, PrecisionSeventeenReadsBackBitForBit) {
  TempDir dir("precision");
  const std::string a = dir.file("a.off"), b = dir.file("b.off");
  writeOFF(randomConvex(14, 5), a);
  writeOFF(randomConvex(14, 6, 1.0, Vec3(0.3, 0.2, 0.1)), b);
  for (const char* ext : {"off", "obj", "ply"})
    ASSERT_EQ(runSolimix({"-precision", "17", "-O", dir.file(std::string("r.") + ext), a, b}).exitStatus, 0);
  const Loaded ply = load(dir.file("r.ply"));
  expectSameStore(ply, load(dir.file("r.off")), "OFF -precision 17");
  CSG csg{CSGParameters{}};
  solx::addMeshFromObj(csg, dir.file("r.obj").c_str());
  ASSERT_EQ(csg.vertices.size(), ply.coords.size());
  for (size_t i = 0; i < ply.coords.size(); i++)
    EXPECT_EQ(std::memcmp(&csg.vertices[i].coords, &ply.coords[i], sizeof(Vec3)), 0) << "OBJ vertex " << i;

  ASSERT_EQ(runSolimix({"-O", dir.file("default.off"), a, b}).exitStatus, 0);
  ASSERT_EQ(runSolimix({"-precision", "10", "-O", dir.file("ten.off"), a, b}).exitStatus, 0);
  EXPECT_EQ(readFile(dir.file("default.off")), readFile(dir.file("ten.off")));
  EXPECT_NE(readFile(dir.file("default.off")), readFile(dir.file("r.off")));
}

TEST(ResultFormats, OptionsThatCannotServeTheOutputFail) {
  TempDir dir("badoutput");
  const std::string a = dir.file("a.off"), b = dir.file("b.off");
  writeOFF(box(Vec3(0, 0, 0), Vec3(1, 1, 1)), a);
  writeOFF(box(Vec3(0.5, 0.5, 0.5), Vec3(2, 2, 2)), b);
  const struct {
    Words args;
    std::string out, err;
  } cases[] = {
      {{"-precision", "0"}, "o.off", "-precision 0: the value must be between 1 and 17\n"},
      {{"-precision", "18"}, "o.obj", "-precision 18: the value must be between 1 and 17\n"},
      {{"-precision", "ten"}, "o.off", "unknown argument -precision\n"},
      {{"-shrink"}, "o.stl", "-shrink writes OFF only, not " + dir.file("o.stl") + "\n"},
  };
  for (const auto& c : cases) {
    Words args = c.args;
    args.insert(args.end(), {"-O", dir.file(c.out), a, b});
    const RunResult r = runSolimix(args);
    EXPECT_EQ(r.exitStatus, 1) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fileExists(dir.file(c.out)));
  }
}

// The library reads the same files: meshes read from STL and PLY combine
// to the exact volume, and a bad file throws an error naming it.
TEST(ResultFormats, LibraryReadsMeshFilesByExtension) {
  TempDir dir("apiread");
  writeFile(dir.file("a.stl"), stlBinary(triangulated(box(Vec3(0, 0, 0), Vec3(1, 1, 1)))));
  writeFile(dir.file("b.PLY"), plyFile(box(Vec3(0.5, 0.25, 0.125), Vec3(1.5, 1.25, 1.125)), Ply::Big, "double"));
  const solimix::Mesh a = solimix::readMesh(dir.file("a.stl")), b = solimix::readMesh(dir.file("b.PLY"));
  EXPECT_EQ(a.coords.size(), 24u);  // welded
  EXPECT_EQ(a.facets.size(), 12u);
  EXPECT_EQ(b.facets.size(), 6u);
  const solimix::Result r = solimix::compute(solimix::Operation::intersection(), {a, b});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_DOUBLE_EQ(solimix::volume(r), 0.5 * 0.75 * 0.875);
  writeFile(dir.file("bad.ply"), "ply\nformat ascii 1.0\n");
  try {
    solimix::readMesh(dir.file("bad.ply"));
    ADD_FAILURE() << "no error";
  } catch (const solimix::Error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("bad.ply")), std::string::npos) << e.what();
  }
}

}  // namespace
