// Half-edge pairs, facet loops and the result writer, on small hand-built
// stores.
//
// The pair tests do not restate the adders' tables: for every truth table of
// the operation that keeps the vertex, they compute, from the local geometry around the vertex,
// which part of the facet's plane belongs to the result with the facet's
// orientation ("same") or the opposite one ("diff"), and check that every
// pair is a corner of that region with the region on its left, and that the
// corners use each boundary half-line once.
//
// The loop tests cut a square facet F by vertical prisms of another mesh;
// the expected loops are the prisms' sections clipped to the square,
// computed here by polygon clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/CSG.h"
#include "core/Failure.h"
#include "core/bitvectors.h"
#include "facets/vertices_to_facets.h"
#include "output/output.h"
#include "solimix/solimix.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

using namespace solx;

namespace {

// ---------------------------------------------------------------------------
// Store helpers

Vec3 unit(const Vec3& v) { return v * (1.0 / length(v)); }

// Appends a vertex with only its coordinates set and returns its index, which is always the new
// last index. Facet and pair tests name vertices by these indices, so nothing may be erased from
// the store after they are taken.
int addVertex(CSG& csg, const Vec3& p) {
  csg.vertices.emplace_back();
  csg.vertices.back().coords = p;
  return int(csg.vertices.size()) - 1;
}

// Appends a facet and returns its index. Vertex numbers and opposite facets are copied in the
// given order, so opposite[i] must name the neighbour across the edge ending at vertexNos[i], as
// the square and prism builders use it.
int addFacet(CSG& csg, int meshno, const Vec3& n, const std::vector<int>& vertexNos = {},
             const std::vector<int>& opposite = {}) {
  csg.facets.emplace_back();
  Facet& f = csg.facets.back();
  f.meshno = meshno;
  f.n = n;
  for (int v : vertexNos) f.vertexNos.push_back(v);
  for (int o : opposite) f.opposite.push_back(o);
  // The plane offset comes from the first listed vertex; a facet built without vertices gets d =
  // 0, so its plane passes through the origin.
  f.d = vertexNos.empty() ? 0 : dot(n, csg.vertices[size_t(vertexNos[0])].coords);
  return int(csg.facets.size()) - 1;
}

// Replaces the vertex's facet list in the given order; the pair tests permute this order to check
// that the result does not depend on it.
void setFacetNos(Vertex& v, const std::vector<int>& facetNos) {
  v.facetNos.clear();
  for (int f : facetNos) v.facetNos.push_back(f);
}

// Operation given by its truth table over the inside pattern (bit m = inside
// mesh m); -1 until every mesh is known.
struct TruthOp : CSGOperation {
  int nmesh;
  uint32_t table;
  TruthOp(int nmesh_, uint32_t table_) : nmesh(nmesh_), table(table_) {}
  // The inside pattern indexes a bit of the table, so a table for nmesh meshes has 2^nmesh bits:
  // 16 tables for two meshes and 256 for three, as the loops below enumerate. Example: nmesh 2,
  // table 0x8, inside 3 gives (0x8 >> 3) & 1 = 1, and inside 1 gives 0.
  int evaluate(const MeshPos& mp) const override {
    uint64_t all = allMeshesMask(nmesh);
    // Any unknown mesh makes the value undecided, which is what the adders see at vertices whose
    // mesh position is only partly set.
    if ((mp.known & all) != all) return -1;
    return int((table >> (mp.inside & all)) & 1);
  }
};

// Renders a pair as "V<vertex> F<in facet><sign> > F<out facet><sign>", '+' for sense true; the
// tie test compares against this exact text.
std::string pairText(const HEPair& p) {
  char s[96];
  std::snprintf(s, sizeof s, "V%d F%d%c > F%d%c", p.vertexNo, p.in.fno, p.in.sense ? '+' : '-',
                p.out.fno, p.out.sense ? '+' : '-');
  return s;
}

// ---------------------------------------------------------------------------
// Corner oracle

// The facet's plane around V (points given as offsets from V).
struct LocalPicture {
  // F's normal; together with its negation it picks the side from which each orientation's region
  // is viewed.
  Vec3 nF;
  int fmesh = 0;
  // Same truth table as the operation under test, read directly by member().
  uint32_t table = 0;
  // Direction of each facet's line through V within F's plane, keyed by facet number; a ray's
  // sense picks this direction or its opposite.
  std::map<int, Vec3> dir;  // reference direction of the line F meets facet g
  // Restricts the plane to where F exists around V; the default whole plane fits a vertex inside
  // F.
  std::function<bool(const Vec3&)> onF = [](const Vec3&) { return true; };
  // Must leave F's own mesh bit clear, since member() sets that bit itself for the side behind F.
  std::function<uint64_t(const Vec3&)> insideOthers;  // inside bits, F's mesh excluded

  // Table o's region: the result lies behind F (o = 0) or in front (o = 1).
  bool member(const Vec3& w, int o) const {
    // Points off F belong to no region, so the sides of a ray that leaves F differ only where F
    // does.
    if (!onF(w)) return false;
    uint64_t in = insideOthers(w);
    // Just behind F the point is inside F's mesh, so that bit is added; just in front it is not.
    // Example: fmesh 0, table 0x8, in = 2 gives behind = bit 3 = 1 and front = bit 2 = 0, so the
    // point is in region 0 ("same").
    int behind = int((table >> (in | (uint64_t(1) << fmesh))) & 1);
    int front = int((table >> in) & 1);
    return o == 0 ? (behind == 1 && front == 0) : (behind == 0 && front == 1);
  }
};

// A half-line from V along facet fno's line, in its reference direction when sense is true; the
// ordering makes it usable in std::set.
struct Ray {
  int fno;
  bool sense;
  bool operator<(const Ray& r) const { return fno != r.fno ? fno < r.fno : sense < r.sense; }
  bool operator==(const Ray& r) const { return fno == r.fno && sense == r.sense; }
};

// For each orientation o, finds from the picture alone the half-lines that bound the region, then
// checks that the o-th table's pairs are corners of that region with the region on their left and
// that they use every bounding half-line exactly once.
void expectCorners(const LocalPicture& pic, const HETable* tables, int vno, const std::string& what) {
  // Probes lie at v ± 0.2·(N×v); as v lies in F's plane this is about 11 degrees either side of
  // the ray, so rays in a picture must lie further apart than that.
  const double side = 0.2;
  for (int o = 0; o < 2; o++) {
    SCOPED_TRACE(what + (o == 0 ? " same" : " diff"));
    // Viewing from -nF for "diff" makes "left" mean the same turn relative to that orientation's
    // own normal.
    Vec3 N = o == 0 ? pic.nF : -pic.nF;
    auto rayDir = [&](const Ray& r) { return r.sense ? pic.dir.at(r.fno) : -pic.dir.at(r.fno); };
    // Half-lines from V that separate the region from the rest.
    std::set<Ray> boundary;
    for (const auto& d : pic.dir)
      for (bool s : {true, false}) {
        Ray r{d.first, s};
        Vec3 v = rayDir(r), l = cross(N, v) * side;
        // A ray is on the boundary exactly when the region lies on one side of it only. Example
        // from the primary corner test with table 0x8 and b = 1: the quadrant x, y > 0 is region
        // 0, so W- (along +y) and S+ (along +x) are boundary rays while W+ and S- have F on
        // neither side.
        if (pic.member(v + l, o) != pic.member(v - l, o)) boundary.insert(r);
      }
    // Two opposite rays of one line mean the boundary runs straight through V, where no corner and
    // so no pair is expected.
    bool straight = boundary.size() == 2 && boundary.begin()->fno == boundary.rbegin()->fno;
    // Each corner consumes one incoming and one outgoing ray, hence half the boundary rays; the
    // example above expects one pair.
    size_t expected = straight ? 0 : boundary.size() / 2;
    const std::vector<HEPair>& pairs = tables[o].pairs;
    ASSERT_EQ(pairs.size(), expected);
    std::set<Ray> used;
    for (const HEPair& p : pairs) {
      EXPECT_EQ(p.vertexNo, vno);
      EXPECT_FALSE(p.used);
      // Freshly added pairs carry no used flag and NaN positions along their lines.
      EXPECT_TRUE(std::isnan(p.in.t) && std::isnan(p.out.t));
      Vec3 travelIn = rayDir({p.in.fno, p.in.sense});
      Vec3 travelOut = rayDir({p.out.fno, p.out.sense});
      Vec3 lin = cross(N, travelIn) * side, lout = cross(N, travelOut) * side;
      // Arriving along travelIn from -travelIn, leaving along travelOut.
      EXPECT_TRUE(pic.member(-travelIn + lin, o)) << pairText(p) << ": left of incoming";
      EXPECT_FALSE(pic.member(-travelIn - lin, o)) << pairText(p) << ": right of incoming";
      EXPECT_TRUE(pic.member(travelOut + lout, o)) << pairText(p) << ": left of outgoing";
      EXPECT_FALSE(pic.member(travelOut - lout, o)) << pairText(p) << ": right of outgoing";
      // As a half-line from V, the incoming side points against the travel direction, so its sense
      // is flipped; a second insert of the same ray means a ray used twice.
      EXPECT_TRUE(used.insert({p.in.fno, !p.in.sense}).second) << pairText(p);
      EXPECT_TRUE(used.insert({p.out.fno, p.out.sense}).second) << pairText(p);
    }
    // Together with the count check this makes the used rays exactly the boundary, or none for a
    // straight boundary.
    EXPECT_EQ(used, straight ? std::set<Ray>() : boundary);
  }
}

// Index 0 holds "same" pairs and index 1 "diff" pairs, matching o in expectCorners.
struct Tables {
  HETable t[2];
  Tables(int verbosity = 0) { t[0].verbosity = t[1].verbosity = verbosity; }
};

// Square facet F = [0,1]^2 at z = 0 of mesh fmesh, with its four neighbours
// W, S, E, N (across the edges ending at points 0..3) in the same mesh.
struct SquareFacet {
  int F, W, S, E, N;
  int v[4];
};

// Corners are listed counter-clockwise seen from +z, so F's normal (0,0,1) agrees with their
// order.
SquareFacet addSquareFacet(CSG& csg, int fmesh, double size = 1) {
  SquareFacet q;
  const Vec3 pts[4] = {{0, 0, 0}, {size, 0, 0}, {size, size, 0}, {0, size, 0}};
  for (int i = 0; i < 4; i++) q.v[i] = addVertex(csg, pts[i]);
  // F and its four neighbours are numbered before they exist so that F's opposite list can name
  // them; the five addFacet calls below must keep this order. The neighbours carry only mesh and
  // normal.
  int base = int(csg.facets.size());
  q.F = base;
  q.W = base + 1;
  q.S = base + 2;
  q.E = base + 3;
  q.N = base + 4;
  addFacet(csg, fmesh, {0, 0, 1}, {q.v[0], q.v[1], q.v[2], q.v[3]}, {q.W, q.S, q.E, q.N});
  addFacet(csg, fmesh, {-1, 0, 0});
  addFacet(csg, fmesh, {0, -1, 0});
  addFacet(csg, fmesh, {1, 0, 0});
  addFacet(csg, fmesh, {0, 1, 0});
  return q;
}

// ---------------------------------------------------------------------------
// Pair tables

TEST(HEPairs, PrimaryCornerOfEveryTruthTable) {
  // F's corner V = point 0; mesh 1 is known (inside or outside) at V.
  for (std::vector<int> ring : {std::vector<int>{0, 1, 2}, std::vector<int>{2, 0, 1}}) {
    // b is mesh 1's state at the corner: 0 outside, 1 inside.
    for (int b = 0; b < 2; b++) {
      for (uint32_t table = 0; table < 16; table++) {
        CSG csg{CSGParameters()};
        csg.nmesh = 2;
        SquareFacet q = addSquareFacet(csg, 0);
        // Marking the four corners as input vertices makes V a primary vertex for the adders.
        csg.nInputVertices = int(csg.vertices.size());
        const int around[3] = {q.F, q.W, q.S};
        Vertex& V = csg.vertices[size_t(q.v[0])];
        setFacetNos(V, {around[ring[0]], around[ring[1]], around[ring[2]]});
        V.meshpos.set(1, b);
        V.state = Vertex::Kept;
        TruthOp op(2, table);
        // Only tables for which the vertex's code says it is kept are checked; the others are
        // skipped before any pairs are built.
        if (keepFromIn2(op.in2(V.meshpos, 0)) != 1) continue;
        Tables t;
        addHEPairs(csg, csg.facets[size_t(q.F)], q.F, V, q.v[0], op, t.t);
        LocalPicture pic;
        pic.nF = {0, 0, 1};
        pic.fmesh = 0;
        pic.table = table;
        // W's line along F's west edge and S's along its south edge; with onF limited to x, y > 0
        // this is F's corner quadrant.
        pic.dir = {{q.W, {0, -1, 0}}, {q.S, {1, 0, 0}}};
        pic.onF = [](const Vec3& w) { return w.x > 0 && w.y > 0; };
        // Mesh 1 is uniform near a primary vertex, so the same bit holds at every probe.
        pic.insideOthers = [b](const Vec3&) { return uint64_t(b) << 1; };
        expectCorners(pic, t.t, q.v[0], "table " + std::to_string(table) + " b " + std::to_string(b));
        EXPECT_TRUE(csg.errors.empty());
      }
    }
  }
}

// Mesh 1 is a vertical prism whose edge pierces F (z = 0) at the origin;
// `reflex` makes that edge concave.
struct PiercedFacet {
  int F, Sa, Sb, v;
};

// Builds a vertical two-sided prism of mesh 1 from z = -1 to 1 whose vertical edge through `here`
// crosses F's plane at the origin; p.v is a new vertex there, listed with F and the two sides in
// the given order.
PiercedFacet addPiercedFacet(CSG& csg, bool reflex, const std::vector<int>& order) {
  PiercedFacet p;
  p.F = addFacet(csg, 0, {0, 0, 1});
  // With the convex `next` the section turns left at `here`; the reflex one makes it turn right.
  const Vec3 prev(-1, -0.3, 0), here(0, 0, 0), next = reflex ? Vec3(0.4, -1, 0) : Vec3(-0.2, 1, 0);
  const Vec3 up(0, 0, 1);
  int bp = addVertex(csg, prev - up), bh = addVertex(csg, here - up), bn = addVertex(csg, next - up);
  int tp = addVertex(csg, prev + up), th = addVertex(csg, here + up), tn = addVertex(csg, next + up);
  // Takes the right-hand normal of the edge a to b in the xy plane, pointing out of the prism for
  // the section order prev, here, next.
  auto outward = [](const Vec3& a, const Vec3& b) { return unit(Vec3(b.y - a.y, a.x - b.x, 0)); };
  // Numbers predicted before adding, so the opposite lists can name facets added afterwards; the
  // four addFacet calls must keep this order.
  int Sa = int(csg.facets.size()), Sb = Sa + 1, bottom = Sa + 2, top = Sa + 3;
  // Across the vertical edge bh-th the sides name each other (Sa's entry 2, Sb's entry 0); their
  // free vertical edges get -1, and the broken-neighbourhood test later clears the shared link.
  addFacet(csg, 1, outward(prev, here), {bp, bh, th, tp}, {-1, bottom, Sb, top});
  addFacet(csg, 1, outward(here, next), {bh, bn, tn, th}, {Sa, bottom, -1, top});
  addFacet(csg, 1, {0, 0, -1});
  addFacet(csg, 1, {0, 0, 1});
  // Set before adding p.v, so the prism corners count as input vertices and p.v does not.
  csg.nInputVertices = int(csg.vertices.size());
  p.Sa = Sa;
  p.Sb = Sb;
  p.v = addVertex(csg, here);
  const int around[3] = {p.F, Sa, Sb};
  setFacetNos(csg.vertices[size_t(p.v)], {around[order[0]], around[order[1]], around[order[2]]});
  return p;
}

TEST(HEPairs, FacetPiercedByAnEdgeOfEveryTruthTable) {
  for (bool reflex : {false, true}) {
    for (std::vector<int> order : {std::vector<int>{0, 1, 2}, std::vector<int>{0, 2, 1},
                                   std::vector<int>{2, 1, 0}}) {
      for (uint32_t table = 0; table < 16; table++) {
        CSG csg{CSGParameters()};
        csg.nmesh = 2;
        PiercedFacet p = addPiercedFacet(csg, reflex, order);
        TruthOp op(2, table);
        // An empty MeshPos leaves both meshes to be decided by the vertex's two-mesh code; tables
        // whose code does not keep the vertex are skipped.
        if (keepFromIn4(op.in4(MeshPos(), 0, 1)) != 1) continue;
        Tables t;
        addHEPairs(csg, csg.facets[size_t(p.F)], p.F, csg.vertices[size_t(p.v)], p.v, op, t.t);
        LocalPicture pic;
        pic.nF = {0, 0, 1};
        pic.table = table;
        Vec3 na = csg.facets[size_t(p.Sa)].n, nb = csg.facets[size_t(p.Sb)].n;
        // The cross product of a side's normal and F's normal lies in both planes, so it runs
        // along the line where that side cuts F.
        pic.dir = {{p.Sa, cross(na, pic.nF)}, {p.Sb, cross(nb, pic.nF)}};
        pic.insideOthers = [=](const Vec3& w) {
          bool behindA = dot(na, w) < 0, behindB = dot(nb, w) < 0;
          // Near a convex edge the prism's inside is behind both sides; near a reflex edge it is
          // behind either one.
          return uint64_t(reflex ? (behindA || behindB) : (behindA && behindB)) << 1;
        };
        expectCorners(pic, t.t, p.v,
                      "table " + std::to_string(table) + (reflex ? " reflex" : " convex"));
        EXPECT_TRUE(csg.errors.empty());
      }
    }
  }
}

// V lies on F's south edge at (0.5,0,0), where a plane H of mesh 1 crosses that edge; the four
// normals tilt H so its line crosses the edge at different angles and from either side.
TEST(HEPairs, EdgeOfFacetThroughAnotherMeshOfEveryTruthTable) {
  const Vec3 normals[] = {unit({1, 0.4, 0.3}), unit({-1, 0.4, -0.2}), unit({0.5, -1, 0.2}),
                          unit({-0.6, -1, 0})};
  for (const Vec3& nH : normals) {
    for (std::vector<int> order : {std::vector<int>{0, 1, 2}, std::vector<int>{2, 0, 1},
                                   std::vector<int>{1, 2, 0}}) {
      for (uint32_t table = 0; table < 16; table++) {
        CSG csg{CSGParameters()};
        csg.nmesh = 2;
        SquareFacet q = addSquareFacet(csg, 0);
        int H = addFacet(csg, 1, nH);
        csg.nInputVertices = int(csg.vertices.size());
        int vno = addVertex(csg, {0.5, 0, 0});
        const int around[3] = {q.F, q.S, H};
        setFacetNos(csg.vertices[size_t(vno)], {around[order[0]], around[order[1]], around[order[2]]});
        TruthOp op(2, table);
        if (keepFromIn4(op.in4(MeshPos(), 0, 1)) != 1) continue;
        Tables t;
        addHEPairs(csg, csg.facets[size_t(q.F)], q.F, csg.vertices[size_t(vno)], vno, op, t.t);
        LocalPicture pic;
        pic.nF = {0, 0, 1};
        pic.table = table;
        // F's south edge runs along +x; H's direction is its line within F's plane.
        pic.dir = {{q.S, {1, 0, 0}}, {H, cross(nH, pic.nF)}};
        // F lies north of its south edge, so only offsets with y > 0 are on F.
        pic.onF = [](const Vec3& w) { return w.y > 0; };
        // Mesh 1's inside is the half-space behind H.
        pic.insideOthers = [=](const Vec3& w) { return uint64_t(dot(nH, w) < 0) << 1; };
        expectCorners(pic, t.t, vno, "table " + std::to_string(table));
        EXPECT_TRUE(csg.errors.empty());
      }
    }
  }
}

// Three meshes each give one plane through V; the cases move F between meshes 0, 1 and 2 so the
// bit added for F lands on each index in turn.
TEST(HEPairs, TripleVertexOfEveryTruthTable) {
  struct Case {
    int fmesh, xmesh, ymesh;
    Vec3 nX, nY;
  };
  const Case cases[] = {
      {2, 0, 1, unit({0.2, 1, 0.3}), unit({1, -0.3, -0.4})},
      {0, 2, 1, unit({-0.7, 0.5, 0.1}), unit({0.3, 1, -0.5})},
      {1, 0, 2, unit({1, 0.1, 0}), unit({0.2, -1, 0.6})},
  };
  for (const Case& c : cases) {
    for (std::vector<int> order : {std::vector<int>{0, 1, 2}, std::vector<int>{1, 0, 2},
                                   std::vector<int>{2, 1, 0}}) {
      // Three meshes give eight inside patterns and so 256 tables.
      for (uint32_t table = 0; table < 256; table++) {
        CSG csg{CSGParameters()};
        csg.nmesh = 3;
        int F = addFacet(csg, c.fmesh, {0, 0, 1});
        int X = addFacet(csg, c.xmesh, c.nX);
        int Y = addFacet(csg, c.ymesh, c.nY);
        int vno = addVertex(csg, {0, 0, 0});
        const int around[3] = {F, X, Y};
        setFacetNos(csg.vertices[size_t(vno)], {around[order[0]], around[order[1]], around[order[2]]});
        TruthOp op(3, table);
        if (keepFromIn8(op.in8(MeshPos(), 0, 1, 2)) != 1) continue;
        Tables t;
        addHEPairs(csg, csg.facets[size_t(F)], F, csg.vertices[size_t(vno)], vno, op, t.t);
        LocalPicture pic;
        pic.nF = {0, 0, 1};
        pic.fmesh = c.fmesh;
        pic.table = table;
        pic.dir = {{X, cross(c.nX, pic.nF)}, {Y, cross(c.nY, pic.nF)}};
        // Each of the other two meshes sets its own bit where the offset is behind its plane.
        pic.insideOthers = [&c](const Vec3& w) {
          return (uint64_t(dot(c.nX, w) < 0) << c.xmesh) | (uint64_t(dot(c.nY, w) < 0) << c.ymesh);
        };
        expectCorners(pic, t.t, vno, "table " + std::to_string(table));
      }
    }
  }
}

TEST(HEPairs, TiesKeepTheListedOrder) {
  // Double1 with the pierced-edge lying in F's plane: G1, G2 not exchanged.
  {
    CSG csg{CSGParameters()};
    csg.nmesh = 2;
    int F = addFacet(csg, 0, {0, 0, 1});
    int a = addVertex(csg, {0, 0, 0}), b = addVertex(csg, {1, 0, 0}), c = addVertex(csg, {0, 1, 1});
    int G1 = int(csg.facets.size()), G2 = G1 + 1;
    addFacet(csg, 1, unit({0, -1, 1}), {a, b, c}, {-1, G2, -1});
    addFacet(csg, 1, unit({0, -1, -1}), {b, a, c}, {-1, G1, -1});
    csg.nInputVertices = int(csg.vertices.size());
    int vno = addVertex(csg, {0.5, 0, 0});
    setFacetNos(csg.vertices[size_t(vno)], {F, G1, G2});
    // With vertices a, b, c and vno numbered 0 to 3 and F, G1, G2 numbered 0 to 2, the expected
    // text reads as vno entering along G1 and leaving along G2, the order in which they are
    // listed.
    TruthOp op(2, 0x2);  // inside 0 only: in4 code 0x0010
    Tables t;
    addHEPairs(csg, csg.facets[size_t(F)], F, csg.vertices[size_t(vno)], vno, op, t.t);
    ASSERT_EQ(t.t[0].pairs.size(), 1u);
    EXPECT_EQ(pairText(t.t[0].pairs[0]), "V3 F1+ > F2+");
    EXPECT_TRUE(t.t[1].pairs.empty());
  }
  // Double2 with F's edge parallel to H's plane: sense false.
  {
    CSG csg{CSGParameters()};
    csg.nmesh = 2;
    SquareFacet q = addSquareFacet(csg, 0);
    // H's normal (0,1,1) crossed with (0,0,1) gives (1,0,0), so H cuts F along the line of its
    // south edge and ties with S.
    int H = addFacet(csg, 1, unit({0, 1, 1}));
    csg.nInputVertices = int(csg.vertices.size());
    int vno = addVertex(csg, {0.5, 0, 0});
    setFacetNos(csg.vertices[size_t(vno)], {q.F, q.S, H});
    TruthOp op(2, 0x2);
    Tables t;
    addHEPairs(csg, csg.facets[size_t(q.F)], q.F, csg.vertices[size_t(vno)], vno, op, t.t);
    ASSERT_EQ(t.t[0].pairs.size(), 1u);
    // Corners 0 to 3 and F, W, S, E, N take numbers 0 to 4, so V4 is vno and F5 is H, entering
    // along H and leaving along S.
    EXPECT_EQ(pairText(t.t[0].pairs[0]), "V4 F5+ > F2+");
  }
}

// Each case builds a neighbourhood the adders reject; for every table they must add no pair and
// register the case's error once per call.
TEST(HEPairs, BrokenNeighbourhoodsRegisterErrorsAndAddNothing) {
  struct Case {
    const char* error;
    std::function<void(CSG&, int&, int&)> build;  // sets F and the vertex
  };
  const Case cases[] = {
      {"addHEPairsPrimary: primary vertex from < 3 facets on output mesh",
       [](CSG& csg, int& F, int& vno) {
         SquareFacet q = addSquareFacet(csg, 0);
         F = q.F;
         vno = q.v[0];
         // Only two facets at a primary vertex.
         setFacetNos(csg.vertices[size_t(vno)], {q.F, q.W});
         csg.vertices[size_t(vno)].meshpos.set(1, 1);
       }},
      {"addHEPairsPrimary: duplicate facet in primary vertex",
       [](CSG& csg, int& F, int& vno) {
         SquareFacet q = addSquareFacet(csg, 0);
         F = q.F;
         vno = q.v[0];
         // The same neighbour listed twice.
         setFacetNos(csg.vertices[size_t(vno)], {q.F, q.W, q.W});
         csg.vertices[size_t(vno)].meshpos.set(1, 1);
       }},
      {"addHEPairsDouble2: inconsistent opposite facets",
       [](CSG& csg, int& F, int& vno) {
         SquareFacet q = addSquareFacet(csg, 0);
         // A facet of F's own mesh that is not among F's opposites stands where a neighbour should
         // be.
         int stranger = addFacet(csg, 0, {0, 0, -1});
         int H = addFacet(csg, 1, unit({1, 0.2, 0}));
         F = q.F;
         vno = addVertex(csg, {0.5, 0, 0});
         setFacetNos(csg.vertices[size_t(vno)], {q.F, stranger, H});
       }},
      {"addHEPairsDouble: duplicate facet in double vertex",
       [](CSG& csg, int& F, int& vno) {
         // A facet of mesh 1 that is its own neighbour across an edge.
         F = addFacet(csg, 0, {0, 0, 1});
         int G = addFacet(csg, 1, unit({1, 0.2, 0}));
         vno = addVertex(csg, {0, 0, 0});
         // One facet of mesh 1 listed twice.
         setFacetNos(csg.vertices[size_t(vno)], {F, G, G});
       }},
      {"addHEPairsDouble1: inconsistent opposite facets",
       [](CSG& csg, int& F, int& vno) {
         PiercedFacet p = addPiercedFacet(csg, false, {0, 1, 2});
         // Clears both entries that link the prism's sides across their shared edge, leaving the
         // sides unconnected at the pierced point.
         csg.facets[size_t(p.Sa)].opposite[2] = -1;
         csg.facets[size_t(p.Sb)].opposite[0] = -1;
         F = p.F;
         vno = p.v;
       }},
  };
  for (const Case& c : cases) {
    CSG csg{CSGParameters()};
    csg.nmesh = 2;
    int F = -1, vno = -1;
    c.build(csg, F, vno);
    TruthOp op(2, 0);
    // Three tables over two meshes: 0x2 keeps points inside mesh 0 only, 0x8 those inside both,
    // 0x4 those inside mesh 1 only.
    for (uint32_t table : {0x2u, 0x8u, 0x4u}) {
      op.table = table;
      Tables t;
      addHEPairs(csg, csg.facets[size_t(F)], F, csg.vertices[size_t(vno)], vno, op, t.t);
      EXPECT_TRUE(t.t[0].pairs.empty() && t.t[1].pairs.empty()) << c.error;
    }
    // Three calls register the same text: it counts three times under a single entry.
    EXPECT_EQ(csg.errors.count(c.error), 3) << c.error;
    EXPECT_EQ(csg.errors.entries().size(), 1u) << c.error;
  }
}

// ---------------------------------------------------------------------------
// Loops

// Polygon clipping by the half-plane a.x + b.y <= c (Sutherland-Hodgman).
std::vector<Vec3> clipPolygon(const std::vector<Vec3>& poly, double a, double b, double c) {
  // Keeps each vertex that lies inside or on the line and adds the crossing point of every edge
  // whose ends lie strictly on opposite sides; order is kept, so a counter-clockwise polygon stays
  // counter-clockwise. An empty polygon gives an empty result.
  std::vector<Vec3> out;
  for (size_t i = 0; i < poly.size(); i++) {
    const Vec3& p = poly[i];
    const Vec3& q = poly[(i + 1) % poly.size()];
    double fp = a * p.x + b * p.y - c, fq = a * q.x + b * q.y - c;
    if (fp <= 0) out.push_back(p);
    // fp / (fp - fq) is the fraction of the edge where the line is met; with fp = -1 and fq = 3
    // the crossing is a quarter of the way from p to q.
    if ((fp < 0 && fq > 0) || (fp > 0 && fq < 0)) out.push_back(p + (q - p) * (fp / (fp - fq)));
  }
  return out;
}

std::vector<Vec3> clipToSquare(std::vector<Vec3> poly, double size) {
  // Clips in turn to x >= 0, x <= size, y >= 0 and y <= size.
  poly = clipPolygon(poly, -1, 0, 0);
  poly = clipPolygon(poly, 1, 0, size);
  poly = clipPolygon(poly, 0, -1, 0);
  return clipPolygon(poly, 0, 1, size);
}

// Shoelace formula: positive for counter-clockwise order. Example: rect(0, 0, 1, 1) sums 0 + 1 + 1
// + 0 = 2, giving area 1.
double signedArea(const std::vector<Vec3>& poly) {
  double a = 0;
  for (size_t i = 0; i < poly.size(); i++) {
    const Vec3& p = poly[i];
    const Vec3& q = poly[(i + 1) % poly.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2;
}

bool insidePolygon(const std::vector<Vec3>& poly, const Vec3& p) {  // convex, CCW
  for (size_t i = 0; i < poly.size(); i++) {
    const Vec3& a = poly[i];
    const Vec3& b = poly[(i + 1) % poly.size()];
    // Points on an edge count as outside, so a corner lying exactly on a prism side is not kept.
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) <= 0) return false;
  }
  return true;
}

// Crossing of segments p0p1 and q0q1 strictly inside both.
bool properCrossing(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1, Vec3& at) {
  Vec3 r = p1 - p0, s = q1 - q0;
  double den = r.x * s.y - r.y * s.x;
  // Parallel segments, even overlapping ones, never count as crossing.
  if (den == 0) return false;
  Vec3 w = q0 - p0;
  double t = (w.x * s.y - w.y * s.x) / den, u = (w.x * r.y - w.y * r.x) / den;
  // Excluding t and u of 0 and 1 means touching at an endpoint is not a crossing.
  if (!(t > 0 && t < 1 && u > 0 && u < 1)) return false;
  at = p0 + r * t;
  return true;
}

// Square facet F = [0,size]^2 at z = 0, top face of a slab of mesh `fmesh`,
// crossed by vertical convex prisms (sections CCW) of mesh 1 - fmesh. The
// kept vertices on F are made as the vertex search would: prism edges
// piercing F, F's edges crossing prism sides, F's corners inside a prism
// (or outside all, `cornersOutside`). They are appended in a shuffled order.
struct PrismScene {
  // Holds the whole store; the makers capture this scene, so it must not be copied or moved before
  // the constructor has run them.
  CSG csg{CSGParameters()};
  SquareFacet q;
  double size;
  std::vector<std::vector<Vec3>> prisms;
  // sides[i][k] is the facet of prism i's side from section corner k to corner k + 1.
  std::vector<std::vector<int>> sides;  // facet of section edge k -> k+1

  // Everything built by the square and prisms counts as input; only the kept vertices found
  // afterwards are not input. Corner makers edit existing input vertices, while the others append
  // new vertices in shuffled order, so loop building cannot depend on creation order.
  PrismScene(int fmesh, double size_, const std::vector<std::vector<Vec3>>& prisms_,
             bool cornersOutside, uint32_t seed)
      : size(size_), prisms(prisms_) {
    csg.nmesh = 2;
    q = addSquareFacet(csg, fmesh, size);
    for (const auto& poly : prisms) sides.push_back(addPrism(1 - fmesh, poly));
    csg.nInputVertices = int(csg.vertices.size());
    std::vector<std::function<void()>> makers;
    for (size_t i = 0; i < prisms.size(); i++) addPrismVertices(i, makers);
    addCornerVertices(1 - fmesh, cornersOutside, makers);
    std::mt19937 gen(seed);
    // A Fisher-Yates shuffle driven by the seed, so each seed gives a repeatable order.
    for (size_t i = makers.size(); i > 1; i--) std::swap(makers[i - 1], makers[gen() % i]);
    for (auto& m : makers) m();
  }

  // Section corners go to z = -1 and z = 1, so every side crosses F's plane at z = 0. The
  // right-hand normal of each section edge points outward for a counter-clockwise section.
  std::vector<int> addPrism(int meshno, const std::vector<Vec3>& poly) {
    const Vec3 up(0, 0, 1);
    size_t k = poly.size();
    std::vector<int> bottom, top, facetNos;
    for (const Vec3& p : poly) bottom.push_back(addVertex(csg, p - up));
    for (const Vec3& p : poly) top.push_back(addVertex(csg, p + up));
    // Bottom and top are numbered after the k sides, before any is added, so every side can name
    // them and its two neighbouring sides.
    int first = int(csg.facets.size()), bottomF = first + int(k), topF = bottomF + 1;
    for (size_t i = 0; i < k; i++) {
      size_t j = (i + 1) % k;
      Vec3 d = poly[j] - poly[i];
      int prev = first + int((i + k - 1) % k), next = first + int(j);
      // Neighbours follow the edge-ending convention: the edge ending at bottom[i] is shared with
      // the previous side, the edge ending at top[j] with the next one.
      facetNos.push_back(addFacet(csg, meshno, unit({d.y, -d.x, 0}),
                                  {bottom[i], bottom[j], top[j], top[i]}, {prev, bottomF, next, topF}));
    }
    addFacet(csg, meshno, {0, 0, -1});
    addFacet(csg, meshno, {0, 0, 1});
    return facetNos;
  }

  // Appends a kept vertex; an empty MeshPos leaves all meshes to be decided from its facets.
  void addKept(const Vec3& p, std::vector<int> facetNos, MeshPos mp) {
    int v = addVertex(csg, p);
    setFacetNos(csg.vertices[size_t(v)], facetNos);
    csg.vertices[size_t(v)].meshpos = mp;
    csg.vertices[size_t(v)].state = Vertex::Kept;
  }

  void addPrismVertices(size_t i, std::vector<std::function<void()>>& makers) {
    const auto& poly = prisms[i];
    size_t k = poly.size();
    // Square edge e runs from corner e to corner e + 1, so it borders the neighbour across the
    // edge ending at corner e + 1.
    const int edgeFacet[4] = {q.S, q.E, q.N, q.W};  // square edges from corner j to j+1
    for (size_t j = 0; j < k; j++) {
      const Vec3& p = poly[j];
      int before = sides[i][(j + k - 1) % k], after = sides[i][j];
      // A section corner strictly inside the square is where the prism's vertical edge between its
      // two sides pierces F.
      if (p.x > 0 && p.x < size && p.y > 0 && p.y < size)
        makers.push_back([=] { addKept(p, {before, q.F, after}, MeshPos()); });
      for (int e = 0; e < 4; e++) {
        Vec3 at;
        const Vec3& c0 = csg.vertices[size_t(q.v[e])].coords;
        const Vec3& c1 = csg.vertices[size_t(q.v[(e + 1) % 4])].coords;
        // A section edge properly crossing a square edge gives a vertex on F's boundary, shared by
        // F, that prism side and the square's neighbour.
        if (properCrossing(p, poly[(j + 1) % k], c0, c1, at)) {
          int G = edgeFacet[e];
          makers.push_back([=] { addKept(at, {q.F, after, G}, MeshPos()); });
        }
      }
    }
  }

  void addCornerVertices(int pmesh, bool cornersOutside, std::vector<std::function<void()>>& makers) {
    // The two neighbours meeting at each corner of F, in corner order 0 to 3.
    const int around[4][2] = {{q.W, q.S}, {q.S, q.E}, {q.E, q.N}, {q.N, q.W}};
    for (int j = 0; j < 4; j++) {
      const Vec3& c = csg.vertices[size_t(q.v[j])].coords;
      bool inside = false;
      for (const auto& poly : prisms) inside = inside || insidePolygon(poly, c);
      // Keeps only the corners in the requested class. Example: with cornersOutside false, a
      // corner outside every prism has inside == false and is skipped.
      if (inside == cornersOutside) continue;
      int v = q.v[j];
      int g0 = around[j][0], g1 = around[j][1];
      makers.push_back([=] {
        Vertex& V = csg.vertices[size_t(v)];
        setFacetNos(V, {q.F, g0, g1});
        // Mesh position is known only for the prism mesh.
        V.meshpos.set(pmesh, inside);
        V.state = Vertex::Kept;
      });
    }
  }

  // Loops of F as coordinate lists.
  std::vector<std::vector<Vec3>> loops(size_t first, size_t end) const {
    const Facet& F = csg.facets[size_t(q.F)];
    std::vector<std::vector<Vec3>> out;
    for (size_t l = first; l < end; l++) {
      // loops holds each loop's end offset into outputVertexNos, so loop l spans from the previous
      // end (0 for the first) to its own. Example: loops {3, 7} puts loop 1 at entries 3 to 6.
      size_t p = l == 0 ? 0 : size_t(F.result().loops[l - 1]);
      std::vector<Vec3> loop;
      for (; p < size_t(F.result().loops[l]); p++)
        loop.push_back(csg.vertices[size_t(F.result().outputVertexNos[p])].coords);
      out.push_back(loop);
    }
    return out;
  }
};

// Absolute tolerance; the expected loops and the built vertices come from the same arithmetic on
// the same inputs.
bool near(const Vec3& a, const Vec3& b) { return length(a - b) < 1e-12; }

// Same points in the same cyclic order.
bool sameCycle(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); s++) {
    bool all = true;
    for (size_t i = 0; i < a.size() && all; i++) all = near(a[(s + i) % a.size()], b[i]);
    if (all) return true;
  }
  return false;
}

std::string cycleText(const std::vector<Vec3>& c) {
  std::string s;
  for (const Vec3& p : c) s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
  return s;
}

// Each built loop must match a distinct expected loop, removed once matched; loop order is free
// but orientation is not.
void expectLoops(const std::vector<std::vector<Vec3>>& got, std::vector<std::vector<Vec3>> want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& g : got) {
    auto it = std::find_if(want.begin(), want.end(), [&](const auto& w) { return sameCycle(g, w); });
    EXPECT_TRUE(it != want.end()) << "unexpected loop " << cycleText(g);
    if (it != want.end()) want.erase(it);
  }
}

std::vector<Vec3> rect(double x0, double y0, double x1, double y1) {
  return {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
}

std::vector<Vec3> reversed(std::vector<Vec3> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

const uint32_t kIntersection2 = 0x8;  // inside both
const uint32_t kMesh0Minus1 = 0x2;    // inside 0, outside 1

// Comb: boxes crossing F from its south edge to its north edge, so the
// lines of those two edges carry several segments each, plus interior
// prisms and one box over F's east corners.
const std::vector<std::vector<Vec3>> kComb = {
    rect(0.5, -1, 1.5, 5), rect(2, -1, 2.5, 5), rect(3, 1, 3.5, 3),
    {{1.6, 3.1, 0}, {1.9, 3.3, 0}, {1.7, 3.8, 0}},
};

TEST(FacetLoops, IntersectionGivesTheClippedSectionsSortedOrNot) {
  std::vector<std::vector<Vec3>> prisms = kComb;
  // The box over corner 1 makes F's corner (4,0) a kept input vertex inside a prism.
  prisms.push_back(rect(3.7, -0.5, 5, 0.6));  // covers corner 1 of F
  std::vector<std::vector<Vec3>> want;
  for (const auto& p : prisms) want.push_back(clipToSquare(p, 4));
  for (uint32_t seed = 1; seed <= 6; seed++) {
    // Each scene runs with he_sort_threshold 0 and 1000, so the loops must come out the same
    // whichever side of the threshold the pair count falls.
    for (int threshold : {0, 1000}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " threshold " + std::to_string(threshold));
      PrismScene s(0, 4, prisms, false, seed);
      s.csg.he_sort_threshold = threshold;
      s.csg.makeFacets(TruthOp(2, kIntersection2), s.q.F, s.q.F + 1);
      const Facet& F = s.csg.facets[size_t(s.q.F)];
      // Every loop is of the "same" orientation: the intersection lies behind F where F is inside
      // a prism.
      EXPECT_EQ(F.result().n_same, int(F.result().loops.size()));
      expectLoops(s.loops(0, F.result().loops.size()), want);
      // The first entry is read only for the message when the check fails.
      EXPECT_TRUE(s.csg.errors.empty()) << s.csg.errors.entries()[0].text;
    }
  }
}

TEST(FacetLoops, DifferenceGivesAnOuterLoopAndCounterRunningHoles) {
  const std::vector<std::vector<Vec3>> holes = {kComb[2], kComb[3]};
  for (uint32_t seed = 1; seed <= 4; seed++) {
    for (int threshold : {0, 1000}) {
      // cornersOutside true keeps F's corners, which lie outside every prism, so the strips
      // between the boxes can start at them.
      PrismScene s(0, 4, kComb, true, seed);
      s.csg.he_sort_threshold = threshold;
      s.csg.makeFacets(TruthOp(2, kMesh0Minus1), s.q.F, s.q.F + 1);
      const Facet& F = s.csg.facets[size_t(s.q.F)];
      ASSERT_EQ(F.result().n_same, int(F.result().loops.size()));
      // The two boxes cut F into three strips; the other prisms are holes.
      auto loops = s.loops(0, F.result().loops.size());
      ASSERT_EQ(loops.size(), 5u);
      double area = 0, expected = 16;
      // Signed areas: 16 - 4 - 2 - 1 - 0.095 = 8.905. The strips give 2 + 2 + 6 = 10 and the
      // clockwise holes -1 and -0.095, which sums to the same.
      for (const auto& p : kComb) expected -= signedArea(clipToSquare(p, 4));
      int holesFound = 0;
      for (const auto& l : loops) {
        area += signedArea(l);
        // A hole runs clockwise, so it matches the reversed section.
        for (const auto& h : holes) holesFound += sameCycle(l, reversed(h));
      }
      EXPECT_EQ(holesFound, 2);
      EXPECT_NEAR(area, expected, 1e-12);
      EXPECT_TRUE(s.csg.errors.empty());
    }
  }
}

// Trace: fmesh 1, inside a prism in = 1; behind gives pattern 3, bit 0 of 0x2, and in front
// pattern 1, bit 1, so every piece is of the "diff" orientation and its loop is reversed.
TEST(FacetLoops, ReversedOrientationGoesToTheDiffLoops) {
  // F in mesh 1, prisms in mesh 0, result mesh 0 minus mesh 1: the result
  // lies in front of F where F is inside a prism.
  std::vector<std::vector<Vec3>> want;
  for (const auto& p : kComb) want.push_back(reversed(clipToSquare(p, 4)));
  for (int threshold : {0, 1000}) {
    PrismScene s(1, 4, kComb, false, 7);
    s.csg.he_sort_threshold = threshold;
    s.csg.makeFacets(TruthOp(2, kMesh0Minus1), s.q.F, s.q.F + 1);
    const Facet& F = s.csg.facets[size_t(s.q.F)];
    EXPECT_EQ(F.result().n_same, 0);
    expectLoops(s.loops(0, F.result().loops.size()), want);
  }
}

// Each crossing box gives four kept vertices on F's south and north edges, eight in all; the
// square adds four more, the pentagon five. The threshold is left at its default, so the log lines
// show where that default switches.
TEST(FacetLoops, SortingStartsAboveTwelvePairs) {
  // Two boxes crossing F (8 corners) plus an interior square (4) or pentagon (5).
  const std::vector<Vec3> pentagon = {{3, 1, 0}, {3.5, 1, 0}, {3.6, 2, 0}, {3.25, 3, 0}, {2.9, 2, 0}};
  for (bool thirteen : {false, true}) {
    std::vector<std::vector<Vec3>> prisms = {rect(0.5, -1, 1.5, 5), rect(2, -1, 2.5, 5),
                                             thirteen ? pentagon : rect(3, 1, 3.5, 3)};
    PrismScene s(0, 4, prisms, false, 3);
    s.csg.verbosity = 4;
    testing::internal::CaptureStdout();
    s.csg.makeFacets(TruthOp(2, kIntersection2), s.q.F, s.q.F + 1);
    // Flushes C stdio so buffered log text reaches the capture before it ends.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = thirteen ? "orientation same, 13 vertices (sorting)"
                                : "orientation same, 12 vertices (not sorting)";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    std::vector<std::vector<Vec3>> want;
    for (const auto& p : prisms) want.push_back(clipToSquare(p, 4));
    const Facet& F = s.csg.facets[size_t(s.q.F)];
    expectLoops(s.loops(0, F.result().loops.size()), want);
  }
}

TEST(FacetLoops, UnclosedLoopIsDroppedAndCompleteLoopsKept) {
  // The triangle's corners get lower vertex numbers than the square's, so
  // its loop is complete before the walk fails on the square.
  const std::vector<std::vector<Vec3>> prisms = {{{0.7, 3.1, 0}, {1.2, 3.3, 0}, {1.0, 3.8, 0}},
                                                 rect(3, 1, 3.5, 3)};
  for (int threshold : {0, 1000}) {
    PrismScene s(0, 4, prisms, false, 1);
    // Order the kept vertices: triangle first, then drop one square corner.
    std::vector<int> kept;
    // Only vertices after the input ones are reordered; F's corners, outside every prism here,
    // stay in place.
    for (size_t v = size_t(s.csg.nInputVertices); v < s.csg.vertices.size(); v++) kept.push_back(int(v));
    // Sorted by x, the triangle (x from 0.7 to 1.2) comes before the square (x from 3 to 3.5);
    // either of the two square corners at x = 3.5 ends up last, and that one is no longer kept.
    std::sort(kept.begin(), kept.end(), [&](int a, int b) {
      return s.csg.vertices[size_t(a)].coords.x < s.csg.vertices[size_t(b)].coords.x;
    });
    std::vector<Vertex> reordered;
    for (int v : kept) reordered.push_back(s.csg.vertices[size_t(v)]);
    s.csg.vertices.resize(size_t(s.csg.nInputVertices));
    for (const Vertex& v : reordered) s.csg.vertices.push_back(v);
    s.csg.vertices.back().state = Vertex::NotKept;
    s.csg.he_sort_threshold = threshold;
    s.csg.makeFacets(TruthOp(2, kIntersection2), s.q.F, s.q.F + 1);
    const Facet& F = s.csg.facets[size_t(s.q.F)];
    ASSERT_EQ(F.result().loops.size(), 1u);
    // No vertex of the abandoned loop stays after the last loop's end.
    EXPECT_EQ(F.result().outputVertexNos.size(), size_t(F.result().loops[0]));
    expectLoops(s.loops(0, 1), {prisms[0]});
    EXPECT_GE(s.csg.errors.count("makeFacet: could not find closed loop"), 1);
  }
}

TEST(FacetLoops, OnlyFacetsWithKeptVerticesAreBuiltAndTimed) {
  PrismScene s(0, 4, {rect(1, 1, 2, 2)}, false, 1);
  // A vertex that is not kept does not count.
  int extra = addVertex(s.csg, {3, 3, 0});
  setFacetNos(s.csg.vertices[size_t(extra)], {s.q.F, s.q.E, s.q.N});
  s.csg.vertices[size_t(extra)].state = Vertex::NotKept;
  s.csg.logging = true;
  // No facet range: every facet of the store is processed.
  s.csg.makeFacets(TruthOp(2, kIntersection2));
  // With logging on, one timer is recorded per facet.
  EXPECT_EQ(s.csg.facetTimers.size(), s.csg.facets.size());
  const Facet& F = s.csg.facets[size_t(s.q.F)];
  EXPECT_EQ(F.result().loops.size(), 1u);
  // The neighbours carry no kept vertices, so their results stay empty.
  for (int g : {s.q.W, s.q.S, s.q.E, s.q.N}) {
    EXPECT_TRUE(s.csg.facets[size_t(g)].result().loops.empty());
    EXPECT_TRUE(s.csg.facets[size_t(g)].result().outputVertexNos.empty());
  }
}

// ---------------------------------------------------------------------------
// Facets made only of input points

struct PrimaryCase {
  // Which of F's corners are passed to makeFacetOnlyPrimaries.
  std::vector<int> listed;   // kept points of F (indices into its points)
  std::vector<int> inside;   // state of mesh 1 at each listed point
  bool expectCopied;
  std::vector<int> expectLoop;  // indices into F's points
  // 1 when the copied loop is of the "same" orientation, 0 for "diff".
  int expectSame;
  const char* error;
};

TEST(FacetLoops, FacetOfInputPointsIsCopiedWhenUniform) {
  const PrimaryCase cases[] = {
      {{0, 1, 2, 3}, {1, 1, 1, 1}, true, {0, 1, 2, 3}, 1, nullptr},
      {{0, 1, 2, 3}, {0, 0, 0, 0}, true, {3, 2, 1, 0}, 0, nullptr},
      {{0, 1, 2}, {1, 1, 1}, false, {}, 0,
       "makeFacetOnlyPrimaries: not same nb of primary vertices as in input"},
      {{0, 1, 2, 3}, {1, 0, 1, 1}, false, {}, 0,
       "makeFacetOnlyPrimaries: non uniform mesh position on vertices"},
  };
  // in2 for mesh 0 is 0x01 where mesh 1 is inside, 0x10 where it is outside.
  TruthOp op(2, 0x9);  // inside both or outside both
  for (const PrimaryCase& c : cases) {
    CSG csg{CSGParameters()};
    csg.nmesh = 2;
    SquareFacet q = addSquareFacet(csg, 0);
    csg.nInputVertices = int(csg.vertices.size());
    std::vector<int32_t> list;
    for (size_t i = 0; i < c.listed.size(); i++) {
      Vertex& V = csg.vertices[size_t(q.v[c.listed[i]])];
      V.meshpos.set(1, c.inside[i]);
      list.push_back(q.v[c.listed[i]]);
    }
    // Takes the listed vertex numbers as a pointer and count and reports whether the facet was
    // copied whole.
    bool copied = csg.makeFacetOnlyPrimaries(op, q.F, list.data(), int(list.size()));
    EXPECT_EQ(copied, c.expectCopied);
    const Facet& F = csg.facets[size_t(q.F)];
    if (c.expectCopied) {
      ASSERT_EQ(F.result().outputVertexNos.size(), 4u);
      for (size_t i = 0; i < 4; i++) EXPECT_EQ(F.result().outputVertexNos[i], q.v[c.expectLoop[i]]);
      ASSERT_EQ(F.result().loops.size(), 1u);
      EXPECT_EQ(F.result().loops[0], 4);
      EXPECT_EQ(F.result().n_same, c.expectSame);
      EXPECT_TRUE(csg.errors.empty());
    } else {
      EXPECT_EQ(csg.errors.count(c.error), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Result writer

struct WriterStore {
  CSG csg{CSGParameters()};
  // Input vertices 0..4 (4 unused), then a double (5), an unused triple
  // (6) and a triple (7). Facet 0 (mesh 0): an input triangle and a loop
  // with the double; facet 1 (mesh 6): a loop with the triple; facet 2
  // (mesh 1): an empty loop.
  WriterStore() {
    // Vertex 5 is unknown for meshes 0 and 1, vertex 6 for 0 to 2, and vertex 7 for 0, 1 and 6;
    // the writer's summary counts 5 as a double and 7 as a triple.
    csg.nmesh = 7;
    const Vec3 pts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1234567890123, 2e-7, -3.5e12},
                        {9, 9, 9}, {0.5, 0.5, 0}, {7, 7, 7}, {1.0 / 3, 2.0 / 3, 1e-300}};
    for (const Vec3& p : pts) addVertex(csg, p);
    csg.nInputVertices = 5;
    uint64_t all = allMeshesMask(7);
    csg.vertices[5].meshpos.known = all & ~uint64_t(3);
    csg.vertices[6].meshpos.known = all & ~uint64_t(7);
    csg.vertices[7].meshpos.known = all & ~uint64_t(0x43);
    addFacet(csg, 0, {0, 0, 1});
    addFacet(csg, 6, {0, 0, 1});
    addFacet(csg, 1, {0, 0, 1});
    setLoops(csg.facets[0], {{0, 1, 2}, {1, 5, 3}});
    setLoops(csg.facets[1], {{7, 3, 0, 2}});
    setLoops(csg.facets[2], {{}});
  }
  // Appends each loop's vertices and then its end offset; an empty loop adds an end equal to the
  // previous one.
  static void setLoops(Facet& f, const std::vector<std::vector<int>>& loops) {
    for (const auto& l : loops) {
      for (int v : l) f.editResult().outputVertexNos.push_back(v);
      f.editResult().loops.push_back(int32_t(f.editResult().outputVertexNos.size()));
    }
  }
};

// Formats one value as the expected text of a coordinate, with the same format the writer's output
// is compared against.
std::string printed(const char* fmt, double x) {
  char s[64];
  std::snprintf(s, sizeof s, fmt, x);
  return s;
}

TEST(ResultWriter, DefaultModeRenumbersDenselyAndColoursLoops) {
  solx_test::TempDir dir("facets");
  for (bool withBorder : {false, true}) {
    WriterStore w;
    w.csg.verbosity = 2;
    const float border[3] = {0.5f, 0.25f, 1.0f};
    std::string path = dir.file(withBorder ? "border.off" : "plain.off");
    testing::internal::CaptureStdout();
    writeResultOFF(w.csg, path.c_str(), false, withBorder ? border : nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Counted over the written vertices only, so the unused vertices 4 and 6 are absent.
    EXPECT_EQ(out, "  6 vertices (4 primary, 1 double, 1 triple), 4 facets (2 primary)\n");
    std::string want = "OFF\n6 4 0\n";
    // Only vertices used by some loop are written, in increasing order, so 5 becomes 4 and 7
    // becomes 5.
    for (int v : {0, 1, 2, 3, 5, 7}) {
      const Vec3& c = w.csg.vertices[size_t(v)].coords;
      want += printed("%.10g", c.x) + " " + printed("%.10g", c.y) + " " + printed("%.10g", c.z) + "\n";
    }
    std::string mesh0 = "0.999999 0.5 0.5\n", mesh1 = "0.499999 1 0.5\n";
    // The expected text gives the border colour to the two loops with a non-input vertex, and mesh
    // colours to the all-input triangle and the empty loop.
    std::string bord = withBorder ? "0.499999 0.25 1\n" : mesh0;
    want += "3 0 1 2 " + mesh0;
    want += "3 1 4 3 " + bord;
    want += "4 5 3 0 2 " + (withBorder ? bord : mesh0);  // mesh 6 has mesh 0's colour
    want += "0 " + mesh1;
    EXPECT_EQ(solx_test::readFile(path), want);
  }
}

TEST(ResultWriter, KeepAllVerticesWritesTheWholeTable) {
  solx_test::TempDir dir("facets");
  WriterStore w;
  w.csg.verbosity = 2;
  std::string path = dir.file("all.off");
  testing::internal::CaptureStdout();
  // true keeps the whole table, so loop indices are the store's own, as in "3 1 5 3".
  writeResultOFF(w.csg, path.c_str(), true, nullptr);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  8 vertices (0 primary, 0 double, 0 triple), 4 facets (2 primary)\n");
  std::string text = solx_test::readFile(path);
  EXPECT_EQ(text.substr(0, 10), "OFF\n8 4 0\n");
  EXPECT_NE(text.find("\n3 1 5 3 0.999999 0.5 0.5\n4 7 3 0 2 0.999999 0.5 0.5\n"),
            std::string::npos)
      << text;
}

TEST(ResultWriter, CoordinatesMatchPrintfForManyValues) {
  solx_test::TempDir dir("facets");
  CSG csg{CSGParameters()};
  csg.nmesh = 1;
  std::mt19937_64 gen(12345);
  // Hand-picked values around the ten-digit format's switch points, extremes and subnormals;
  // random finite bit patterns and multiples of 1/1024 up to about 977 in size follow.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-5, 1e-4, 123456789.0, 1234567890.0,
                                12345678901.0, 1e21, 1e-300, 5e-324, 1.7976931348623157e308,
                                0.99999999995, 9.9999999995e-5, 2.5, 1.0 / 3};
  for (int i = 0; i < 3000; i++) {
    uint64_t bits = gen();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) values.push_back(x);
    values.push_back(double(int64_t(gen() % 2000001) - 1000000) / 1024.0);
  }
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(std::nan(""));
  while (values.size() % 3) values.push_back(0.5);
  csg.facets.emplace_back();
  for (size_t i = 0; i < values.size(); i += 3) {
    int v = addVertex(csg, {values[i], values[i + 1], values[i + 2]});
    csg.facets[0].editResult().outputVertexNos.push_back(v);
  }
  csg.facets[0].editResult().loops.push_back(
      int32_t(csg.facets[0].editResult().outputVertexNos.size()));
  // Every vertex counts as input, so the writer has no mesh positions to classify.
  csg.nInputVertices = int(csg.vertices.size());
  std::string path = dir.file("values.off");
  writeResultOFF(csg, path.c_str(), false, nullptr);
  std::string want = "OFF\n" + std::to_string(values.size() / 3) + " 1 0\n";
  for (size_t i = 0; i < values.size(); i += 3)
    want += printed("%.10g", values[i]) + " " + printed("%.10g", values[i + 1]) + " " +
            printed("%.10g", values[i + 2]) + "\n";
  std::string text = solx_test::readFile(path);
  // Only the header and vertex lines are compared; the loop line that follows is not.
  EXPECT_EQ(text.substr(0, want.size()), want);
}

TEST(ResultWriter, UnopenableOutputFailsWithoutLeavingAFile) {
  solx_test::TempDir dir("facets");
  WriterStore w;
  // The parent directory does not exist, so the file cannot be opened.
  std::string path = dir.file("missing-dir/result.off");
  try {
    writeResultOFF(w.csg, path.c_str(), false, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    // The failure message names the path.
    EXPECT_NE(std::string(f.what()).find(path), std::string::npos) << f.what();
  }
  EXPECT_FALSE(solx_test::fileExists(path));
  // A directory in place of the file: nothing partial is left beside it.
  std::string dirPath = dir.file("taken");
  ASSERT_EQ(mkdir(dirPath.c_str(), 0700), 0);
  EXPECT_THROW(writeResultOFF(w.csg, dirPath.c_str(), false, nullptr), Failure);
  std::vector<std::string> names;
  // Only the directory made above may remain, so no temporary or partial file is left in the
  // directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"taken"});
}

}  // namespace

// ---------------------------------------------------------------------------
// End to end: whole computations in process on solids whose result volumes are known
// exactly, or tied to each other by identities that hold for any solids.

namespace e2e {

using solx_test::Mesh;

// Fans each face from its first point into triangles; a convex planar face is covered exactly.
Mesh triangulated(const Mesh& m) {
  Mesh t;
  t.points = m.points;
  for (const auto& f : m.facets)
    for (size_t i = 2; i < f.size(); i++) t.facets.push_back({f[0], f[i - 1], f[i]});
  return t;
}

// Computes the meshes in process with the given operation; the volume of
// the closed result (checked as the default result file holds it, ten
// digits), 0 for an empty one.
double resultVolume(const std::vector<Mesh>& meshes, const std::vector<std::string>& op) {
  // The operation tokens are joined with spaces and parsed as one text.
  std::string text = op[0];
  for (size_t i = 1; i < op.size(); i++) text += " " + op[i];
  const solimix::Result r =
      solimix::compute(solimix::Operation::parse(text), solx_test::toApi(meshes));
  // Each error the computation reports fails the test, with its count.
  for (const solimix::Result::ErrorCount& e : r.errors)
    ADD_FAILURE() << e.count << " times " << e.text;
  // An empty result has volume 0 and is not checked as a solid.
  if (r.facets.empty()) return 0;
  double volume = std::nan("");
  // The result is rounded as written before it is checked closed; the volume stays NaN unless the
  // check sets it.
  const std::string problems = solx_test::closedSolidProblems(
      solx_test::roundedAsWritten(solx_test::toResultMesh(r)), &volume);
  EXPECT_EQ(problems, "");
  return volume;
}

TEST(EndToEnd, TwoOverlappingCubesHaveExactVolumes) {
  // Axis-aligned, then the same pair rotated into general position.
  for (uint32_t seed : {0u, 5u}) {
    Mesh a = solx_test::box({0, 0, 0}, {1, 1, 1});
    Mesh b = solx_test::box({0.5, 0.3, 0.2}, {1.5, 1.3, 1.2});
    if (seed) {
      a = solx_test::rotate(a, seed);
      b = solx_test::rotate(b, seed);
    }
    // The cubes overlap in 0.5 × 0.7 × 0.8 = 0.28, so union is 1.72, xor 1.44 and cube a minus
    // cube b 0.72.
    const double common = 0.5 * 0.7 * 0.8;
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_NEAR(resultVolume({a, b}, {"-inter"}), common, 1e-9);
    EXPECT_NEAR(resultVolume({a, b}, {"-union"}), 2 - common, 1e-9);
    EXPECT_NEAR(resultVolume({a, b}, {"-xor"}), 2 - 2 * common, 1e-9);
    EXPECT_NEAR(resultVolume({a, b}, {"-diff", "1"}), 1 - common, 1e-9);
  }
}

TEST(EndToEnd, BarThroughACubeLeavesHolesInTwoFacets) {
  Mesh cube = solx_test::rotate(solx_test::box({0, 0, 0}, {4, 4, 4}), 11u);
  Mesh bar = solx_test::rotate(solx_test::box({1, 1.2, -1}, {2, 2.5, 5}), 11u);
  // The bar spans z from -1 to 5, so 1 × 1.3 × 4 = 5.2 of it is inside the cube: 58.8 for cube
  // minus bar, 66.6 for the union, 2.6 for bar minus cube.
  const double inside = 1 * 1.3 * 4, barVolume = 1 * 1.3 * 6;
  EXPECT_NEAR(resultVolume({cube, bar}, {"-diff", "1"}), 64 - inside, 1e-8);
  EXPECT_NEAR(resultVolume({cube, bar}, {"-inter"}), inside, 1e-8);
  EXPECT_NEAR(resultVolume({cube, bar}, {"-union"}), 64 + barVolume - inside, 1e-8);
  EXPECT_NEAR(resultVolume({bar, cube}, {"-diff", "1"}), barVolume - inside, 1e-8);
}

// vol(A u B) + vol(A n B) = vol(A) + vol(B), xor = union - intersection,
// difference = A - intersection.
void expectTwoMeshIdentities(const Mesh& a, const Mesh& b) {
  double va = solx_test::signedVolume(a), vb = solx_test::signedVolume(b);
  double inter = resultVolume({a, b}, {"-inter"});
  double uni = resultVolume({a, b}, {"-union"});
  // The tolerance scales with the volumes compared.
  double tol = 1e-8 * (va + vb);
  EXPECT_NEAR(uni + inter, va + vb, tol);
  EXPECT_NEAR(resultVolume({a, b}, {"-xor"}), uni - inter, tol);
  EXPECT_NEAR(resultVolume({a, b}, {"-diff", "1"}), va - inter, tol);
}

TEST(EndToEnd, NonConvexPairsSatisfyVolumeIdentities) {
  Mesh torus = solx_test::rotate(triangulated(solx_test::torus(1, 0.35, 24, 12)), 3u);
  Mesh sphere = solx_test::uvSphere(10, 20, 0.6, {0.93, 0.11, 0.07});
  {
    SCOPED_TRACE("torus and sphere");
    expectTwoMeshIdentities(torus, sphere);
  }
  Mesh outer = solx_test::translate(solx_test::rotate(solx_test::icosphere(2, 1.0), 4u),
                                    {0.0123, 0.0234, 0.0345});
  // The inner sphere lies wholly inside the outer one, so union is the outer volume and
  // intersection the inner.
  Mesh inner = solx_test::rotate(solx_test::icosphere(1, 0.5), 9u);
  {
    SCOPED_TRACE("nested");
    double vo = solx_test::signedVolume(outer), vi = solx_test::signedVolume(inner);
    EXPECT_NEAR(resultVolume({outer, inner}, {"-diff", "1"}), vo - vi, 1e-8);
    EXPECT_NEAR(resultVolume({outer, inner}, {"-inter"}), vi, 1e-8);
    EXPECT_NEAR(resultVolume({outer, inner}, {"-union"}), vo, 1e-8);
  }
  {
    SCOPED_TRACE("disjoint");
    Mesh far = solx_test::translate(inner, {3, 0.2, 0.1});
    double vo = solx_test::signedVolume(outer), vf = solx_test::signedVolume(far);
    // Disjoint meshes give an empty intersection, for which resultVolume returns exactly 0.
    EXPECT_EQ(resultVolume({outer, far}, {"-inter"}), 0);
    EXPECT_NEAR(resultVolume({outer, far}, {"-union"}), vo + vf, 1e-8);
  }
}

// An input vertex a rounding error below a split plane: the cut leaves a
// sliver of its first facet that collapses to two points. The vertex must
// stay owned by some cell, or it is never decided and the facets around it
// cannot close their loops. The icosphere's vertex at x = 0.01 lies 9e-18
// below the root cell's middle 0.5 * 1.01 + 0.5 * -0.99.
TEST(EndToEnd, VertexJustBelowASplitPlaneIsKept) {
  Mesh outer = solx_test::icosphere(2, 1.0, {0.01, 0.02, 0.03});
  Mesh inner = solx_test::rotate(solx_test::icosphere(1, 0.5), 9u);
  EXPECT_NEAR(resultVolume({outer, inner}, {"-union"}), solx_test::signedVolume(outer), 1e-8);
}

TEST(EndToEnd, LayersOfTenBumpySpheresAddUpToTheirVolumes) {
  // Every point inside exactly j meshes lies in the layers "at least k" for
  // k = 1..j, so the layers' volumes add up to the sum of the meshes'.
  std::vector<Mesh> meshes;
  double total = 0;
  solx_test::Random rnd(42);
  for (int i = 0; i < 10; i++) {
    meshes.push_back(solx_test::bumpySphere(2, 0.8, rnd.inBall(0.6), 0.25, 3.0, 0.7 * i));
    total += solx_test::signedVolume(meshes.back());
  }
  double layers = 0;
  // "-csgminn k" keeps points inside at least k meshes.
  for (int k = 1; k <= 10; k++) layers += resultVolume(meshes, {"-csgminn", std::to_string(k)});
  EXPECT_NEAR(layers, total, 1e-8 * total);
  // Being inside at least one mesh is the union.
  EXPECT_NEAR(resultVolume(meshes, {"-union"}), resultVolume(meshes, {"-csgminn", "1"}), 1e-9);
}

}  // namespace e2e
