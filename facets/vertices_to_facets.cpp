// Half-edge pairs at the kept vertices, and the loops they form in each
// input facet.
//
// Key to the notation:
//   - F (fno): the facet being built; V (v, vno): a kept vertex on it.
//   - G, H, X, Y, G1, G2: the other facets at V; n_F is F's unit normal.
//   - A pair (corner) is "in > out": the boundary arrives along the line
//     F meets `in.fno` and leaves along the line F meets `out.fno`; "+" is
//     the line's reference direction (edgeDirection), "-" against it.
//   - Table 0 ("same"): corners of parts of F that keep F's orientation,
//     the part lying to the left seen from n_F. Table 1 ("diff"): the same
//     seen from -n_F.
//   - Codes in2 / in4 / in8: 4-bit digits of the operation's value for each
//     inside/outside assignment of the meshes at V (see core/bitvectors.h).
#include "facets/vertices_to_facets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/check.h"
#include "core/parallel.h"
#include "facets/PolygonTesselator.h"
#include "facets/coincident_vertices.h"
#include "topology/topology.h"
#include "vertices/node_geometry.h"

namespace solx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kTableName[2] = {"same", "diff"};

char senseChar(bool s) { return s ? '+' : '-'; }

template <class List>
size_t positionOf(const List& list, int value) {
  size_t i = 0;
  while (i < list.size() && list[i] != value) i++;
  return i;
}

HEPair makePair(int vno, int fno0, bool s0, int fno1, bool s1) {
  SOLX_CHECK(fno0 != fno1);
  return HEPair{vno, false, HalfEdge{fno0, s0, kNaN}, HalfEdge{fno1, s1, kNaN}};
}

// Edge of facet f from its point i-1 to its point i (cyclically).
Vec3 facetEdge(const CSG& csg, const Facet& f, size_t i) {
  size_t k = f.vertexNos.size();
  size_t prev = i == 0 ? k - 1 : i - 1;
  return csg.vertices[f.vertexNos[i]].coords - csg.vertices[f.vertexNos[prev]].coords;
}

// The two entries of a three-facet list other than F, in list order.
void otherTwoFacets(const Vertex& v, int fno, int& X, int& Y) {
  size_t nf = v.facetNos.size();
  size_t j = positionOf(v.facetNos, fno);
  SOLX_CHECK(j != nf);
  X = v.facetNos[j == 0 ? 1 : 0];
  Y = v.facetNos[j == 2 ? 1 : 2];
}

int codeByte(int code, int q) { return (code >> (8 * q)) & 0xff; }

bool nextToFlatFacet(const CSG& csg, const Vertex& v) {
  for (size_t k = 0; k < v.facetNos.size(); k++)
    if (!hasPlane(csg.facets[size_t(v.facetNos[k])])) return true;
  return false;
}

bool listsFacet(const Vertex& v, int32_t fno) {
  return positionOf(v.facetNos, fno) != v.facetNos.size();
}

// The points of the zero-area facets that both u and w lie on (other than
// F), strictly inside the edge from u to w, by increasing distance from u;
// each point once.
void pointsInsideEdgeAlongFlatFacets(const CSG& csg, int fno, int32_t u, int32_t w,
                                     std::vector<std::pair<double, int32_t>>& inside) {
  inside.clear();
  const Vertex& U = csg.vertices[size_t(u)];
  const Vertex& W = csg.vertices[size_t(w)];
  const Vec3 a = U.coords, e = W.coords - U.coords;
  const double ee = dot(e, e);
  if (!(ee > 0)) return;
  for (size_t k = 0; k < U.facetNos.size(); k++) {
    const int32_t Z = U.facetNos[k];
    if (Z == fno || hasPlane(csg.facets[size_t(Z)]) || !listsFacet(W, Z)) continue;
    const Facet& z = csg.facets[size_t(Z)];
    for (size_t j = 0; j < z.vertexNos.size(); j++) {
      const int32_t p = z.vertexNos[j];
      if (p == u || p == w) continue;
      const Vec3 ap = csg.vertices[size_t(p)].coords - a;
      const double t = dot(ap, e) / ee;
      // Off the line by more than rounding: not a point of this edge.
      const Vec3 off = cross(ap, e);
      if (!(t > 0 && t < 1) || dot(off, off) > 0x1p-80 * dot(ap, ap) * ee) continue;
      inside.push_back({t, p});
    }
  }
  std::sort(inside.begin(), inside.end());
  inside.erase(
      std::unique(inside.begin(), inside.end(),
                  [](const std::pair<double, int32_t>& x, const std::pair<double, int32_t>& y) {
                    return x.second == y.second;
                  }),
      inside.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Half-edge pairs

void addHEPairsFromCode(int code, int mask, int value, int vno, int f0, bool s0, int f1, bool s1,
                        HETable* tables) {
  int c = code & mask;
  if (c == value)
    tables[0].pairs.push_back(makePair(vno, f0, s0, f1, s1));
  else if (c == (mask ^ value))
    tables[1].pairs.push_back(makePair(vno, f1, !s1, f0, !s0));
}

void addHEPairsPrimary(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno,
                       const CSGOperation& op, HETable* tables) {
  size_t nf = v.facetNos.size();
  if (nf < 3) {
    // Beside a zero-area facet the vertex lies inside an edge of the facets
    // that have a plane: no corner, the edge pass puts it back into the
    // loops along that edge.
    if (!nextToFlatFacet(csg, v))
      csg.errors.add("addHEPairsPrimary: primary vertex from < 3 facets on output mesh");
    return;
  }
  size_t j = positionOf(v.facetNos, fno);
  SOLX_CHECK(j != nf);
  int next = v.facetNos[(j + 1) % nf];
  int prev = v.facetNos[(j + nf - 1) % nf];
  if (next == prev) {
    csg.errors.add("addHEPairsPrimary: duplicate facet in primary vertex");
    return;
  }
  int code = op.in2(v.meshpos, F.meshno);
  if (csg.verbosity > 4) csg.trace.print("        addHEPairsPrimary F%d F%d: in2 = %02x\n", next, prev, code);
  addHEPairsFromCode(code, 0x11, 0x01, vno, next, true, prev, true, tables);
}

void addHEPairsDouble(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno,
                      const CSGOperation& op, HETable* tables) {
  int X, Y;
  otherTwoFacets(v, fno, X, Y);
  if (X == Y) {
    // A facet that is its own neighbour across an edge (an input facet
    // listing an edge twice): no corner can be formed here.
    csg.errors.add("addHEPairsDouble: duplicate facet in double vertex");
    return;
  }
  bool e1 = csg.facets[X].meshno == F.meshno;
  bool e2 = csg.facets[Y].meshno == F.meshno;
  if (e1) {
    SOLX_CHECK(!e2);
    addHEPairsDouble2(csg, F, fno, v, vno, X, Y, op, tables);
  } else if (e2) {
    addHEPairsDouble2(csg, F, fno, v, vno, Y, X, op, tables);
  } else {
    addHEPairsDouble1(csg, F, fno, v, vno, X, Y, op, tables);
  }
}

// F pierced at V by the edge shared by G1 and G2 of another mesh.
void addHEPairsDouble1(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno, int G1, int G2,
                       const CSGOperation& op, HETable* tables) {
  (void)fno;
  const Facet& g1 = csg.facets[G1];
  size_t nv = g1.opposite.size();
  size_t i = positionOf(g1.opposite, G2);
  if (i == nv || i >= g1.vertexNos.size()) {
    // Only reachable from a topology already reported broken.
    csg.errors.add("addHEPairsDouble1: inconsistent opposite facets");
    return;
  }
  Vec3 e = facetEdge(csg, g1, i);
  if (dot(e, F.n) > 0) std::swap(G1, G2);
  int code = op.in4(v.meshpos, F.meshno, csg.facets[G1].meshno);
  if (csg.verbosity > 4) csg.trace.print("        addHEPairsDouble1 F%d F%d: in4 = %04x\n", G1, G2, code);
  addHEPairsFromCode(code, 0x1010, 0x0010, vno, G1, true, G2, true, tables);
  addHEPairsFromCode(code, 0x0101, 0x0001, vno, G2, false, G1, false, tables);
}

// An edge of F (shared with G of F's mesh) crosses facet H of another mesh.
void addHEPairsDouble2(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno, int G, int H,
                       const CSGOperation& op, HETable* tables) {
  (void)fno;
  size_t i = positionOf(F.opposite, G);
  if (i == F.opposite.size() || i >= F.vertexNos.size()) {
    csg.errors.add("addHEPairsDouble2: inconsistent opposite facets");
    return;
  }
  Vec3 e = facetEdge(csg, F, i);
  bool sense = dot(e, csg.facets[H].n) < 0;
  int code = op.in4(v.meshpos, F.meshno, csg.facets[H].meshno);
  if (csg.verbosity > 4)
    csg.trace.print("        addHEPairsDouble2 F%d F%d (sense %d): in4 = %04x\n", G, H, int(sense), code);
  if (sense) {
    addHEPairsFromCode(code, 0x1010, 0x0010, vno, G, true, H, true, tables);
    addHEPairsFromCode(code, 0x0101, 0x0001, vno, H, false, G, true, tables);
  } else {
    addHEPairsFromCode(code, 0x1010, 0x0010, vno, H, true, G, true, tables);
    addHEPairsFromCode(code, 0x0101, 0x0001, vno, G, true, H, false, tables);
  }
}

void addHEPairsTriple(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno,
                      const CSGOperation& op, HETable* tables) {
  int X, Y;
  otherTwoFacets(v, fno, X, Y);
  if (dot(cross(csg.facets[X].n, csg.facets[Y].n), F.n) > 0) std::swap(X, Y);
  int code = op.in8(v.meshpos, csg.facets[Y].meshno, csg.facets[X].meshno, F.meshno);
  if (csg.verbosity > 4) csg.trace.print("        addHEPairsTriple F%d F%d: in8 = %08x\n", X, Y, code);
  addHEPairsFromQuadrant(code, 0, 1, 2, vno, Y, false, X, false, tables);
  addHEPairsFromQuadrant(code, 3, 1, 2, vno, Y, true, X, true, tables);
  addHEPairsFromQuadrant(code, 2, 0, 3, vno, X, false, Y, true, tables);
  addHEPairsFromQuadrant(code, 1, 0, 3, vno, X, true, Y, false, tables);
}

// Quadrant q is bounded by the half-lines (d, sd) and (e, se); qa and qb
// are its neighbours across them.
void addHEPairsFromQuadrant(int code, int q, int qa, int qb, int vno, int fno0, bool sd, int fno1,
                            bool se, HETable* tables) {
  SOLX_CHECK(fno0 != fno1);
  int f = codeByte(code, q), fa = codeByte(code, qa), fb = codeByte(code, qb);
  if (f == 0x01) {
    if (fa != 0x01 && fb != 0x01)
      tables[0].pairs.push_back(makePair(vno, fno0, sd, fno1, se));
    else if (fa == 0x01 && fb == 0x01)
      tables[0].pairs.push_back(makePair(vno, fno1, se, fno0, sd));
  } else if (f == 0x10) {
    if (fa != 0x10 && fb != 0x10)
      tables[1].pairs.push_back(makePair(vno, fno1, !se, fno0, !sd));
    else if (fa == 0x10 && fb == 0x10)
      tables[1].pairs.push_back(makePair(vno, fno0, !sd, fno1, !se));
  }
}

void addHEPairs(CSG& csg, const Facet& F, int fno, const Vertex& v, int vno, const CSGOperation& op,
                HETable* tables) {
  int unknown = csg.nmesh - v.meshpos.nKnown();
  if (unknown == 1) {
    addHEPairsPrimary(csg, F, fno, v, vno, op, tables);
  } else if (unknown == 2) {
    SOLX_CHECK(v.facetNos.size() == 3);
    addHEPairsDouble(csg, F, fno, v, vno, op, tables);
  } else if (unknown == 3) {
    SOLX_CHECK(v.facetNos.size() == 3);
    addHEPairsTriple(csg, F, fno, v, vno, op, tables);
  } else {
    SOLX_CHECK(!"weird nb of unknown sides\n");
  }
}

// ---------------------------------------------------------------------------
// Sorting, offsets and successor search

namespace {

bool inKeyLess(const HEPair& a, const HEPair& b) {
  if (a.in.sense != b.in.sense) return !a.in.sense;
  return a.in.fno < b.in.fno;
}

// Orders offsets with NaN after every number, so a line whose direction is
// unknown still sorts consistently.
bool offsetLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Unit direction of the line where F meets G; NaN when edgeDirection fails.
Vec3 unitDirection(CSG& csg, int fno, int G) {
  Vec3 dir = edgeDirection(csg, fno, G);
  double len = length(dir);
  return Vec3(dir.x / len, dir.y / len, dir.z / len);
}

void printHalfEdge(const HalfEdge& h, const Trace& trace) { trace.print("F%d%c (t=%g)", h.fno, senseChar(h.sense), h.t); }

// The third facet of a vertex made by three facets, two of them F and G;
// -1 for any other vertex.
int thirdFacet(const Vertex& v, int F, int G) {
  if (v.facetNos.size() != 3) return -1;
  int third = -1;
  for (size_t k = 0; k < 3; k++) {
    int32_t f = v.facetNos[k];
    if (f != F && f != G) {
      if (third >= 0) return -1;
      third = f;
    }
  }
  return third;
}

// One line's half-edges: where edges of two meshes cross exactly, each
// pierces the other mesh's facet at the same point, and two result vertices
// coincide on the line with a stretch of zero length between them. Their
// offsets tie (or come out in either order after rounding), so the walk
// could not follow that stretch. Vertices whose offsets are that close are
// ordered on the facets' planes by the leaf search's own rule, and the later
// ones move just above the earlier; other offsets stay as computed.
void separateTies(CSG& csg, HETable& table, int fno, int G, const Vec3& dir) {
  using Point = std::pair<int32_t, double>;  // vertex, offset
  const std::vector<HalfEdge*>& hes = table.lineHalfEdges;
  const std::vector<int32_t>& vnos = table.lineVertices;
  size_t n = hes.size();
  std::vector<Point>& pts = table.linePoints;
  pts.clear();
  for (size_t i = 0; i < n; i++) pts.push_back({vnos[i], hes[i]->t});
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  pts.erase(std::unique(pts.begin(), pts.end(),
                        [](const Point& a, const Point& b) { return a.first == b.first; }),
            pts.end());
  // Offsets are rounded on the scale of the facet's coordinates.
  double mag = 0;
  const Facet& facet = csg.facets[size_t(fno)];
  for (size_t k = 0; k < facet.vertexNos.size(); k++) {
    const Vec3& c = csg.vertices[size_t(facet.vertexNos[k])].coords;
    mag = std::max({mag, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
  }
  auto near = [&](const Point& a, const Point& b) {
    return std::fabs(a.second - b.second) <=
           1e-9 * (std::fabs(a.second) + std::fabs(b.second) + mag);
  };
  bool tie = false;
  for (size_t k = 1; k < pts.size() && !tie; k++) tie = near(pts[k - 1], pts[k]);
  if (!tie) return;
  double along = dot(dir, cross(facet.n, csg.facets[size_t(G)].n));
  int sense = along > 0 ? 1 : (along < 0 ? -1 : 0);
  // -1: a comes first along dir, 1 after, 0 when the planes cannot tell.
  // An input vertex on the line (a ring of a sphere a hair above a box face)
  // is placed against a crossing by its side of the crossing's plane.
  auto exact = [&](const Point& a, const Point& b) {
    int ra = thirdFacet(csg.vertices[size_t(a.first)], fno, G);
    int rb = thirdFacet(csg.vertices[size_t(b.first)], fno, G);
    bool inputA = a.first < csg.nInputVertices, inputB = b.first < csg.nInputVertices;
    if (ra >= 0 && rb >= 0) return orderOnLine(csg, fno, G, ra, rb) * sense;
    if (inputA && rb >= 0)
      return orderOfVertexOnLine(csg, fno, G, csg.vertices[size_t(a.first)].coords, rb) * sense;
    if (inputB && ra >= 0)
      return -orderOfVertexOnLine(csg, fno, G, csg.vertices[size_t(b.first)].coords, ra) * sense;
    return 0;
  };
  for (size_t k0 = 0; k0 < pts.size();) {
    size_t k1 = k0 + 1;
    while (k1 < pts.size() && near(pts[k1 - 1], pts[k1])) k1++;
    for (size_t k = k0 + 1; k < k1; k++)
      for (size_t j = k; j > k0 && exact(pts[j], pts[j - 1]) < 0; j--)
        std::swap(pts[j], pts[j - 1]);
    for (size_t k = k0 + 1; k < k1; k++)
      if (!(pts[k].second > pts[k - 1].second))
        pts[k].second = std::nextafter(pts[k - 1].second, std::numeric_limits<double>::infinity());
    k0 = k1;
  }
  for (size_t i = 0; i < n; i++)
    for (const Point& pt : pts)
      if (pt.first == vnos[i]) hes[i]->t = pt.second;
}

void computeOffsetsUnsorted(CSG& csg, HETable& table, int fno) {
  std::vector<HEPair>& pairs = table.pairs;
  size_t n = pairs.size();
  for (size_t i = 0; i < n; i++) {
    if (!std::isnan(pairs[i].in.t)) continue;
    int G = pairs[i].in.fno;
    int count = 0, outs = 0;
    for (size_t j = i; j < n; j++) count += pairs[j].in.fno == G;
    for (size_t j = 0; j < n; j++) outs += pairs[j].out.fno == G;
    // A line with one incoming corner needs no offsets, unless its corners do
    // not pair up (a result cut open by a crop box): then the direction of
    // travel must decide, or a corner would be linked to one behind it.
    if (count <= 1 && outs == count) continue;
    Vec3 dir = unitDirection(csg, fno, G);
    bool trace = table.verbosity > 4;
    if (trace)
      csg.trace.print("    computing offsets for F%d (%d occurrences) dir = (%g %g %g): ", G, count, dir.x,
             dir.y, dir.z);
    std::vector<HalfEdge*>& hes = table.lineHalfEdges;
    std::vector<int32_t>& vnos = table.lineVertices;
    hes.clear();
    vnos.clear();
    for (HEPair& p : pairs) {
      double t = dot(dir, csg.vertices[p.vertexNo].coords);
      if (p.in.fno == G) {
        p.in.t = t;
        hes.push_back(&p.in);
        vnos.push_back(p.vertexNo);
      }
      if (p.out.fno == G) {
        p.out.t = t;
        hes.push_back(&p.out);
        vnos.push_back(p.vertexNo);
      }
    }
    separateTies(csg, table, fno, G, dir);
    if (trace) {
      for (const HEPair& p : pairs) {
        if (p.in.fno == G) csg.trace.print("V%d in t=%g ", p.vertexNo, p.in.t);
        if (p.out.fno == G) csg.trace.print("V%d out t=%g ", p.vertexNo, p.out.t);
      }
      csg.trace.print("\n");
    }
  }
}

// Pair indices ordered by outgoing (sense, fno), in the table's scratch
// array (reused across facets).
const std::vector<int32_t>& outPermutation(HETable& table) {
  const std::vector<HEPair>& pairs = table.pairs;
  std::vector<int32_t>& perm = table.perm;
  perm.resize(pairs.size());
  for (size_t i = 0; i < pairs.size(); i++) perm[i] = int32_t(i);
  std::sort(perm.begin(), perm.end(), [&pairs](int32_t a, int32_t b) {
    const HalfEdge& ha = pairs[a].out;
    const HalfEdge& hb = pairs[b].out;
    if (ha.sense != hb.sense) return !ha.sense;
    if (ha.fno != hb.fno) return ha.fno < hb.fno;
    return a < b;
  });
  return perm;
}

// First position in perm whose outgoing key is not below (s, G), or with
// strictlyAbove, is above it.
size_t lowerBoundOut(const std::vector<HEPair>& pairs, const std::vector<int32_t>& perm, bool s,
                     int G, bool strictlyAbove) {
  size_t lo = 0, hi = perm.size();
  while (lo < hi) {
    size_t m = (lo + hi) / 2;
    const HalfEdge& h = pairs[perm[m]].out;
    bool below = h.sense != s ? !h.sense : (strictlyAbove ? h.fno <= G : h.fno < G);
    if (below) lo = m + 1;
    else hi = m;
  }
  return lo;
}

// Offsets of one line of facet `facet`: incoming half-edges of pairs [i0, i1) and outgoing
// half-edges of perm[j0, j1), all on the line where F meets facet `fno`.
void setLineOffsets(CSG& csg, HETable& table, const Vec3& dir, int facet, int fno, size_t i0,
                    size_t i1, const std::vector<int32_t>& perm, size_t j0, size_t j1) {
  bool trace = table.verbosity > 4;
  std::vector<HalfEdge*>& hes = table.lineHalfEdges;
  std::vector<int32_t>& vnos = table.lineVertices;
  hes.clear();
  vnos.clear();
  for (size_t i = i0; i < i1; i++) {
    HEPair& pi = table.pairs[i];
    SOLX_CHECK(pi.in.fno == fno);
    pi.in.t = dot(dir, csg.vertices[pi.vertexNo].coords);
    hes.push_back(&pi.in);
    vnos.push_back(pi.vertexNo);
  }
  for (size_t j = j0; j < j1; j++) {
    HEPair& pj = table.pairs[perm[j]];
    SOLX_CHECK(pj.out.fno == fno);
    pj.out.t = dot(dir, csg.vertices[pj.vertexNo].coords);
    hes.push_back(&pj.out);
    vnos.push_back(pj.vertexNo);
  }
  separateTies(csg, table, facet, fno, dir);
  if (trace) {
    for (size_t i = i0; i < i1; i++)
      csg.trace.print("V%d in t=%g ", table.pairs[i].vertexNo, table.pairs[i].in.t);
    for (size_t j = j0; j < j1; j++)
      csg.trace.print("V%d out t=%g ", table.pairs[perm[j]].vertexNo, table.pairs[perm[j]].out.t);
    csg.trace.print("\n");
  }
}

// Orders each run of pairs with equal incoming (sense, fno) by offset.
void sortGroupsByOffset(std::vector<HEPair>& pairs) {
  size_t n = pairs.size();
  for (size_t i0 = 0; i0 < n;) {
    size_t i1 = i0 + 1;
    while (i1 < n && pairs[i1].in.sense == pairs[i0].in.sense && pairs[i1].in.fno == pairs[i0].in.fno)
      i1++;
    if (i1 - i0 >= 2)
      std::sort(pairs.begin() + long(i0), pairs.begin() + long(i1),
                [](const HEPair& a, const HEPair& b) { return offsetLess(a.in.t, b.in.t); });
    i0 = i1;
  }
}

void traceSortedTable(const HETable& table) {
  table.trace.print("         sorted HE table (n_sense_neg = %d):\n", table.n_sense_neg);
  for (size_t i = 0; i < table.pairs.size(); i++) {
    const HEPair& p = table.pairs[i];
    table.trace.print("           HE %d: V%d: F%d%c (t=%g) > F%d%c (t=%g)\n", int(i), p.vertexNo, p.in.fno,
           senseChar(p.in.sense), p.in.t, p.out.fno, senseChar(p.out.sense), p.out.t);
  }
}

void tracePermutation(const HETable& table, const std::vector<int32_t>& perm) {
  table.trace.print("         sorted in = [");
  for (const HEPair& p : table.pairs) table.trace.print("F%d ", p.in.fno);
  table.trace.print("]\n         perm = [");
  for (int32_t k : perm) table.trace.print("%d:F%d ", k, table.pairs[k].out.fno);
  table.trace.print("]\n");
}

void computeOffsetsSorted(CSG& csg, HETable& table, int fno) {
  std::vector<HEPair>& pairs = table.pairs;
  size_t n = pairs.size();
  const std::vector<int32_t>& perm = outPermutation(table);
  if (table.verbosity > 4) csg.trace.print("       initializing t's for %zd half-edges\n", n);
  if (table.verbosity > 5) tracePermutation(table, perm);
  table.n_sense_neg = 0;
  for (size_t i0 = 0; i0 < n;) {
    bool s = pairs[i0].in.sense;
    int G = pairs[i0].in.fno;
    size_t i1 = i0 + 1;
    while (i1 < n && pairs[i1].in.sense == s && pairs[i1].in.fno == G) i1++;
    if (!s) table.n_sense_neg += int32_t(i1 - i0);
    size_t j0 = lowerBoundOut(pairs, perm, s, G, false);
    size_t j1 = lowerBoundOut(pairs, perm, s, G, true);
    if (table.verbosity > 5)
      csg.trace.print("           ranges in %d:%d out %d:%d\n", int(i0), int(i1), int(j0), int(j1));
    // As in the unsorted form, a single corner whose line does not pair up
    // still needs offsets.
    if (i1 - i0 >= 2 || j1 - j0 != i1 - i0) {
      Vec3 dir = unitDirection(csg, fno, G);
      if (table.verbosity > 4)
        csg.trace.print("            computing offsets for F%d (HE pairs %d-%d) dir = (%g %g %g): ", G,
               int(i0), int(i1), dir.x, dir.y, dir.z);
      setLineOffsets(csg, table, dir, fno, G, i0, i1, perm, j0, j1);
    }
    i0 = i1;
  }
  // Only now: perm indexes the table as it was before this reordering.
  sortGroupsByOffset(pairs);
  if (table.verbosity > 5) traceSortedTable(table);
}

bool matchesIn(const HEPair& p, int G, bool s) {
  return !p.used && p.in.fno == G && p.in.sense == s;
}

int findNextUnsorted(const HETable& table, const HalfEdge& he0) {
  const std::vector<HEPair>& pairs = table.pairs;
  double x = he0.t;
  int G = he0.fno;
  bool s = he0.sense;
  int found = -1;
  double best = s ? std::numeric_limits<double>::infinity()
                  : -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < pairs.size(); i++) {
    if (!matchesIn(pairs[i], G, s)) continue;
    if (std::isnan(x)) return int(i);
    double v = pairs[i].in.t;
    bool better = s ? (x < v && v < best) : (v < x && v > best);
    if (better) {
      best = v;
      found = int(i);
    }
  }
  return found;
}

void traceBisectPair(const HETable& table, int k) {
  if (k < 0 || size_t(k) >= table.pairs.size()) {
    table.trace.print("out of bounds");
    return;
  }
  const HEPair& p = table.pairs[k];
  table.trace.print("V%d (%s) ", p.vertexNo, p.used ? "used" : "not used");
  printHalfEdge(p.in, table.trace);
  table.trace.print(" > ");
  printHalfEdge(p.out, table.trace);
}

int findNextSorted(const HETable& table, const HalfEdge& he0) {
  const std::vector<HEPair>& pairs = table.pairs;
  double x = he0.t;
  int G = he0.fno;
  bool s = he0.sense;
  int lo = s ? table.n_sense_neg : 0;
  int hi = s ? int(pairs.size()) : table.n_sense_neg;
  if (table.verbosity > 5) {
    table.trace.print("             bissect to find ");
    printHalfEdge(he0, table.trace);
    table.trace.print("\n             bissect to find ");
    printHalfEdge(he0, table.trace);
    table.trace.print(", range %d:%d\n", lo, hi);
  }
  int a = lo, b = hi;
  while (a + 1 < b) {
    int m = (a + b) / 2;
    const HalfEdge& hm = pairs[m].in;
    bool ge = std::isnan(x) || x >= hm.t;
    if (hm.fno < G || (hm.fno == G && ge)) a = m;
    else b = m;
    if (table.verbosity > 6)
      table.trace.print("               imed %d -> %d:%d ge=%d he.fno=%d he.t=%g\n", m, a, b, int(ge), hm.fno,
             hm.t);
  }
  if (table.verbosity > 5) {
    table.trace.print("             bissection result: i0=%d [", a);
    traceBisectPair(table, a);
    table.trace.print("] i1=%d [", b);
    traceBisectPair(table, b);
    table.trace.print("]\n");
  }
  if (a >= hi) return -1;  // empty range
  const HEPair& pa = pairs[a];
  if (std::isnan(x)) return matchesIn(pa, G, s) ? a : -1;
  if (s) {
    if (a == lo && pa.in.fno == G && pa.in.t > x) b = a;
    return b < hi && matchesIn(pairs[b], G, true) ? b : -1;
  }
  if (!matchesIn(pa, G, false)) return -1;
  if (a == lo && pa.in.t > x) return -1;
  return a;
}

}  // namespace

void sortHETable(HETable& table) {
  if (table.verbosity > 4) table.trace.print("       sorting %zd half-edges\n", table.pairs.size());
  std::sort(table.pairs.begin(), table.pairs.end(), inKeyLess);
  if (table.verbosity > 5) {
    table.trace.print("         sorted in = [");
    for (const HEPair& p : table.pairs) table.trace.print("F%d%c (t=%g) ", p.in.fno, senseChar(p.in.sense), p.in.t);
    table.trace.print("]\n");
  }
  table.sorted = true;
}

void computeOffsets(CSG& csg, HETable& table, int fno) {
  if (table.sorted)
    computeOffsetsSorted(csg, table, fno);
  else
    computeOffsetsUnsorted(csg, table, fno);
}

int findNextHEPair(const HETable& table, int g) {
  const HalfEdge& he0 = table.pairs[g].out;
  SOLX_CHECK(he0.fno >= 0);
  return table.sorted ? findNextSorted(table, he0) : findNextUnsorted(table, he0);
}

// ---------------------------------------------------------------------------
// Facets

namespace {

void releaseScratch(FacetScratchTables* scratch) { delete scratch; }

// The two tables of the facet being built, in the scratch of the calling
// thread. Their arrays stay allocated from one facet to the next, so most
// facets allocate nothing.
HETable* freshTables(CSG& csg) {
  Lane* lane = csg.lane();
  FacetScratch& scratch = lane ? *lane->facetScratch : csg.facetScratch;
  if (!scratch.tables) {
    scratch.tables = new FacetScratchTables;
    scratch.release = &releaseScratch;
  }
  HETable* tables = scratch.tables->tables;
  for (int o = 0; o < 2; o++) {
    HETable& t = tables[o];
    t.pairs.clear();
    t.cursor = 0;
    t.sorted = false;
    t.verbosity = csg.verbosity;
    t.n_sense_neg = 0;
    t.trace = csg.trace;
  }
  return tables;
}

void traceFacetVertices(const CSG& csg, int fno, const int32_t* vertexNos, int n) {
  const Facet& F = csg.facets[fno];
  csg.trace.print("  Facet %d (mesh %d):", fno, F.meshno);
  if (csg.verbosity == 3) {
    csg.trace.print(" %d vertices\n", n);
    return;
  }
  csg.trace.print("vertices [");
  for (int i = 0; i < n; i++) {
    const Vertex& v = csg.vertices[vertexNos[i]];
    csg.trace.print("V%d %s (", vertexNos[i], v.meshpos.toString(csg.nmesh).c_str());
    for (size_t k = 0; k < v.facetNos.size(); k++)
      if (v.facetNos[k] != fno) csg.trace.print("F%d ", v.facetNos[k]);
    csg.trace.print(")  ");
  }
  csg.trace.print("]\n");
}

void traceVertexPairs(const HETable* tables, int vno) {
  for (int o = 0; o < 2; o++) {
    tables[0].trace.print("        %s:", kTableName[o]);
    for (const HEPair& p : tables[o].pairs)
      if (p.vertexNo == vno)
        tables[0].trace.print("   F%d%c > F%d%c", p.in.fno, senseChar(p.in.sense), p.out.fno, senseChar(p.out.sense));
    tables[0].trace.print("\n");
  }
}

void buildHEPairs(CSG& csg, const CSGOperation& op, int fno, const int32_t* vertexNos, int n,
                  HETable* tables) {
  if (csg.verbosity > 3) csg.trace.print("    Building half-edge pairs\n");
  const Facet& F = csg.facets[fno];
  for (int i = 0; i < n; i++) {
    int vno = vertexNos[i];
    if (csg.verbosity > 3) csg.trace.print("      Adding HE pairs from V%d\n", vno);
    addHEPairs(csg, F, fno, csg.vertices[vno], vno, op, tables);
    if (csg.verbosity > 3) traceVertexPairs(tables, vno);
  }
}

// Drops the vertices of an unfinished loop.
void cutToLastLoop(Facet& F) {
  FacetLoops& r = F.editResult();
  r.outputVertexNos.resize(r.loops.empty() ? 0 : uint64_t(r.loops.back()));
}

// Walks one loop from pair S; false when a corner has no successor.
bool walkLoop(CSG& csg, Facet& F, HETable& table, int S) {
  std::vector<HEPair>& pairs = table.pairs;
  int g = S;
  for (;;) {
    int next = findNextHEPair(table, g);
    if (next < 0) {
      if (csg.verbosity > 3) csg.trace.print("        WARN could not find next facet\n");
      pairs[S].used = true;
      cutToLastLoop(F);
      csg.errors.add("makeFacet: could not find closed loop");
      return false;
    }
    const HEPair& pn = pairs[next];
    if (csg.verbosity > 4)
      csg.trace.print("          next step %d: V%d F%d%c > F%d%c\n", next, pn.vertexNo, pn.in.fno,
             senseChar(pn.in.sense), pn.out.fno, senseChar(pn.out.sense));
    F.editResult().outputVertexNos.push_back(pn.vertexNo);
    pairs[next].used = true;
    if (next == S) {
      if (csg.verbosity > 4) csg.trace.print("        loop closed\n");
      pairs[g].used = true;
      FacetLoops& r = F.editResult();
      r.loops.push_back(int32_t(r.outputVertexNos.size()));
      return true;
    }
    g = next;
  }
}

void walkLoops(CSG& csg, Facet& F, HETable& table, bool same) {
  std::vector<HEPair>& pairs = table.pairs;
  for (;;) {
    while (size_t(table.cursor) < pairs.size() && pairs[table.cursor].used) table.cursor++;
    if (size_t(table.cursor) == pairs.size()) break;
    int S = table.cursor;
    if (csg.verbosity > 4)
      csg.trace.print("        start from hepair %d: V%d F%d%c\n", S, pairs[S].vertexNo, pairs[S].out.fno,
             senseChar(pairs[S].out.sense));
    if (walkLoop(csg, F, table, S) && same)
      F.editResult().n_same = int32_t(F.result().loops.size());
  }
  if (csg.verbosity > 4) csg.trace.print("      no more he pairs\n");
}

void buildLoops(CSG& csg, int fno, HETable* tables) {
  Facet& F = csg.facets[fno];
  for (int o = 0; o < 2; o++) {
    HETable& table = tables[o];
    bool sort = int(table.pairs.size()) > csg.he_sort_threshold;
    if (csg.verbosity > 3)
      csg.trace.print("    Building output facet for orientation %s, %zd vertices (%s)\n", kTableName[o],
             table.pairs.size(), sort ? "sorting" : "not sorting");
    if (sort) sortHETable(table);
    computeOffsets(csg, table, fno);
    walkLoops(csg, F, table, o == 0);
  }
  if (csg.verbosity > 2)
    csg.trace.print("    Output %d + %zd loops\n", F.result().n_same,
                    F.result().loops.size() - size_t(F.result().n_same));
}

}  // namespace

namespace {

// Facets across a zero-area facet: the mesh closed its T-junction through
// it, so the long edge on one side runs past vertices that the facets on the
// other side end their edges at. Without the zero-area facet, each result
// edge along it (both ends on it) is split at its points lying strictly
// inside the edge, in order along the edge, so that the edges on both sides
// match vertex for vertex. A result edge along such a line gets the same
// points from either side.
void splitEdgesAlongFlatFacets(CSG& csg, int fno) {
  Facet& F = csg.facets[size_t(fno)];
  if (F.result().loops.empty()) return;
  const FacetLoops& r = F.result();
  std::vector<int32_t> out, ends;
  std::vector<std::pair<double, int32_t>> inside;
  bool split = false;
  size_t begin = 0;
  for (size_t l = 0; l < r.loops.size(); l++) {
    const size_t end = size_t(r.loops[l]);
    for (size_t i = begin; i < end; i++) {
      const int32_t u = r.outputVertexNos[i], w = r.outputVertexNos[i + 1 == end ? begin : i + 1];
      out.push_back(u);
      pointsInsideEdgeAlongFlatFacets(csg, fno, u, w, inside);
      for (const auto& p : inside) out.push_back(p.second);
      split = split || !inside.empty();
    }
    ends.push_back(int32_t(out.size()));
    begin = end;
  }
  if (!split) return;
  FacetLoops& e = F.editResult();
  e.outputVertexNos = PackedList<int32_t>(out);
  e.loops = PackedList<int32_t>(ends);
}

}  // namespace

void CSG::makeFacets(const CSGOperation& op, int first, int end) {
  if (end < 0) end = int(facets.size());
  if (first < 0) first = 0;
  if (end < first) end = first;
  mergeVertexTables.start();
  mergeVertexTables.stop();
  if (logging) facetTimers.assign(size_t(end - first), Timer());
  preFacet.start();

  // Two-pass counting sort of the kept vertices over their facets.
  size_t nrange = size_t(end - first);
  std::vector<int32_t> offsets(nrange + 1, 0);
  for (const Vertex& v : vertices) {
    if (v.state != Vertex::Kept) continue;
    for (size_t k = 0; k < v.facetNos.size(); k++) {
      int f = v.facetNos[k];
      if (f >= first && f < end) offsets[size_t(f - first) + 1]++;
    }
  }
  for (size_t i = 0; i < nrange; i++) offsets[i + 1] += offsets[i];
  if (verbosity > 2) trace.print("  makeFacets: total %d vertex references in facets\n", offsets[nrange]);
  std::vector<int32_t> flat(static_cast<size_t>(offsets[nrange]));
  std::vector<int32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t vno = 0; vno < vertices.size(); vno++) {
    const Vertex& v = vertices[vno];
    if (v.state != Vertex::Kept) continue;
    for (size_t k = 0; k < v.facetNos.size(); k++) {
      int f = v.facetNos[k];
      if (f >= first && f < end) flat[size_t(fill[size_t(f - first)]++)] = int32_t(vno);
    }
  }
  preFacet.stop();

  auto buildRange = [&](size_t i0, size_t i1, size_t j) {
    for (size_t i = i0; i < i1; i++) {
      int n = offsets[i + 1] - offsets[i];
      if (n == 0) continue;
      if (!facetTimers.empty()) facetTimers[j].start();
      makeFacet(op, first + int(i), flat.data() + offsets[i], n);
      if (!facetTimers.empty()) facetTimers[j].stop();
      j++;
    }
  };
  // A facet drawing is a file written in the middle of the loop: one thread.
  Workers* w = saveface_file ? nullptr : workers();
  if (!w || nrange < 2) {
    buildRange(0, nrange, 0);
    if (first == 0 && end == int(facets.size())) mergeCoincidentOutputVertices(*this);
    return;
  }
  // Facets are independent: ranges of about equal numbers of vertex
  // references, a few per thread so that a slow range does not hold the
  // others up, each in a lane merged in facet order.
  const size_t nchunks = std::min(nrange, size_t(8 * w->threads()));
  const double perChunk = double(offsets[nrange]) / double(nchunks);
  std::vector<size_t> bounds{0}, timerStart{0};
  size_t used = 0;
  for (size_t i = 0; i < nrange; i++) {
    used += offsets[i + 1] != offsets[i];
    if (double(offsets[i + 1]) >= perChunk * double(bounds.size()) && i + 1 < nrange) {
      bounds.push_back(i + 1);
      timerStart.push_back(used);
    }
  }
  bounds.push_back(nrange);
  std::vector<Lane> lanes(bounds.size() - 1);
  w->run([&] {
    parallelFor(lanes.size(), [&](size_t c) {
      LaneScope scope(*this, lanes[c]);
      buildRange(bounds[c], bounds[c + 1], timerStart[c]);
    });
  });
  for (Lane& l : lanes) mergeLane(l);
  if (first == 0 && end == int(facets.size())) mergeCoincidentOutputVertices(*this);
}

void CSG::makeFacet(const CSGOperation& op, int fno, const int32_t* vertexNos, int n) {
  if (fno == saveface_fno && saveface_file && hooks.saveFacet)
    hooks.saveFacet(*this, saveface_file, fno, vertexNos, n);
  if (verbosity > 2) traceFacetVertices(*this, fno, vertexNos, n);
  Facet& F = facets[fno];
  F.clearResult();
  // A zero-area facet bounds nothing: copied or cut, it would only give
  // loops of no area. Its neighbours close the surface without it.
  if (!hasPlane(F)) return;
  if (!makeFacetOnlyPrimaries(op, fno, vertexNos, n)) {
    HETable* tables = freshTables(*this);
    buildHEPairs(*this, op, fno, vertexNos, n, tables);
    buildLoops(*this, fno, tables);
  }
  if (meshesWithFlatFacets >> (F.meshno & 63) & 1) splitEdgesAlongFlatFacets(*this, fno);
  if (tess != 0) tesselateFacet(*this, F);
}

bool CSG::makeFacetOnlyPrimaries(const CSGOperation& op, int fno, const int32_t* vertexNos, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; i++)
    if (vertexNos[i] >= nInputVertices) return false;
  Facet& F = facets[fno];
  int code = op.in2(vertices[vertexNos[0]].meshpos, F.meshno);
  if (verbosity > 2) trace.print("      Facet with only primary points, in2 = %02x\n", code);
  if (size_t(n) != F.vertexNos.size()) {
    errors.add("makeFacetOnlyPrimaries: not same nb of primary vertices as in input");
    return false;
  }
  for (int i = 1; i < n; i++) {
    if (op.in2(vertices[vertexNos[i]].meshpos, F.meshno) != code) {
      errors.add("makeFacetOnlyPrimaries: non uniform mesh position on vertices");
      return false;
    }
  }
  // A facet whose corners all leave it on one side of the result, or leave
  // it undecided (vertices kept by -keepAllVertices, odd input), is not a
  // plain copy: the general path decides its loops and counts its errors.
  if (code != 0x01 && code != 0x10) return false;
  FacetLoops& r = F.editResult();
  r.outputVertexNos.clear();
  if (code == 0x01) {
    for (int i = 0; i < n; i++) r.outputVertexNos.push_back(F.vertexNos[size_t(i)]);
    r.n_same = 1;
  } else if (code == 0x10) {
    for (int i = n - 1; i >= 0; i--) r.outputVertexNos.push_back(F.vertexNos[size_t(i)]);
    r.n_same = 0;
  } else {
    SOLX_CHECK(false);
  }
  r.loops.clear();
  r.loops.push_back(n);
  return true;
}

}  // namespace solx
