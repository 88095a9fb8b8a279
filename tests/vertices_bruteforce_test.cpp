// The vertices found by the kd-tree search against a brute-force enumeration.
//
// For meshes in generic position (random rotations and offsets), every vertex
// of a boolean result is one of:
//   - primary: an input vertex of mesh a;
//   - double: an edge of mesh a (between facets f1, f2) crossing a facet g of
//     mesh b;
//   - triple: the common point of facets of three meshes a, b, c, inside all
//     three facets.
// A candidate lies on the result's boundary when, with every other mesh's
// state fixed (ray parity), each of its meshes changes the operation's value
// for some state of the others. The oracle enumerates all candidates with
// test-side geometry only, identifies each by its facet set, and the search
// must find exactly that set, each vertex once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/bitvectors.h"
#include "tests/support/meshes.h"

using namespace solx;
using solx_test::Mesh;

namespace {

// Facet set of a vertex, sorted; a primary vertex is {-1, -1, vertex}.
using Key = std::array<int, 3>;

Key sortedKey(int a, int b, int c) {
  Key k{a, b, c};
  std::sort(k.begin(), k.end());
  return k;
}

std::string keyText(const Key& k) {
  if (k[0] == -1) return "V" + std::to_string(k[2]);
  return "F" + std::to_string(k[0]) + " F" + std::to_string(k[1]) + " F" + std::to_string(k[2]);
}

// ---------------------------------------------------------------------------
// Scenes

Mesh triangulated(const Mesh& m) {
  Mesh t;
  t.points = m.points;
  for (const auto& f : m.facets)
    for (size_t i = 1; i + 1 < f.size(); i++) t.facets.push_back({f[0], f[i], f[i + 1]});
  return t;
}

// One of an icosphere, a torus or a box, randomly rotated and moved so that
// all meshes of a scene overlap.
Mesh randomMesh(int kind, solx_test::Random& rnd, uint32_t seed) {
  Mesh m;
  if (kind == 0) {
    m = solx_test::icosphere(1, rnd.uniform(0.75, 1.1));
  } else if (kind == 1) {
    m = solx_test::torus(rnd.uniform(0.65, 0.85), rnd.uniform(0.25, 0.35), 12, 7);
  } else {
    Vec3 h(rnd.uniform(0.45, 0.9), rnd.uniform(0.45, 0.9), rnd.uniform(0.45, 0.9));
    m = solx_test::box(-h, h);
  }
  m = solx_test::rotate(triangulated(m), seed);
  return solx_test::translate(m, rnd.inBall(0.45));
}

struct Tri {
  Vec3 p[3];
  Vec3 n;  // unit normal, out of the mesh
  double d;
  Box box;
  int facet;  // global facet number
};

struct Scene {
  std::vector<Mesh> meshes;
  std::vector<std::vector<Tri>> tris;  // per mesh
  std::vector<int> vbase;              // global number of each mesh's vertex 0
};

Scene makeScene(int nmesh, uint32_t seed) {
  Scene s;
  solx_test::Random rnd(seed);
  int vb = 0, fb = 0;
  for (int m = 0; m < nmesh; m++) {
    int kind = int(rnd.uniform() * 3);
    s.meshes.push_back(randomMesh(kind, rnd, seed * 131 + uint32_t(m) * 7 + 1));
    const Mesh& mesh = s.meshes.back();
    std::vector<Tri> tris;
    for (size_t f = 0; f < mesh.facets.size(); f++) {
      Tri t;
      for (int k = 0; k < 3; k++) t.p[k] = mesh.points[size_t(mesh.facets[f][size_t(k)])];
      Vec3 n = cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
      t.n = n * (1 / length(n));
      t.d = dot(t.n, t.p[0]);
      for (const Vec3& p : t.p) t.box.extend(p);
      t.facet = fb + int(f);
      tris.push_back(t);
    }
    s.tris.push_back(tris);
    s.vbase.push_back(vb);
    vb += int(mesh.points.size());
    fb += int(mesh.facets.size());
  }
  return s;
}

// ---------------------------------------------------------------------------
// Test-side geometry

double orient(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return dot(cross(b - a, c - a), d - a);
}

bool boxesOverlap(const Box& a, const Box& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y &&
         a.min.z <= b.max.z && b.min.z <= a.max.z;
}

// Ray parity; a ray grazing an edge or a vertex is retried in another direction.
bool insideMesh(const std::vector<Tri>& tris, const Vec3& P) {
  static const Vec3 dirs[] = {{0.5377, 0.8133, 0.2224}, {-0.3301, 0.1907, 0.9245},
                              {0.7021, -0.6122, 0.3637}, {-0.2189, -0.4415, -0.8702}};
  const double eps = 1e-10;
  for (const Vec3& D : dirs) {
    int crossings = 0;
    bool clean = true;
    for (const Tri& t : tris) {
      Vec3 e1 = t.p[1] - t.p[0], e2 = t.p[2] - t.p[0];
      Vec3 h = cross(D, e2);
      double det = dot(e1, h);
      if (std::fabs(det) < 1e-14) continue;
      Vec3 s = P - t.p[0];
      double u = dot(s, h) / det;
      Vec3 q = cross(s, e1);
      double v = dot(D, q) / det;
      double tt = dot(e2, q) / det;
      double w = 1 - u - v;
      if (tt < -eps || u < -eps || v < -eps || w < -eps) continue;
      if (tt < eps || u < eps || v < eps || w < eps) {
        clean = false;
        break;
      }
      crossings++;
    }
    if (clean) return crossings & 1;
  }
  ADD_FAILURE() << "no clean ray for the point-in-mesh test";
  return false;
}

// Strictly inside triangle t, for a point of its plane.
bool insideTriangle(const Tri& t, const Vec3& X) {
  for (int k = 0; k < 3; k++)
    if (!(dot(cross(t.p[(k + 1) % 3] - t.p[k], X - t.p[k]), t.n) > 0)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Oracle candidates

struct Candidate {
  Key key;
  Vec3 point;
  uint64_t own = 0;     // meshes whose surfaces make the vertex
  uint64_t inside = 0;  // states of the other meshes
};

uint64_t statesOfOthers(const Scene& s, const Vec3& X, uint64_t own) {
  uint64_t inside = 0;
  for (size_t m = 0; m < s.meshes.size(); m++)
    if (!(own >> m & 1) && insideMesh(s.tris[m], X)) inside |= uint64_t(1) << m;
  return inside;
}

void addPrimaries(const Scene& s, std::vector<Candidate>& out) {
  for (size_t m = 0; m < s.meshes.size(); m++)
    for (size_t v = 0; v < s.meshes[m].points.size(); v++) {
      Candidate c;
      c.key = {-1, -1, s.vbase[m] + int(v)};
      c.point = s.meshes[m].points[v];
      c.own = uint64_t(1) << m;
      c.inside = statesOfOthers(s, c.point, c.own);
      out.push_back(c);
    }
}

// Edges of mesh a (each with its two facets) crossing facets of mesh b.
void addDoubles(const Scene& s, size_t a, size_t b, std::vector<Candidate>& out) {
  const Mesh& ma = s.meshes[a];
  std::map<std::pair<int, int>, std::vector<int>> edges;
  for (size_t f = 0; f < ma.facets.size(); f++)
    for (int k = 0; k < 3; k++) {
      int u = ma.facets[f][size_t(k)], w = ma.facets[f][size_t((k + 1) % 3)];
      edges[std::minmax(u, w)].push_back(int(f));
    }
  for (const auto& e : edges) {
    ASSERT_EQ(e.second.size(), 2u) << "mesh is not closed";
    const Vec3& p = ma.points[size_t(e.first.first)];
    const Vec3& q = ma.points[size_t(e.first.second)];
    Box eb;
    eb.extend(p);
    eb.extend(q);
    for (const Tri& t : s.tris[b]) {
      if (!boxesOverlap(eb, t.box)) continue;
      double sp = orient(t.p[0], t.p[1], t.p[2], p), sq = orient(t.p[0], t.p[1], t.p[2], q);
      if (!((sp > 0 && sq < 0) || (sp < 0 && sq > 0))) continue;
      double o0 = orient(p, q, t.p[0], t.p[1]), o1 = orient(p, q, t.p[1], t.p[2]);
      double o2 = orient(p, q, t.p[2], t.p[0]);
      if (!((o0 > 0 && o1 > 0 && o2 > 0) || (o0 < 0 && o1 < 0 && o2 < 0))) continue;
      Candidate c;
      const Tri& f1 = s.tris[a][size_t(e.second[0])];
      const Tri& f2 = s.tris[a][size_t(e.second[1])];
      c.key = sortedKey(f1.facet, f2.facet, t.facet);
      c.point = p + (q - p) * (sp / (sp - sq));
      c.own = (uint64_t(1) << a) | (uint64_t(1) << b);
      c.inside = statesOfOthers(s, c.point, c.own);
      out.push_back(c);
    }
  }
}

// Common points of facets of meshes a, b, c lying inside all three.
void addTriples(const Scene& s, size_t a, size_t b, size_t c, std::vector<Candidate>& out) {
  for (const Tri& ta : s.tris[a])
    for (const Tri& tb : s.tris[b]) {
      if (!boxesOverlap(ta.box, tb.box)) continue;
      Vec3 nab = cross(ta.n, tb.n);
      for (const Tri& tc : s.tris[c]) {
        if (!boxesOverlap(ta.box, tc.box) || !boxesOverlap(tb.box, tc.box)) continue;
        double det = dot(tc.n, nab);
        if (std::fabs(det) < 1e-12) continue;
        Vec3 X = (cross(tb.n, tc.n) * ta.d + cross(tc.n, ta.n) * tb.d + nab * tc.d) * (1 / det);
        if (!insideTriangle(ta, X) || !insideTriangle(tb, X) || !insideTriangle(tc, X)) continue;
        Candidate cand;
        cand.key = sortedKey(ta.facet, tb.facet, tc.facet);
        cand.point = X;
        cand.own = (uint64_t(1) << a) | (uint64_t(1) << b) | (uint64_t(1) << c);
        cand.inside = statesOfOthers(s, X, cand.own);
        out.push_back(cand);
      }
    }
}

std::vector<Candidate> allCandidates(const Scene& s) {
  std::vector<Candidate> out;
  addPrimaries(s, out);
  size_t n = s.meshes.size();
  for (size_t a = 0; a < n; a++)
    for (size_t b = 0; b < n; b++)
      if (a != b) addDoubles(s, a, b, out);
  for (size_t a = 0; a < n; a++)
    for (size_t b = a + 1; b < n; b++)
      for (size_t c = b + 1; c < n; c++) addTriples(s, a, b, c, out);
  return out;
}

// ---------------------------------------------------------------------------
// Operations: the program's object and the truth function, written apart.

using Truth = std::function<bool(uint64_t pattern, int nmesh)>;

struct Operation {
  const char* name;
  Truth truth;
  std::function<std::unique_ptr<CSGOperation>(int nmesh)> make;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"intersection", [](uint64_t p, int n) { return p == (uint64_t(1) << n) - 1; },
       [](int n) { return std::unique_ptr<CSGOperation>(new CSGIntersection(n)); }},
      {"union", [](uint64_t p, int) { return p != 0; },
       [](int n) { return std::unique_ptr<CSGOperation>(new CSGUnion(n)); }},
      {"xor", [](uint64_t p, int) { return __builtin_popcountll(p) % 2 == 1; },
       [](int n) { return std::unique_ptr<CSGOperation>(new CSGXOR(n)); }},
      {"min2", [](uint64_t p, int) { return __builtin_popcountll(p) >= 2; },
       [](int n) { return std::unique_ptr<CSGOperation>(new CSGMinMesh(n, 2)); }},
  };
  return ops;
}

// Each mesh of `own` changes the value for some state of the other ones.
bool onBoundary(const Truth& truth, int nmesh, uint64_t own, uint64_t inside) {
  for (int m = 0; m < nmesh; m++) {
    if (!(own >> m & 1)) continue;
    uint64_t bit = uint64_t(1) << m, rest = own & ~bit;
    bool changes = false;
    // Every subset of the other own meshes being inside.
    for (uint64_t sub = rest;; sub = (sub - 1) & rest) {
      if (truth(inside | sub, nmesh) != truth(inside | sub | bit, nmesh)) changes = true;
      if (sub == 0) break;
    }
    if (!changes) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The program's search

struct TreeSetting {
  const char* name;
  int max_in_leaf, breadth_depth, alloc_policy;
};

const TreeSetting kTrees[] = {
    {"default tree", 20, 6, 2},
    {"depth-first, max_in_leaf 4, nodes kept", 4, 0, 0},
};

struct Counts {
  int primary = 0, dbl = 0, triple = 0;
};

void compareWithProgram(const Scene& s, const std::vector<Candidate>& cands, const Operation& op,
                        const TreeSetting& tree, Counts& counts) {
  int nmesh = int(s.meshes.size());
  std::map<Key, const Candidate*> expected;
  for (const Candidate& c : cands)
    if (onBoundary(op.truth, nmesh, c.own, c.inside)) {
      expected[c.key] = &c;
      int kind = __builtin_popcountll(c.own);
      (kind == 1 ? counts.primary : kind == 2 ? counts.dbl : counts.triple)++;
    }

  CSGParameters params;
  params.max_in_leaf = tree.max_in_leaf;
  params.breadth_depth = tree.breadth_depth;
  params.alloc_policy = tree.alloc_policy;
  CSG csg(params);
  for (const Mesh& m : s.meshes) solx_test::appendToStore(csg, m);
  csg.afterLoad();
  std::unique_ptr<CSGOperation> operation = op.make(nmesh);
  csg.exploreTree(*operation);
  for (const auto& e : csg.errors.entries()) ADD_FAILURE() << "registered: " << e.text;

  std::map<Key, const Vertex*> found;
  std::vector<std::string> problems;
  for (size_t v = 0; v < csg.vertices.size(); v++) {
    const Vertex& vx = csg.vertices[v];
    Key k;
    if (int(v) < csg.nInputVertices) {
      if (vx.state != 1) continue;
      k = {-1, -1, int(v)};
    } else {
      if (vx.state != 1 || vx.facetNos.size() != 3) {
        problems.push_back("appended vertex V" + std::to_string(v) + " not a kept triple");
        continue;
      }
      k = sortedKey(vx.facetNos[0], vx.facetNos[1], vx.facetNos[2]);
    }
    if (!found.emplace(k, &vx).second) problems.push_back("found twice: " + keyText(k));
  }
  for (const auto& e : expected) {
    auto it = found.find(e.first);
    if (it == found.end()) {
      problems.push_back("missing: " + keyText(e.first));
      continue;
    }
    const Candidate& c = *e.second;
    const Vertex& vx = *it->second;
    if (length(vx.coords - c.point) > 1e-9) problems.push_back("misplaced: " + keyText(e.first));
    // A kept vertex knows every mesh but its own ones, with the true states.
    uint64_t others = allMeshesMask(nmesh) & ~c.own;
    if (vx.meshpos.known != others || vx.meshpos.inside != c.inside)
      problems.push_back("meshpos " + vx.meshpos.toString(nmesh) + ": " + keyText(e.first));
  }
  for (const auto& f : found)
    if (!expected.count(f.first)) problems.push_back("not a result vertex: " + keyText(f.first));
  if (problems.size() > 12) problems.resize(12);
  std::string text;
  for (const std::string& p : problems) text += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << op.name << ", " << tree.name << ": " << expected.size()
                                << " expected, " << found.size() << " found" << text;
}

void runScenes(int nmesh, const std::vector<uint32_t>& seeds) {
  Counts counts;
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(::testing::Message() << nmesh << " meshes, seed " << seed);
    Scene s = makeScene(nmesh, seed);
    std::vector<Candidate> cands = allCandidates(s);
    for (const Operation& op : operations())
      for (const TreeSetting& tree : kTrees) compareWithProgram(s, cands, op, tree, counts);
  }
  // The scenes must exercise every kind the mesh count allows.
  EXPECT_GT(counts.primary, 0);
  EXPECT_GT(counts.dbl, 0);
  if (nmesh >= 3) {
    EXPECT_GT(counts.triple, 0);
  }
}

}  // namespace

TEST(VertexSearchBruteForce, PairsOfMeshes) { runScenes(2, {1, 2, 3, 4, 5, 6, 7, 8}); }

TEST(VertexSearchBruteForce, TriplesOfMeshes) { runScenes(3, {11, 12, 13, 14, 15, 16}); }

TEST(VertexSearchBruteForce, QuadruplesOfMeshes) { runScenes(4, {21, 22, 23, 24}); }
