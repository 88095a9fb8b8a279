// Random perturbation and its revert, on small hand-built stores whose
// expected positions are computed here independently (Newell planes, line /
// plane and three-plane intersections written out in the test).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "perturbation/opposite_loops.h"
#include "perturbation/random_perturbation.h"

using namespace solx;

namespace {

// Box corner i has x = bit 0, y = bit 1, z = bit 2; facets -x +x -y +y -z +z,
// counter-clockwise seen from outside.
const int kBoxFacets[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                              {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
enum { kMinX, kMaxX, kMinY, kMaxY, kMinZ, kMaxZ };

void addBox(CSG& csg, const Vec3& lo, const Vec3& hi, bool ownEndEntry = true) {
  int base = int(csg.vertices.size());
  for (int i = 0; i < 8; i++) {
    Vertex v;
    v.coords = Vec3(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z);
    csg.vertices.push_back(v);
  }
  for (const auto& fv : kBoxFacets) {
    Facet f;
    f.meshno = csg.nmesh;
    for (int i : fv) f.vertexNos.push_back(base + i);
    csg.facets.push_back(f);
  }
  csg.nmesh++;
  if (ownEndEntry) csg.meshVertexEnd.push_back(int32_t(csg.vertices.size()));
  else csg.meshVertexEnd.back() = int32_t(csg.vertices.size());
}

// Newell normal, normalised; d from the vertex average.
void newellPlane(Facet& f, const std::vector<Vertex>& vs) {
  Vec3 n, c;
  size_t k = f.vertexNos.size();
  for (size_t i = 0; i < k; i++) {
    const Vec3& a = vs[size_t(f.vertexNos[i])].coords;
    const Vec3& b = vs[size_t(f.vertexNos[(i + 1) % k])].coords;
    n += Vec3((a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y));
    c += a;
  }
  f.n = n * (1 / length(n));
  f.d = dot(f.n, c * (1.0 / double(k)));
}

// opposite[i]: the facet holding the reverse of edge (i-1 -> i).
void fillOpposite(CSG& csg) {
  for (Facet& f : csg.facets) {
    size_t k = f.vertexNos.size();
    f.opposite.clear();
    for (size_t i = 0; i < k; i++) {
      int a = f.vertexNos[(i + k - 1) % k], b = f.vertexNos[i], found = -1;
      for (size_t g = 0; g < csg.facets.size() && found < 0; g++) {
        const Facet& h = csg.facets[g];
        for (size_t j = 0; j < h.vertexNos.size(); j++)
          if (h.vertexNos[j] == b && h.vertexNos[(j + 1) % h.vertexNos.size()] == a) found = int(g);
      }
      f.opposite.push_back(found);
    }
  }
}

void computePlanes(CSG& csg) {
  for (Facet& f : csg.facets) newellPlane(f, csg.vertices);
}

// Point of the three planes, by elimination (independent of Cramer's rule).
Vec3 threePlanes(const Facet& a, const Facet& b, const Facet& c) {
  double m[3][4] = {{a.n.x, a.n.y, a.n.z, a.d}, {b.n.x, b.n.y, b.n.z, b.d}, {c.n.x, c.n.y, c.n.z, c.d}};
  for (int col = 0; col < 3; col++) {
    int piv = col;
    for (int r = col + 1; r < 3; r++)
      if (std::fabs(m[r][col]) > std::fabs(m[piv][col])) piv = r;
    for (int j = 0; j < 4; j++) std::swap(m[col][j], m[piv][j]);
    for (int r = 0; r < 3; r++) {
      if (r == col) continue;
      double f = m[r][col] / m[col][col];
      for (int j = 0; j < 4; j++) m[r][j] -= f * m[col][j];
    }
  }
  return Vec3(m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]);
}

Vec3 linePlane(const Vec3& p, const Vec3& q, const Facet& f) {
  double t = (f.d - dot(f.n, p)) / dot(f.n, q - p);
  return p + (q - p) * t;
}

double dist(const Vec3& a, const Vec3& b) { return length(a - b); }

// Meshpos of a vertex made by `own` meshes among nmesh: the others known.
MeshPos vertexMeshPos(int nmesh, std::initializer_list<int> own) {
  MeshPos mp;
  for (int m = 0; m < nmesh; m++) mp.set(m, 0);
  for (int m : own) mp.unset(m);
  return mp;
}

int appendVertex(CSG& csg, const Vec3& p, std::array<int, 3> facets, const MeshPos& mp) {
  Vertex v;
  v.coords = p;
  for (int f : facets) v.facetNos.push_back(f);
  v.meshpos = mp;
  v.state = Vertex::Kept;
  csg.vertices.push_back(v);
  return int(csg.vertices.size()) - 1;
}

// The three boxes of the revert tests:
//   mesh 0 = [0,2]^3; its edge x = 2, y = 2 (facets +x, +y) crosses the
//   top z = 0.7 of mesh 1 = [1,3]x[1,3]x[-1,0.7] at the double point
//   (2, 2, 0.7); mesh 2 = [-1,1.5]x[0.5,4]x[-1,4] has the plane x = 1.5,
//   which meets y = 2 (mesh 0) and z = 0.7 (mesh 1) at the triple point
//   (1.5, 2, 0.7).
struct ThreeBoxes {
  CSGParameters params;
  CSG csg{params};
  std::vector<Vec3> input;
  int fE1 = kMaxX, fE2 = kMaxY, fX = 6 + kMaxZ, fW = 12 + kMaxX;
  Vec3 edgeB{2, 2, 0}, edgeA{2, 2, 2};  // corners 3 and 7 of mesh 0

  ThreeBoxes() {
    addBox(csg, {0, 0, 0}, {2, 2, 2});
    addBox(csg, {1, 1, -1}, {3, 3, 0.7});
    addBox(csg, {-1, 0.5, -1}, {1.5, 4, 4});
    for (const Vertex& v : csg.vertices) input.push_back(v.coords);
  }

  // Perturbs, then places the double and triple vertices where the vertex
  // search would find them in perturbed coordinates. Returns their numbers.
  std::pair<int, int> perturbAndAddVertices(RandomPerturbation& rp, std::array<int, 3> doubleOrder) {
    rp.apply(csg, false);
    computePlanes(csg);
    fillOpposite(csg);
    csg.nInputVertices = int(csg.vertices.size());
    const Facet& X = csg.facets[size_t(fX)];
    Vec3 d = linePlane(csg.vertices[3].coords, csg.vertices[7].coords, X);
    Vec3 t = threePlanes(csg.facets[size_t(fW)], csg.facets[size_t(fE2)], X);
    int dv = appendVertex(csg, d, doubleOrder, vertexMeshPos(3, {0, 1}));
    int tv = appendVertex(csg, t, {fW, fE2, fX}, vertexMeshPos(3, {0, 1, 2}));
    return {dv, tv};
  }
};

}  // namespace

TEST(RandomGenerator, ReproducesTheRuntimeSequence) {
  RandomGenerator g;
  g.srand(0);
  EXPECT_EQ(g.rand(), 38);
  EXPECT_EQ(g.rand(), 7719);
  EXPECT_EQ(g.rand(), 21238);
  RandomGenerator unseeded, seeded1;
  seeded1.srand(1);
  for (int expected : {41, 18467, 6334}) {
    EXPECT_EQ(unseeded.rand(), expected);
    EXPECT_EQ(seeded1.rand(), expected);
  }
  // A draw is the value divided by 32767 in single precision.
  RandomGenerator h;
  h.srand(0);
  EXPECT_EQ(h.draw(), double(38.0f / 32767.0f));
}

TEST(RandomPerturbation, RotationAnglesAndMatrix) {
  CSGParameters params;
  params.verbosity = 2;
  CSG csg(params);
  addBox(csg, {0, 0, 0}, {1, 2, 3});
  std::vector<Vec3> before;
  for (const Vertex& v : csg.vertices) before.push_back(v.coords);
  RandomPerturbation rp;
  rp.rotation = true;
  ::testing::internal::CaptureStdout();
  rp.apply(csg, false);
  fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "applying a random rotation of angles (4.07246 1.48014 0.00728663) \n");
  // R = Rx(a3) Ry(a2) Rz(a1): applied to p, first about z, then y, then x.
  const double pi = 3.141592653589793;
  double a1 = double(38.0f / 32767.0f) * pi * 2, a2 = double(7719.0f / 32767.0f) * pi * 2,
         a3 = double(21238.0f / 32767.0f) * pi * 2;
  ASSERT_EQ(rp.translations.size(), 1u);
  EXPECT_EQ(rp.translations[0], Vec3(0, 0, 0));  // amplitude 0: draws taken, no motion
  for (size_t k = 0; k < before.size(); k++) {
    Vec3 p = before[k];
    p = Vec3(p.x * std::cos(a1) - p.y * std::sin(a1), p.x * std::sin(a1) + p.y * std::cos(a1), p.z);
    p = Vec3(p.x * std::cos(a2) + p.z * std::sin(a2), p.y, -p.x * std::sin(a2) + p.z * std::cos(a2));
    p = Vec3(p.x, p.y * std::cos(a3) - p.z * std::sin(a3), p.y * std::sin(a3) + p.z * std::cos(a3));
    EXPECT_LT(dist(csg.vertices[k].coords, p), 1e-14) << k;
  }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double rrt = 0;
      for (int k = 0; k < 3; k++) rrt += rp.R[3 * i + k] * rp.Rinv[3 * k + j];
      EXPECT_NEAR(rrt, i == j ? 1 : 0, 1e-15);
      EXPECT_EQ(rp.Rinv[3 * i + j], rp.R[3 * j + i]);
    }
}

TEST(RandomPerturbation, TranslationsPerMeshFromTheSeededDraws) {
  CSGParameters params;
  CSG csg(params);
  addBox(csg, {0, 0, 0}, {1, 1, 1});
  addBox(csg, {5, 5, 5}, {6, 6, 6});
  std::vector<Vec3> before;
  for (const Vertex& v : csg.vertices) before.push_back(v.coords);
  RandomPerturbation rp;
  rp.translation = 0.01;
  rp.seed = 3;
  rp.apply(csg, false);
  RandomGenerator g;
  g.srand(3);
  for (int m = 0; m < 2; m++) {
    double u1 = g.draw(), u2 = g.draw(), u3 = g.draw();
    Vec3 t((u3 - 0.5) * 0.01, (u2 - 0.5) * 0.01, (u1 - 0.5) * 0.01);
    EXPECT_EQ(rp.translations[size_t(m)], t) << m;
    for (int k = 8 * m; k < 8 * m + 8; k++) EXPECT_EQ(csg.vertices[size_t(k)].coords, before[size_t(k)] + t);
    for (int c = 0; c < 3; c++) EXPECT_LE(std::fabs(t[c]), 0.005);
  }
  EXPECT_NE(rp.translations[0], rp.translations[1]);
  // Same seed, same positions, bit for bit.
  CSG again(params);
  addBox(again, {0, 0, 0}, {1, 1, 1});
  addBox(again, {5, 5, 5}, {6, 6, 6});
  RandomPerturbation rp2 = RandomPerturbation();
  rp2.translation = 0.01;
  rp2.seed = 3;
  rp2.apply(again, false);
  for (size_t k = 0; k < before.size(); k++) EXPECT_EQ(again.vertices[k].coords, csg.vertices[k].coords);
}

// A file holding two meshes has one meshVertexEnd entry; each vertex still
// moves with the mesh of its facets, and the revert takes the same motion back.
TEST(RandomPerturbation, CombinedFileMovesEachMeshByItsOwnTranslation) {
  CSGParameters params;
  CSG csg(params);
  addBox(csg, {0, 0, 0}, {1, 1, 1});
  addBox(csg, {5, 5, 5}, {6, 6, 6}, false);
  ASSERT_EQ(csg.meshVertexEnd.size(), 1u);
  std::vector<Vec3> before;
  for (const Vertex& v : csg.vertices) before.push_back(v.coords);
  RandomPerturbation rp;
  rp.translation = 0.01;
  rp.rotation = true;
  rp.apply(csg, false);
  for (size_t k = 0; k < before.size(); k++) {
    Vec3 rotated(rp.R[0] * before[k].x + rp.R[1] * before[k].y + rp.R[2] * before[k].z,
                 rp.R[3] * before[k].x + rp.R[4] * before[k].y + rp.R[5] * before[k].z,
                 rp.R[6] * before[k].x + rp.R[7] * before[k].y + rp.R[8] * before[k].z);
    EXPECT_EQ(csg.vertices[k].coords, rotated + rp.translations[k / 8]) << k;
  }
  csg.nInputVertices = int(csg.vertices.size());
  rp.revert(csg, 3);
  for (size_t k = 0; k < before.size(); k++) EXPECT_LT(dist(csg.vertices[k].coords, before[k]), 1e-14) << k;
}

// Double and triple vertices are recomputed from the input planes: they land
// on the input edge / the three input planes whatever the perturbation, and
// whatever the order in which the double vertex lists its facets.
TEST(RandomPerturbation, RevertRecomputesDoubleAndTripleVertices) {
  for (int order = 0; order < 3; order++) {
    for (bool rotation : {false, true}) {
      ThreeBoxes s;
      std::array<int, 3> orders[3] = {{s.fE1, s.fX, s.fE2}, {s.fX, s.fE2, s.fE1}, {s.fE1, s.fE2, s.fX}};
      RandomPerturbation rp;
      rp.rotation = rotation;
      rp.translation = 0.05;
      rp.seed = 11 + order;
      auto [dv, tv] = s.perturbAndAddVertices(rp, orders[order]);
      // Perturbed positions are away from the input ones.
      EXPECT_GT(dist(s.csg.vertices[size_t(dv)].coords, Vec3(2, 2, 0.7)), 1e-4);
      rp.revert(s.csg, 3);
      std::string where = "order " + std::to_string(order) + " rotation " + std::to_string(rotation);
      for (size_t k = 0; k < s.input.size(); k++)
        EXPECT_LT(dist(s.csg.vertices[k].coords, s.input[k]), 1e-14) << where;
      EXPECT_LT(dist(s.csg.vertices[size_t(dv)].coords, Vec3(2, 2, 0.7)), 1e-14) << where;
      EXPECT_LT(dist(s.csg.vertices[size_t(tv)].coords, Vec3(1.5, 2, 0.7)), 1e-14) << where;
      EXPECT_TRUE(s.csg.errors.empty()) << where;
    }
  }
}

TEST(RandomPerturbation, RevertFlagsSelectWhatIsTakenBack) {
  // Rotation only: every vertex, primary or not, is just rotated back, and
  // the translations stay.
  {
    ThreeBoxes s;
    RandomPerturbation rp;
    rp.rotation = true;
    rp.translation = 0.05;
    auto [dv, tv] = s.perturbAndAddVertices(rp, {s.fE1, s.fX, s.fE2});
    Vec3 perturbedDouble = s.csg.vertices[size_t(dv)].coords;
    rp.revert(s.csg, 1);
    for (size_t k = 0; k < s.input.size(); k++)
      EXPECT_LT(dist(s.csg.vertices[k].coords, s.input[k] +
                                                   Vec3(rp.Rinv[0] * rp.translations[k / 8].x +
                                                            rp.Rinv[1] * rp.translations[k / 8].y +
                                                            rp.Rinv[2] * rp.translations[k / 8].z,
                                                        rp.Rinv[3] * rp.translations[k / 8].x +
                                                            rp.Rinv[4] * rp.translations[k / 8].y +
                                                            rp.Rinv[5] * rp.translations[k / 8].z,
                                                        rp.Rinv[6] * rp.translations[k / 8].x +
                                                            rp.Rinv[7] * rp.translations[k / 8].y +
                                                            rp.Rinv[8] * rp.translations[k / 8].z)),
                1e-14);
    const Vec3& p = perturbedDouble;
    Vec3 back(rp.Rinv[0] * p.x + rp.Rinv[1] * p.y + rp.Rinv[2] * p.z,
              rp.Rinv[3] * p.x + rp.Rinv[4] * p.y + rp.Rinv[5] * p.z,
              rp.Rinv[6] * p.x + rp.Rinv[7] * p.y + rp.Rinv[8] * p.z);
    EXPECT_EQ(s.csg.vertices[size_t(dv)].coords, back);
  }
  // Translations only, after a translation-only perturbation: the double
  // vertex lies on its input edge, at the input crossing.
  {
    ThreeBoxes s;
    RandomPerturbation rp;
    rp.translation = 0.05;
    auto [dv, tv] = s.perturbAndAddVertices(rp, {s.fE1, s.fX, s.fE2});
    rp.revert(s.csg, 2);
    EXPECT_LT(dist(s.csg.vertices[size_t(dv)].coords, Vec3(2, 2, 0.7)), 1e-14);
    EXPECT_LT(dist(s.csg.vertices[size_t(tv)].coords, Vec3(1.5, 2, 0.7)), 1e-14);
  }
  // Flags 0 change nothing.
  {
    ThreeBoxes s;
    RandomPerturbation rp;
    rp.rotation = true;
    rp.translation = 0.05;
    s.perturbAndAddVertices(rp, {s.fE1, s.fX, s.fE2});
    std::vector<Vec3> perturbed;
    for (const Vertex& v : s.csg.vertices) perturbed.push_back(v.coords);
    rp.revert(s.csg, 0);
    for (size_t k = 0; k < perturbed.size(); k++) EXPECT_EQ(s.csg.vertices[k].coords, perturbed[k]);
  }
}

TEST(RandomPerturbation, DegenerateRevertsRegisterTheirErrors) {
  ThreeBoxes s;
  RandomPerturbation rp;
  rp.rotation = true;
  rp.translation = 0.05;
  s.perturbAndAddVertices(rp, {s.fE1, s.fX, s.fE2});
  // A triple vertex on three planes two of which are parallel (-x and +x
  // of different meshes), and a double vertex whose "edge" facets (-x, +x of
  // mesh 0) are not neighbours.
  int tv = appendVertex(s.csg, Vec3(), {kMinX, 6 + kMaxX, 12 + kMaxZ}, vertexMeshPos(3, {0, 1, 2}));
  int dv = appendVertex(s.csg, Vec3(1, 1, 1), {kMinX, s.fX, kMaxX}, vertexMeshPos(3, {0, 1}));
  Vec3 perturbed = s.csg.vertices[size_t(dv)].coords;
  // The edge (2,2,0)-(2,2,2) of mesh 0 meets the plane z = 4 of mesh 2 only
  // beyond its end: the vertex stays at the end.
  int beyond = appendVertex(s.csg, Vec3(2, 2, 2), {s.fE1, 12 + kMaxZ, s.fE2}, vertexMeshPos(3, {0, 2}));
  rp.revert(s.csg, 3);
  EXPECT_LT(dist(s.csg.vertices[size_t(beyond)].coords, Vec3(2, 2, 2)), 1e-14);
  EXPECT_EQ(s.csg.errors.count("RandomPerturbation::revertTrAndRrDouble: crossing outside of the edge"), 1);
  EXPECT_EQ(s.csg.errors.count("RandomPerturbation::revertTrTriple: close to singular set of planes"), 1);
  EXPECT_EQ(s.csg.errors.count("RandomPerturbation::revert: could not find opposite facet"), 1);
  const Vec3& p = perturbed;
  EXPECT_EQ(s.csg.vertices[size_t(dv)].coords,
            Vec3(rp.Rinv[0] * p.x + rp.Rinv[1] * p.y + rp.Rinv[2] * p.z,
                 rp.Rinv[3] * p.x + rp.Rinv[4] * p.y + rp.Rinv[5] * p.z,
                 rp.Rinv[6] * p.x + rp.Rinv[7] * p.y + rp.Rinv[8] * p.z));
  (void)tv;
}

// Merge and compaction on hand-made loops. Vertices: 0..3 the unit square's
// corners (primary), 4 a primary copy of 3 moved by 5e-9, 5 = (1, 0.5, 0) on
// the edge 1-2, 6..8 a triangle smaller than the merge distance.
TEST(RandomPerturbation, MergeRemovesCoincidentAndCollinearLoopVertices) {
  CSGParameters params;
  params.verbosity = 5;
  CSG csg(params);
  for (Vec3 p : {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(1, 1, 0), Vec3(0, 1, 0), Vec3(0, 1, 5e-9),
                 Vec3(1, 0.5, 0), Vec3(0.5, 0.5, 0), Vec3(0.5, 0.5 + 3e-9, 0), Vec3(0.5 + 3e-9, 0.5, 0)}) {
    Vertex v;
    v.coords = p;
    csg.vertices.push_back(v);
  }
  csg.nInputVertices = 5;
  csg.nmesh = 1;
  csg.facets.resize(3);
  auto setLoops = [](Facet& f, std::vector<std::vector<int>> loops, int nSame) {
    for (const auto& l : loops) {
      for (int v : l) f.editResult().outputVertexNos.push_back(v);
      f.editResult().loops.push_back(int32_t(f.editResult().outputVertexNos.size()));
    }
    f.editResult().n_same = nSame;
  };
  setLoops(csg.facets[0], {{0, 1, 5, 2, 4, 3}, {6, 7, 8}}, 2);
  setLoops(csg.facets[1], {{4, 3, 0, 1}}, 1);  // primary only: not examined, renumbered
  setLoops(csg.facets[2], {{2, 1, 0}, {0, 5, 1}}, 1);
  RandomPerturbation rp;
  ::testing::internal::CaptureStdout();
  rp.revert(csg, 4);
  fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();

  auto loopsOf = [](const Facet& f) {
    std::vector<std::vector<int>> r;
    size_t start = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      r.emplace_back();
      for (size_t i = start; i < size_t(f.result().loops[l]); i++)
        r.back().push_back(f.result().outputVertexNos[i]);
      start = size_t(f.result().loops[l]);
    }
    return r;
  };
  using Loops = std::vector<std::vector<int>>;
  EXPECT_EQ(loopsOf(csg.facets[0]), (Loops{{0, 1, 2, 3}}));
  EXPECT_EQ(csg.facets[0].result().n_same, 1);  // the reduced triangle was one of the leading loops
  EXPECT_EQ(loopsOf(csg.facets[1]), (Loops{{3, 0, 1}}));  // the repeat left by the merge dropped
  // Facet 2: 5 lies on line 0-1? No: (1,0.5) is off y = 0; 5 is aligned with
  // nothing there, so both loops stay.
  EXPECT_EQ(loopsOf(csg.facets[2]), (Loops{{2, 1, 0}, {0, 5, 1}}));
  EXPECT_EQ(csg.facets[2].result().n_same, 1);
  const char* expectedLines[] = {
      "      Examining facet F0: 2 loops (2 pos), 9 vertices[ 0 1 5 2 4 3 ] [ 6 7 8 ] \n",
      "        loop 0: removing vertex 4 (same as 3)\n",
      "        loop 0: removing vertex 5 (aligned with 1 2)\n",
      "        loop 1: removing vertex 8 (same as 6)\n",
      "        compact -> 1 loops (1 pos), 4 vertices[ 0 1 2 3 ] \n",
      "      Examining facet F2: 2 loops (1 pos), 6 vertices[ 2 1 0 ] [ 0 5 1 ] \n",
      "      merging vertices\n",
      "        4 -> 3\n",
      "        8 -> 6\n",
      "    Merging 2 vertices\n",
  };
  size_t at = 0;
  for (const char* line : expectedLines) {
    size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(out.find("Examining facet F1"), std::string::npos) << out;
}

// Chains of coincident vertices end at the smallest number, even when a
// vertex was already linked to another one before.
TEST(RandomPerturbation, MergeChainsEndAtTheSmallestVertex) {
  CSGParameters params;
  CSG csg(params);
  // 0: primary far away; 1..4 non-primary, all within 1e-9 of (1,1,1).
  for (Vec3 p : {Vec3(5, 0, 0), Vec3(1, 1, 1), Vec3(1 + 1e-9, 1, 1), Vec3(1, 1 + 1e-9, 1),
                 Vec3(1, 1, 1 + 1e-9), Vec3(0, 5, 0), Vec3(0, 0, 5)}) {
    Vertex v;
    v.coords = p;
    csg.vertices.push_back(v);
  }
  csg.nInputVertices = 1;
  csg.nmesh = 1;
  csg.facets.resize(3);
  auto setLoop = [](Facet& f, std::vector<int> l) {
    for (int v : l) f.editResult().outputVertexNos.push_back(v);
    f.editResult().loops.push_back(int32_t(l.size()));
    f.editResult().n_same = 1;
  };
  setLoop(csg.facets[0], {0, 4, 2, 5});  // links 4 and 2
  setLoop(csg.facets[1], {0, 4, 3, 6});  // links 4 and 3
  setLoop(csg.facets[2], {5, 1, 3, 6});  // links 1 and 3
  RandomPerturbation rp;
  rp.revert(csg, 4);
  // All of 1..4 end at 1.
  for (const Facet& f : csg.facets)
    for (size_t i = 0; i < f.result().outputVertexNos.size(); i++)
      EXPECT_TRUE(f.result().outputVertexNos[i] == 0 || f.result().outputVertexNos[i] == 1 ||
                  f.result().outputVertexNos[i] >= 5)
          << f.result().outputVertexNos[i];
}

// Coincident vertices that are never neighbours in one loop (two meshes with
// a common point, each with its own vertex) are merged as well, and a loop
// whose neighbours became one vertex loses the repeat.
TEST(RandomPerturbation, MergeJoinsCoincidentVerticesOfDifferentLoops) {
  CSGParameters params;
  CSG csg(params);
  for (Vec3 p : {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1e-12), Vec3(1, 1e-12, 0),
                 Vec3(0, 1, 0), Vec3(0.5, 0.5, 5)}) {
    Vertex v;
    v.coords = p;
    csg.vertices.push_back(v);
  }
  csg.nInputVertices = 7;
  csg.nmesh = 2;
  csg.facets.resize(3);
  auto setLoop = [](Facet& f, std::vector<int> l, int nSame) {
    for (int v : l) f.editResult().outputVertexNos.push_back(v);
    f.editResult().loops.push_back(int32_t(l.size()));
    f.editResult().n_same = nSame;
  };
  setLoop(csg.facets[0], {0, 1, 2}, 1);
  setLoop(csg.facets[1], {5, 4, 3}, 0);
  setLoop(csg.facets[2], {0, 3, 1, 6}, 1);
  RandomPerturbation rp;
  rp.revert(csg, 4);
  auto entries = [](const Facet& f) {
    std::vector<int> r;
    for (size_t i = 0; i < f.result().outputVertexNos.size(); i++)
      r.push_back(f.result().outputVertexNos[i]);
    return r;
  };
  // Merged, facets 0 and 1 hold the same triangle in opposite orders: the
  // pair bounds nothing and cancels.
  EXPECT_TRUE(entries(csg.facets[0]).empty());
  EXPECT_TRUE(entries(csg.facets[1]).empty());
  EXPECT_EQ(entries(csg.facets[2]), (std::vector<int>{0, 1, 6}));
  EXPECT_EQ(csg.facets[2].result().loops.size(), 1u);
  EXPECT_EQ(csg.facets[2].result().loops[0], 3);
}

// Loops naming the same vertices in reverse cyclic order cancel in pairs,
// whatever their start and their facets; same-order copies, loops that
// differ in one vertex, and a third reversed copy once its partner is taken
// stay. n_same counts the surviving leading loops.
TEST(RandomPerturbation, OppositeLoopsCancelInPairs) {
  using Loops = std::vector<std::vector<int>>;
  struct Case {
    const char* name;
    std::vector<Loops> facets;  // per facet its loops; n_same = 1 each
    std::vector<Loops> expected;
    int pairs;
  };
  for (const Case& c : std::vector<Case>{
           {"reversed, other start", {{{0, 1, 2, 3}}, {{2, 1, 0, 3}}}, {{}, {}}, 1},
           {"same order stays", {{{0, 1, 2}}, {{1, 2, 0}}}, {{{0, 1, 2}}, {{1, 2, 0}}}, 0},
           {"one vertex differs", {{{0, 1, 2, 3}}, {{3, 2, 1, 4}}}, {{{0, 1, 2, 3}}, {{3, 2, 1, 4}}}, 0},
           {"same vertex set, not reversed", {{{0, 1, 2, 3}}, {{0, 2, 1, 3}}}, {{{0, 1, 2, 3}}, {{0, 2, 1, 3}}}, 0},
           {"three copies: one pair", {{{0, 1, 2}}, {{2, 1, 0}}, {{0, 2, 1}}}, {{}, {}, {{0, 2, 1}}}, 1},
           {"inner loop of one facet", {{{0, 1, 2, 3}, {4, 5, 6}}, {{5, 4, 6}}}, {{{0, 1, 2, 3}}, {}}, 1},
           {"leading loop of one facet", {{{4, 5, 6}, {0, 1, 2, 3}}, {{6, 5, 4}}}, {{{0, 1, 2, 3}}, {}}, 1},
       }) {
    SCOPED_TRACE(c.name);
    CSGParameters params;
    CSG csg(params);
    csg.facets.resize(c.facets.size());
    for (size_t f = 0; f < c.facets.size(); f++) {
      for (const auto& l : c.facets[f]) {
        for (int v : l) csg.facets[f].editResult().outputVertexNos.push_back(v);
        csg.facets[f].editResult().loops.push_back(
            int32_t(csg.facets[f].editResult().outputVertexNos.size()));
      }
      csg.facets[f].editResult().n_same = 1;
    }
    EXPECT_EQ(cancelOppositeLoops(csg), c.pairs);
    for (size_t f = 0; f < c.facets.size(); f++) {
      const Facet& F = csg.facets[f];
      Loops got;
      size_t start = 0;
      for (size_t l = 0; l < F.result().loops.size(); l++) {
        got.emplace_back();
        for (size_t i = start; i < size_t(F.result().loops[l]); i++)
          got.back().push_back(F.result().outputVertexNos[i]);
        start = size_t(F.result().loops[l]);
      }
      EXPECT_EQ(got, c.expected[f]) << "facet " << f;
      bool firstKept = !c.expected[f].empty() && c.expected[f][0] == c.facets[f][0];
      EXPECT_EQ(F.result().n_same, firstKept ? 1 : 0) << "facet " << f;
    }
  }
}

// A sliver collapsed by the merge leaves a loop that walks out along its
// border and back: every spike a -> b -> a goes, also across the loop's
// ends, and a loop reduced below three vertices goes with it.
TEST(RandomPerturbation, MergeDropsFoldedSpikes) {
  using Loop = std::vector<int>;
  struct Case {
    Loop loop, expected;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 1, 2, 3, 2, 4}, {0, 1, 2, 4}},
           {{0, 1, 2, 3, 4, 3, 2, 5}, {0, 1, 2, 5}},
           {{0, 1, 2, 1}, {}},                    // spike at the end, then too short
           {{1, 0, 2, 3, 0}, {0, 2, 3}},          // spike whose tip is the first entry
           {{0, 1, 2, 3, 4, 3, 2, 1}, {}},        // folded flat: nothing is left
           {{0, 1, 2, 3}, {0, 1, 2, 3}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.loop));
    CSGParameters params;
    CSG csg(params);
    for (int i = 0; i < 6; i++) {
      Vertex v;
      v.coords = Vec3(std::cos(i), std::sin(i), 0);
      csg.vertices.push_back(v);
    }
    csg.nInputVertices = 6;
    csg.nmesh = 1;
    csg.facets.resize(1);
    for (int v : c.loop) csg.facets[0].editResult().outputVertexNos.push_back(v);
    csg.facets[0].editResult().loops.push_back(int32_t(c.loop.size()));
    csg.facets[0].editResult().n_same = 1;
    RandomPerturbation rp;
    rp.revert(csg, 4);
    Loop got;
    for (size_t i = 0; i < csg.facets[0].result().outputVertexNos.size(); i++)
      got.push_back(csg.facets[0].result().outputVertexNos[i]);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(csg.facets[0].result().loops.size(), c.expected.empty() ? 0u : 1u);
  }
}
