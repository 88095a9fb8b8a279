// Topology after loading: planes, facet fans around vertices, opposite
// facets, edgeDirection. Results are checked against brute-force oracles
// (an edge map built from the facet lists, Newell normals, the geometric
// turning direction around each vertex).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/CSG.h"
#include "tests/support/meshes.h"
#include "topology/topology.h"

using namespace solx;
using solx_test::Mesh;

namespace {

const char* const kNaN = "CSG::afterLoad: normal is NaN (0-surface facet?)";
const char* const kDisjoint = "reorderFacetsInVertex: several disjoint polygons";
const char* const kRepeated =
    "reorderFacetsInVertex: several closed fans meet at vertex (walk repeats a corner)";
const char* const kNoOpposite = "edgeDirection: could not find opposite direction";
const char* const kInconsistent = "reorderFacetsInVertex: inconsistent corners around vertex";

std::vector<int> list(const decltype(Vertex::facetNos)& v) {
  std::vector<int> out;
  for (size_t i = 0; i < v.size(); i++) out.push_back(v[i]);
  return out;
}
std::vector<int> list(const decltype(Facet::vertexNos)& v) {
  std::vector<int> out;
  for (size_t i = 0; i < v.size(); i++) out.push_back(v[i]);
  return out;
}

// Directed edge (a -> b) -> facet, from the facet lists alone.
std::map<std::pair<int, int>, int> directedEdges(const CSG& csg) {
  std::map<std::pair<int, int>, int> edges;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const auto vs = list(csg.facets[f].vertexNos);
    for (size_t i = 0; i < vs.size(); i++) edges[{vs[(i + vs.size() - 1) % vs.size()], vs[i]}] = int(f);
  }
  return edges;
}

// Every opposite entry is the facet that runs the same edge the other way,
// -1 where there is none.
void expectOppositeMatchesEdgeMap(const CSG& csg) {
  const auto edges = directedEdges(csg);
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const auto vs = list(csg.facets[f].vertexNos);
    ASSERT_EQ(csg.facets[f].opposite.size(), vs.size());
    for (size_t i = 0; i < vs.size(); i++) {
      auto it = edges.find({vs[i], vs[(i + vs.size() - 1) % vs.size()]});
      EXPECT_EQ(csg.facets[f].opposite[i], it == edges.end() ? -1 : it->second)
          << "F" << f << " edge " << i;
    }
  }
}

Vec3 newell(const CSG& csg, int f) {
  const auto vs = list(csg.facets[f].vertexNos);
  Vec3 n;
  for (size_t i = 0; i < vs.size(); i++) {
    const Vec3& a = csg.vertices[vs[i]].coords;
    const Vec3& b = csg.vertices[vs[(i + 1) % vs.size()]].coords;
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n * (1.0 / length(n));
}

// A closed fan at v: facetNos holds exactly the facets listing v; each next
// entry lies across the edge of the previous one that ends at v, and seen
// from outside (direction v - centre) the fan turns counter-clockwise.
void expectClosedCcwFan(const CSG& csg, const std::map<std::pair<int, int>, int>& edges, int v,
                        const Vec3& centre) {
  const auto fan = list(csg.vertices[v].facetNos);
  std::vector<int> listing;
  for (const auto& e : edges)
    if (e.first.first == v) listing.push_back(e.second);
  std::sort(listing.begin(), listing.end());
  std::vector<int> sorted = fan;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, listing) << "V" << v;
  EXPECT_EQ(fan[0], listing[0]) << "closed fans start with the lowest facet";
  const Vec3 out = csg.vertices[v].coords - centre;
  for (size_t k = 0; k < fan.size(); k++) {
    const int a = fan[k], b = fan[(k + 1) % fan.size()];
    const auto va = list(csg.facets[a].vertexNos);
    const size_t i = size_t(std::find(va.begin(), va.end(), v) - va.begin());
    const int before = va[(i + va.size() - 1) % va.size()];
    EXPECT_EQ(edges.at({v, before}), b) << "V" << v << " fan position " << k;
    EXPECT_GT(dot(cross(csg.facets[a].n, csg.facets[b].n), out), 0) << "V" << v;
  }
}

void expectClosedCcwFan(const CSG& csg, int v, const Vec3& centre) {
  expectClosedCcwFan(csg, directedEdges(csg), v, centre);
}

TEST(Topology, CubeFansOppositesAndNormals) {
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  csg.afterLoad();
  EXPECT_TRUE(csg.errors.empty());
  EXPECT_EQ(csg.nInputVertices, 8);
  const Vec3 axes[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
  for (int f = 0; f < 6; f++) {
    EXPECT_EQ(csg.facets[f].n, axes[f]) << "F" << f;
    EXPECT_EQ(csg.facets[f].d, axes[f].x + axes[f].y + axes[f].z > 0 ? 1.0 : 0.0) << "F" << f;
  }
  for (int v = 0; v < 8; v++) {
    EXPECT_EQ(csg.vertices[v].facetNos.size(), 3u);
    expectClosedCcwFan(csg, v, Vec3(0.5, 0.5, 0.5));
  }
  expectOppositeMatchesEdgeMap(csg);
}

// Two closed meshes of many triangles and quads in one store.
TEST(Topology, ClosedMeshesMatchOracles) {
  CSG csg{CSGParameters{}};
  const Mesh sphere = solx_test::icosphere(3, 1.0, Vec3(0.1, 0.2, 0.3));
  const Mesh torus = solx_test::torus(3, 1, 24, 12, Vec3(5, 0, 0));
  solx_test::appendToStore(csg, sphere);
  solx_test::appendToStore(csg, torus);
  csg.afterLoad();
  EXPECT_TRUE(csg.errors.empty());
  expectOppositeMatchesEdgeMap(csg);
  const auto edges = directedEdges(csg);
  for (int v = 0; v < int(sphere.points.size()); v++)
    expectClosedCcwFan(csg, edges, v, Vec3(0.1, 0.2, 0.3));
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const Vec3 n = newell(csg, int(f));
    EXPECT_NEAR(dot(csg.facets[f].n, n), 1.0, 1e-12) << "F" << f;
    const Vec3& p = csg.vertices[csg.facets[f].vertexNos[1]].coords;
    EXPECT_NEAR(dot(csg.facets[f].n, p), csg.facets[f].d, 1e-12) << "F" << f;
  }
}

// A concave facet whose first vertex is a reflex corner: the plane comes
// from the extreme vertex, a convex corner, so the normal is right.
TEST(Topology, PlaneOfConcaveFacetFromExtremeCorner) {
  std::vector<Vertex> vs(6);
  const Vec3 pts[6] = {{1, 1, 2}, {1, 2, 2}, {0, 2, 2}, {0, 0, 2}, {2, 0, 2}, {2, 1, 2}};
  for (int i = 0; i < 6; i++) vs[i].coords = pts[i];
  Facet f;
  for (int i = 0; i < 6; i++) f.vertexNos.push_back(i);
  computeFacetPlane(f, vs);
  EXPECT_EQ(f.n, Vec3(0, 0, 1));
  EXPECT_EQ(f.d, 2.0);
  Facet g;
  for (int i = 5; i >= 0; i--) g.vertexNos.push_back(i);
  computeFacetPlane(g, vs);
  EXPECT_EQ(g.n, Vec3(0, 0, -1));
  EXPECT_EQ(g.d, -2.0);
}

TEST(Topology, DegenerateFacetsRegisterNaNNormal) {
  CSG csg{CSGParameters{}};
  Mesh m;
  m.points = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 1, 0}};
  m.facets = {{0, 1, 2}};  // collinear
  solx_test::appendToStore(csg, m);
  csg.afterLoad();
  EXPECT_EQ(csg.errors.count(kNaN), 1);
  EXPECT_FALSE(std::isfinite(csg.facets[0].d));
  // No vertex, one vertex, two vertices, a repeated point: all not finite.
  m.facets = {{}, {3}, {0, 3}, {0, 3, 3}};
  CSG more{CSGParameters{}};
  solx_test::appendToStore(more, m);
  more.afterLoad();
  EXPECT_EQ(more.errors.count(kNaN), 4);
}

Mesh openSquare() {
  Mesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  m.facets = {{0, 1, 2}, {0, 2, 3}};
  return m;
}

TEST(Topology, OpenSquareBorderFans) {
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, openSquare());
  csg.afterLoad();
  EXPECT_TRUE(csg.errors.empty());
  EXPECT_EQ(list(csg.vertices[0].facetNos), (std::vector<int>{0, 1}));
  EXPECT_EQ(list(csg.vertices[1].facetNos), (std::vector<int>{0}));
  EXPECT_EQ(list(csg.vertices[2].facetNos), (std::vector<int>{1, 0}));  // starts without incoming link
  EXPECT_EQ(list(csg.vertices[3].facetNos), (std::vector<int>{1}));
  EXPECT_EQ(list(csg.facets[0].opposite), (std::vector<int>{1, -1, -1}));
  EXPECT_EQ(list(csg.facets[1].opposite), (std::vector<int>{-1, 0, -1}));
}

TEST(Topology, TracesAndStoreDumpOfOpenSquare) {
  CSGParameters params;
  params.verbosity = 5;
  CSG csg{params};
  solx_test::appendToStore(csg, openSquare());
  testing::internal::CaptureStdout();
  csg.afterLoad();
  std::string out = testing::internal::GetCapturedStdout();
  const size_t times = out.find("    times ");
  ASSERT_NE(times, std::string::npos);
  EXPECT_NE(out.find(" ms + ", times), std::string::npos);
  EXPECT_EQ(out.substr(times).find('\n'), out.size() - times - 1);
  EXPECT_EQ(out.substr(0, times),
            "  afterLoad: set face normals and register vertex->face refs\n"
            "    reorder facet references in vertices & fill in opposite facets\n"
            "    reordering V0\n"
            "      F0 (V0 at index 0): prev 2 next 1\n"
            "      F1 (V0 at index 0): prev 3 next 2\n"
            "    linking 2 corners\n"
            "      link F0 -> F1\n"
            "    1/2 corners have links\n"
            "    reordering V1\n"
            "    reordering V2\n"
            "      F0 (V2 at index 2): prev 1 next 0\n"
            "      F1 (V2 at index 1): prev 0 next 3\n"
            "    linking 2 corners\n"
            "      link F1 -> F0\n"
            "    1/2 corners have links\n"
            "    reordering V3\n");
  testing::internal::CaptureStdout();
  csg.dump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Vertices:\n"
            "   0: coords (0 0 0), from facets [ 0 1 ]\n"
            "   1: coords (1 0 0), from facets [ 0 ]\n"
            "   2: coords (1 1 0), from facets [ 1 0 ]\n"
            "   3: coords (0 1 0), from facets [ 1 ]\n"
            "Facets:\n"
            // (0,0,0)-(1,1,0) cross (1,0,0)-(0,0,0): x is (-1)*0 - 0*0 = -0
            "  0: from mesh 0, eq (-0 0 1).x = 0, points [ (1) 0 (-1) 1 (-1) 2 ]\n"
            "  1: from mesh 0, eq (-0 0 1).x = 0, points [ (-1) 0 (0) 2 (-1) 3 ]\n");
}

// Two fans of two triangles each that share only vertex 0.
TEST(Topology, TwoSheetsAtOneVertexAreDisjoint) {
  Mesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 0, 1}, {-1, -1, 1}, {0, -1, 1}};
  m.facets = {{0, 1, 2}, {0, 4, 5}, {0, 2, 3}, {0, 5, 6}};
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, m);
  csg.afterLoad();
  EXPECT_EQ(csg.errors.count(kDisjoint), 1);
  EXPECT_EQ(csg.errors.entries().size(), 1u);
  EXPECT_EQ(list(csg.vertices[0].facetNos), (std::vector<int>{0, 1, 2, 3}));
  expectOppositeMatchesEdgeMap(csg);  // the shared edges are entered from their other ends
}

TEST(Topology, ReversedFacetBreaksItsFourCorners) {
  Mesh m = solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  std::reverse(m.facets[1].begin(), m.facets[1].end());  // {4, 5, 7, 6}
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, m);
  csg.afterLoad();
  EXPECT_EQ(csg.errors.count(kDisjoint), 4);
  EXPECT_EQ(csg.errors.entries().size(), 1u);
  for (int v : {4, 5, 6, 7}) {
    const auto fan = list(csg.vertices[v].facetNos);
    EXPECT_TRUE(std::is_sorted(fan.begin(), fan.end())) << "V" << v;
  }
  for (int v : {0, 1, 2, 3}) expectClosedCcwFan(csg, v, Vec3(0.5, 0.5, 0.5));
}

// Two tetrahedra touching at vertex 0: its corners close into two fans.
TEST(Topology, ClosedSolidsTouchingAtOneVertex) {
  Mesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  m.facets = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3},
              {0, 4, 5}, {0, 6, 4}, {0, 5, 6}, {4, 6, 5}};  // point reflection turns orientation
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, m);
  csg.afterLoad();
  EXPECT_EQ(csg.errors.count(kRepeated), 1);
  EXPECT_EQ(csg.errors.entries().size(), 1u);
  EXPECT_EQ(list(csg.vertices[0].facetNos), (std::vector<int>{0, 1, 2, 4, 5, 6}));
  expectOppositeMatchesEdgeMap(csg);
  for (int v = 1; v <= 3; v++) expectClosedCcwFan(csg, v, Vec3(0.25, 0.25, 0.25));
  for (int v = 4; v <= 6; v++) expectClosedCcwFan(csg, v, Vec3(-0.25, -0.25, -0.25));
}

// A pyramid over a regular 100-gon: the apex has 100 facets, more than the
// pairwise linking handles, so the sorted linking must give the same fan.
Mesh pyramid(int n) {
  Mesh m;
  m.points.push_back(Vec3(0, 0, 1));
  std::vector<int> base;
  for (int i = 0; i < n; i++) {
    const double a = 2 * M_PI * i / n;
    m.points.push_back(Vec3(std::cos(a), std::sin(a), 0));
    m.facets.push_back({0, 1 + i, 1 + (i + 1) % n});
    base.insert(base.begin(), 1 + i);
  }
  m.facets.push_back(base);
  return m;
}

TEST(Topology, ManyFacetsAroundOneVertex) {
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, pyramid(100));
  csg.afterLoad();
  EXPECT_TRUE(csg.errors.empty());
  const auto edges = directedEdges(csg);
  for (int v = 0; v <= 100; v++) expectClosedCcwFan(csg, edges, v, Vec3(0, 0, 0.25));
  expectOppositeMatchesEdgeMap(csg);

  // Without side facet 40 the apex is on a border: its fan starts right
  // after the gap and runs once around.
  Mesh open = pyramid(100);
  open.facets.erase(open.facets.begin() + 40);
  CSG csg2{CSGParameters{}};
  solx_test::appendToStore(csg2, open);
  csg2.afterLoad();
  EXPECT_TRUE(csg2.errors.empty());
  std::vector<int> expected;
  for (int k = 0; k < 99; k++) expected.push_back((40 + k) % 99);
  EXPECT_EQ(list(csg2.vertices[0].facetNos), expected);
  expectOppositeMatchesEdgeMap(csg2);
}

// The fan walk as first described, vertex by vertex straight through the
// facet lists, every neighbour written into the facets in the walk's order:
// the oracle for the table-driven topology on meshes the walk cannot close.
struct WalkOracle {
  std::vector<std::vector<int>> fans, opposite;
  std::vector<std::pair<std::string, int>> errors;  // in order of first occurrence

  void add(const char* text) {
    for (auto& e : errors)
      if (e.first == text) {
        e.second++;
        return;
      }
    errors.push_back({text, 1});
  }

  WalkOracle(const std::vector<std::vector<int>>& facets, int nv,
             const std::vector<bool>& nanPlane) {
    fans.assign(size_t(nv), {});
    opposite.clear();
    for (size_t f = 0; f < facets.size(); f++) {
      if (nanPlane[f]) add(kNaN);
      for (int v : facets[f]) fans[size_t(v)].push_back(int(f));
      opposite.push_back(std::vector<int>(facets[f].size(), -1));
    }
    for (int v = 0; v < nv; v++) walk(facets, v);
  }

  void walk(const std::vector<std::vector<int>>& facets, int v) {
    std::vector<int>& fan = fans[size_t(v)];
    const int nf = int(fan.size());
    if (nf < 2) return;
    struct C {
      int facet, index, after, prev, next, from = -1, to = -1;
    };
    std::vector<C> c;
    for (int F : fan) {
      const std::vector<int>& vs = facets[size_t(F)];
      const int k = int(vs.size());
      const int i = int(std::find(vs.begin(), vs.end(), v) - vs.begin());
      c.push_back({F, i, (i + 1) % k, vs[size_t((i + k - 1) % k)], vs[size_t((i + 1) % k)]});
    }
    int links = 0;
    for (int i = 0; i < nf; i++)
      for (int j = 0; j < nf; j++)
        if (c[size_t(j)].next == c[size_t(i)].prev) {
          c[size_t(i)].to = j;
          c[size_t(j)].from = i;
          links++;
          break;
        }
    int start = 0;
    if (links < nf - 1) return add(kDisjoint);
    if (links == nf - 1)
      while (c[size_t(start)].from != -1) start++;
    std::vector<bool> seen(static_cast<size_t>(nf), false);
    for (int j = 0, e = start; j < nf && e >= 0; j++, e = c[size_t(e)].to) {
      if (seen[size_t(e)]) return add(kRepeated);
      seen[size_t(e)] = true;
    }
    for (int j = 0, e = start; j < nf; j++) {
      fan[size_t(j)] = c[size_t(e)].facet;
      const int f = c[size_t(e)].to;
      if (f == -1) {
        if (j != nf - 1) add(kInconsistent);
        break;
      }
      opposite[size_t(c[size_t(e)].facet)][size_t(c[size_t(e)].index)] = c[size_t(f)].facet;
      opposite[size_t(c[size_t(f)].facet)][size_t(c[size_t(f)].after)] = c[size_t(e)].facet;
      e = f;
    }
  }
};

struct OddScene {
  const char* name;
  std::vector<Mesh> meshes;
  // Facets added after all meshes, with their vertex numbers in the store
  // (a facet split off at load time, or one that joins two files).
  std::vector<std::vector<int>> extraFacets;
};

void PrintTo(const OddScene& s, std::ostream* os) { *os << s.name; }

Mesh withFacets(Mesh m, const std::vector<std::vector<int>>& facets) {
  m.facets = facets;
  return m;
}

std::vector<OddScene> oddScenes() {
  const Mesh ico = solx_test::icosphere(2, 1.0);
  Mesh flipped = ico;
  std::reverse(flipped.facets[7].begin(), flipped.facets[7].end());
  std::reverse(flipped.facets[30].begin(), flipped.facets[30].end());
  Mesh holed = ico;
  holed.facets.erase(holed.facets.begin() + 11);
  Mesh doubled = ico;
  doubled.facets.push_back(ico.facets[5]);  // an edge used twice the same way
  // Three pages of a book on one spine (0, 1), and a page folded back.
  const Mesh book = withFacets(
      Mesh{{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 1}, {1, 1, 1}}, {}},
      {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {2, 1, 5}, {1, 3, 6}, {1, 4, 3}});
  // Facets that list a vertex twice, a one-vertex and a two-vertex facet,
  // and a 20-gon that passes one point twice.
  std::vector<int> big;
  for (int i = 0; i < 20; i++) big.push_back(i == 13 ? 4 : i);
  Mesh ring = solx_test::cylinder(20, 1.0, 0, 1);
  Mesh repeats = withFacets(
      ring,
      {{0, 1, 2, 1, 3}, {1, 0, 4}, {5, 5, 6}, {7}, {8, 9}, {9, 8}, big, {3, 2, 1}, {2, 0, 1}});
  Mesh touching = withFacets(
      Mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {}},
      {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}, {0, 4, 5}, {0, 6, 4}, {0, 5, 6}, {4, 6, 5}});
  const Mesh box = solx_test::box(Vec3(2, 0, 0), Vec3(3, 1, 1));
  // Edge 0 -> 1 of facet 2 is run back by facets 1 and 3. At vertex 0 the
  // walk passes facet 2 twice as the next corner and names facet 3 last; at
  // vertex 1 it names facet 1, and vertex 1, the later one, has the last word.
  const Mesh crossed =
      withFacets(Mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}}, {}},
                 {{2, 0, 5}, {1, 0, 2}, {3, 0, 1}, {1, 0, 3}});
  // Large enough for the topology to run in chunks on several threads,
  // with defects on both sides of the chunk boundaries.
  Mesh large = solx_test::icosphere(5, 1.0);
  for (size_t f = 5; f < large.facets.size(); f += 1777)
    std::reverse(large.facets[f].begin(), large.facets[f].end());
  large.facets.erase(large.facets.begin() + 900);
  large.facets.push_back(large.facets[4000]);
  const std::vector<int> spine = large.facets[12000];
  large.facets.push_back({spine[1], spine[0], spine[2]});
  std::vector<OddScene> scenes = {
      {"big-broken", {large, ico}, {}},
      {"big-broken-one-table", {ico, large}, {{0, 200, 201}}},
      {"crossed-ends", {crossed, ico}, {}},
      {"crossed-ends-reversed",
       {withFacets(crossed, {{3, 1, 4}, {0, 1, 3}, {2, 1, 0}, {0, 1, 2}}), ico},
       {}},
      {"flipped", {ico, flipped}, {}},
      {"holed", {holed, box}, {}},
      {"doubled", {box, doubled}, {}},
      {"book", {book, ico}, {}},
      {"repeats", {ico, repeats}, {}},
      {"big-repeat", {ico, withFacets(ring, {big, {4, 3, 5}, {13, 4, 12}})}, {}},
      {"touching", {touching, touching}, {}},
      {"pyramid", {pyramid(70)}, {}},
      // Facets of the first file appended after the second file's.
      {"late-facets", {ico, box}, {{0, 12, 14}, {12, 0, 16}, {3, 1, 0}}},
      // A facet across two files: one table for all vertices.
      {"across-files", {box, ico}, {{0, 8, 9}, {9, 8, 1}}},
  };
  // Soups of triangles and quads over a few points: edges shared by three
  // or four facets either way round, so that the two ends of an edge often
  // find different neighbours and the later vertex's must stay.
  std::mt19937 random(17);
  static const char* const soups[] = {"soup-0", "soup-1", "soup-2", "soup-3", "soup-4", "soup-5"};
  for (const char* name : soups) {
    Mesh m = withFacets(solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)), {});
    for (int f = 0; f < 16; f++) {
      std::vector<int> vs;
      const size_t k = 3 + random() % 3 / 2;
      while (vs.size() < k) {
        const int v = int(random() % 8);
        if (std::find(vs.begin(), vs.end(), v) == vs.end()) vs.push_back(v);
      }
      m.facets.push_back(vs);
    }
    scenes.push_back({name, {m, ico}, {}});
  }
  return scenes;
}

class TopologyOddMeshes : public testing::TestWithParam<OddScene> {};

// On one thread and on three (in chunks, each scene large enough for it
// or not): the same fans, neighbours and errors as the walk.
TEST_P(TopologyOddMeshes, SameFansNeighboursAndErrorsAsTheWalk) {
  const OddScene& scene = GetParam();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads == 1 ? "one thread" : "three threads");
    CSGParameters params;
    params.parallel_nt = threads;
    CSG csg{params};
    for (const Mesh& m : scene.meshes) solx_test::appendToStore(csg, m);
    for (const auto& f : scene.extraFacets) {
      csg.facets.emplace_back();
      for (int v : f) csg.facets.back().vertexNos.push_back(v);
    }
    std::vector<std::vector<int>> facets;
    for (const Facet& F : csg.facets) facets.push_back(list(F.vertexNos));
    csg.afterLoad();
    std::vector<bool> nanPlane;
    for (const Facet& F : csg.facets) nanPlane.push_back(!std::isfinite(F.d));
    const WalkOracle oracle(facets, int(csg.vertices.size()), nanPlane);
    for (size_t v = 0; v < csg.vertices.size(); v++)
      EXPECT_EQ(list(csg.vertices[v].facetNos), oracle.fans[v]) << "V" << v;
    for (size_t f = 0; f < csg.facets.size(); f++)
      EXPECT_EQ(list(csg.facets[f].opposite), oracle.opposite[f]) << "F" << f;
    std::vector<std::pair<std::string, int>> errors;
    for (const auto& e : csg.errors.entries()) errors.push_back({e.text, e.count});
    EXPECT_EQ(errors, oracle.errors);
    // Holes, big fans and the reversed crossing are no error; every other
    // scene breaks some fan.
    const std::string name = scene.name;
    EXPECT_EQ(errors.empty(),
              name == "holed" || name == "pyramid" || name == "crossed-ends-reversed");
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, TopologyOddMeshes, testing::ValuesIn(oddScenes()),
                         [](const testing::TestParamInfo<OddScene>& p) {
                           std::string n = p.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(Topology, EdgeDirection) {
  CSG csg{CSGParameters{}};
  solx_test::appendToStore(csg, solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1)));
  solx_test::appendToStore(csg, solx_test::icosphere(0, 1.0, Vec3(0.3, 0.2, 0.1)));
  csg.afterLoad();
  // Neighbours of one mesh: the common edge in F's order.
  const auto edges = directedEdges(csg);
  for (int F = 0; F < 6; F++) {
    const auto vs = list(csg.facets[F].vertexNos);
    for (size_t i = 0; i < vs.size(); i++) {
      const int a = vs[(i + vs.size() - 1) % vs.size()], b = vs[i];
      const int G = edges.at({b, a});
      EXPECT_EQ(edgeDirection(csg, F, G), csg.vertices[b].coords - csg.vertices[a].coords);
    }
  }
  // Facets of two meshes: G's normal cross F's.
  for (int G = 6; G < 26; G += 5)
    EXPECT_EQ(edgeDirection(csg, 2, G), cross(csg.facets[G].n, csg.facets[2].n));
  EXPECT_TRUE(csg.errors.empty());
  // Opposite faces of the cube are no neighbours.
  EXPECT_EQ(edgeDirection(csg, 0, 1), Vec3(0, 0, 0));
  EXPECT_EQ(csg.errors.count(kNoOpposite), 1);
}

}  // namespace
