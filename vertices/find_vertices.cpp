// Candidate vertices of the result in one kd-tree leaf.
//
// Key to the notation:
//   - L polygons in the leaf, grouped by mesh; u = meshes present (unknown in
//     the leaf's meshpos).
//   - primary: an input vertex, owned by the polygon of its first facet;
//     double: an edge of one mesh (polygon point `edge`, facets own and
//     B = borderFacet) crossing a polygon of another mesh; triple: three
//     polygons of three meshes, p, q, w in list order.
//   - ownership: B < 0 is a cropped edge (cell face), never a vertex; B < own
//     means the pair (B, other) claims the point; triples must lie strictly
//     inside the open segment and strictly inside w.
//   - in2 / in4 / in8: the operation's value around the candidate, decided
//     lazily (computeMeshposLazy); a negative code is never kept.
// Per candidate everything is a local value; only kept vertices allocate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/CSG.h"
#include "core/bitvectors.h"
#include "kdtree/kdtree.h"
#include "vertices/node_geometry.h"

namespace solx {

namespace {

const char* keepText(bool kept) { return kept ? "keep" : "skip"; }

void printLeafHeader(const Node* node, int verbosity, const Trace& trace) {
  const Box& b = node->bbox;
  trace.print("Exploring node %s, bbox (%g %g %g)-(%g %g %g), %d polygons", node->name().c_str(), b.min.x,
         b.min.y, b.min.z, b.max.x, b.max.y, b.max.z, int(node->polygons.size()));
  if (verbosity > 4) {
    trace.print(" [");
    for (size_t i = 0; i < node->polygons.size(); i++) trace.print("F%d ", node->polygons[i]->facetNo);
    trace.print("]\n");
  } else {
    trace.print("\n");
  }
}

void printCrossings(const Vec3& O, const Vec3& D, const Intersection* X, int r, const Trace& trace) {
  trace.print("     Origin (%g %g %g) direction (%g %g %g), intersections: [", O.x, O.y, O.z, D.x, D.y,
         D.z);
  for (int x = 0; x < r; x++) trace.print("%g(%d,poly%d) ", X[x].t, X[x].exist, X[x].poly);
  trace.print("] %s\n", "(process)");
}

}  // namespace

Vertex& CSG::addVertex(const Vec3& p, int f1, int f2, int f3, int traceLevel) {
  // In a parallel task the vertex waits in the lane: its number is known
  // only once the tasks before it are merged.
  Lane* l = lane();
  if (traceLevel > 3) {
    if (l) {
      trace.print("        New vertex V");
      l->text.markVertex(l->vertexCount);
      trace.print("\n");
    } else {
      trace.print("        New vertex V%zd\n", vertices.size());
    }
  }
  Vertex& v = l ? l->appendVertex() : (vertices.emplace_back(), vertices.back());
  v.coords = p;
  v.facetNos.push_back(f1);
  v.facetNos.push_back(f2);
  v.facetNos.push_back(f3);
  return v;
}

namespace {

// Keep decisions of the input vertices owned by the leaf's polygons.
void findPrimaryVertices(CSG& csg, const Node* node, const LeafRuns& runs, const CSGOperation& op) {
  const int verbosity = csg.verbosity;
  if (verbosity > 2) csg.trace.print("Explore node %s: primitive pts\n", node->name().c_str());
  for (size_t i = 0; i < node->polygons.size(); i++) {
    const ConvexPolygon& poly = *node->polygons[i];
    for (size_t k = 0; k < poly.points.size(); k++) {
      int v = poly.points[k].vertexNo;
      if (v < 0) continue;
      Vertex& vx = csg.vertices[size_t(v)];
      if (vx.state != Vertex::Undecided) continue;  // decided in an earlier leaf
      if (verbosity > 3)
        csg.trace.print("   Candidate simple point: V%d (%g %g %g) mesh %d\n", v, vx.coords.x, vx.coords.y,
               vx.coords.z, poly.meshno);
      int in2 = computeMeshposLazy(node, runs, vx.coords, op, poly.meshno, -1, -1, csg.nmesh,
                                   vx.meshpos, verbosity, csg.trace);
      bool kept = keepFromIn2(in2) == 1;
      if (verbosity > 3)
        csg.trace.print("      meshpos %s, in2=%02x: %s\n", vx.meshpos.toString(csg.nmesh).c_str(), in2,
               keepText(kept));
      vx.state = kept ? Vertex::Kept : Vertex::NotKept;
    }
  }
}

// Ends of the common segment of p and q: an edge of one crossing the other.
void findDoubleVertices(CSG& csg, const Node* node, const LeafRuns& runs, const CSGOperation& op,
                        const ConvexPolygon& p, const ConvexPolygon& q, const Intersection* X,
                        int r) {
  const int verbosity = csg.verbosity;
  for (int x = 0; x < r; x++) {
    const ConvexPolygon& crossed = X[x].poly == 0 ? p : q;
    int own = crossed.facetNo;
    int B = crossed.points[size_t(X[x].edge)].borderFacet;
    const Vec3& pt = X[x].point;
    if (verbosity > 3)
      csg.trace.print("     Candidate double point t=%g (%g %g %g), border facet F%d, inter exist=%d\n",
             X[x].t, pt.x, pt.y, pt.z, B, X[x].exist);
    if (B < 0) {
      if (verbosity > 3) csg.trace.print("       point is on kdtree cell border: skip\n");
      continue;
    }
    if (B < own) {
      if (verbosity > 3) csg.trace.print("       should be found when exploring F%d F%d edge: skip\n", own, B);
      continue;
    }
    MeshPos mp;
    const EdgeCrossing crossing{&csg, own, B, (X[x].poly == 0 ? q : p).facetNo};
    int in4 = computeMeshposLazy(node, runs, X[x].probe, op, p.meshno, q.meshno, -1, csg.nmesh, mp,
                                 verbosity, csg.trace, &pt, &crossing);
    bool kept = keepFromIn4(in4) == 1;
    if (verbosity > 3)
      csg.trace.print("     meshpos %s in4=%04x: %s\n", mp.toString(csg.nmesh).c_str(), in4, keepText(kept));
    if (!kept) continue;
    Vertex& v = csg.addVertex(pt, p.facetNo, q.facetNo, B, verbosity);
    v.state = Vertex::Kept;
    v.meshpos = mp;
  }
}

// What the pair and triple loops read of a piece, copied once per leaf: the
// loops are quadratic and cubic in the leaf's pieces, and most pairs are
// settled by their boxes alone, so they run over this compact table instead
// of reaching into every piece record.
struct PieceKey {
  Box bbox;
  Vec3 normal;
  double d;
  int32_t meshno;
  int32_t facetNo;
  // Largest point coordinate (in magnitude), and a bound on the distance of
  // the points from the piece's plane with the rounding of reading it.
  double reach;
  double spread;
};

// Generous bound on the rounding of n.Q - d for a unit n (a few ulps).
const double kSideRounding = 1e-14;

PieceKey pieceKey(const ConvexPolygon& p) {
  PieceKey k{p.bbox, p.normal, p.d, p.meshno, p.facetNo, 0, 0};
  for (size_t i = 0; i < p.points.size(); i++) {
    const Vec3& Q = p.points[i].coords;
    k.reach = std::max({k.reach, std::fabs(Q.x), std::fabs(Q.y), std::fabs(Q.z)});
    k.spread = std::max(k.spread, std::fabs(dot(p.normal, Q) - p.d));
  }
  k.spread += kSideRounding * (k.reach + std::fabs(p.d));
  return k;
}

// Every point of q reads strictly on the side of p's plane that q's offset
// gives, whatever the rounding: the normals are so close and the offsets so
// far apart (copies of one facet a hair apart) that the tilt between the
// planes over q's points cannot close the gap. A factor of two covers the
// rounding of these bounds themselves.
bool clearlyBeside(const PieceKey& p, const PieceKey& q, double gap, double tilt) {
  return gap > 2 * (q.spread + tilt * q.reach + kSideRounding * (q.reach + std::fabs(p.d)));
}

// Both pieces read wholly on one side of the other's plane: their crossings
// find no common segment and register nothing (polygonIntersections says
// so from the same sides), without reading any point.
bool planesKeepApart(const PieceKey& p, const PieceKey& q) {
  double gap = std::fabs(p.d - q.d);
  double tilt = std::fabs(p.normal.x - q.normal.x) + std::fabs(p.normal.y - q.normal.y) +
                std::fabs(p.normal.z - q.normal.z);
  return clearlyBeside(p, q, gap, tilt) && clearlyBeside(q, p, gap, tilt);
}

// Enough for the usual leaf (max_in_leaf is 20 by default); larger leaves
// (stalled splits, the minimum cell volume) take a heap table.
const size_t kInlineKeys = 64;

class PieceKeys {
 public:
  explicit PieceKeys(const Node* node) : n_(node->polygons.size()) {
    if (n_ > kInlineKeys) heap_.resize(n_);
    keys_ = n_ > kInlineKeys ? heap_.data() : &inl_[0].key;
    for (size_t i = 0; i < n_; i++) {
      const ConvexPolygon& p = *node->polygons[i];
      new (&keys_[i]) PieceKey(pieceKey(p));
    }
  }
  const PieceKey& operator[](size_t i) const { return keys_[i]; }

 private:
  // Left unconstructed until filled: a leaf uses few of the slots.
  union Slot {
    Slot() {}
    PieceKey key;
  };
  static_assert(std::is_trivially_destructible<PieceKey>::value, "slots are never destroyed");
  size_t n_;
  Slot inl_[kInlineKeys];
  std::vector<PieceKey> heap_;
  PieceKey* keys_;
};

// A crowded leaf (copies of a few facets a hair apart, a finely cut flat
// face) holds pieces of only a few directions. Pieces whose normals agree to
// within kGroupTilt form a group; for every piece and group, the range of
// n.Q over the piece's points (n the group's first normal) tells on which
// side of each plane of the group the piece lies, without reading its points
// again for every pair: the pairs of neighbouring facets' copies, which
// rarely meet, are then settled by two comparisons.
const double kGroupTilt = 1e-12;
// More directions than this: a leaf of another kind, left to the pair test.
const int kMaxGroups = 16;
// Leaves with fewer pieces are left to the pair test.
const size_t kMinGroupedPieces = 48;

class NormalGroups {
 public:
  NormalGroups(const Node* node, const PieceKeys& keys) : n_(node->polygons.size()) {
    if (n_ < kMinGroupedPieces) return;  // the usual leaf: its pairs are few
    group_.assign(n_, -1);
    tilt_.assign(n_, 0);
    apart_.assign(n_, 0);
    for (size_t i = 0; i < n_; i++) {
      const Vec3& n = keys[i].normal;
      int g = 0;
      for (; g < int(normals_.size()); g++)
        if (l1(n - normals_[size_t(g)]) <= kGroupTilt) break;
      if (g == int(normals_.size())) {
        if (g == kMaxGroups) continue;
        normals_.push_back(n);
      }
      group_[i] = int8_t(g);
      tilt_[i] = l1(n - normals_[size_t(g)]);
    }
    const size_t G = normals_.size();
    double dMax = 0;
    for (size_t i = 0; i < n_; i++) dMax = std::max(dMax, std::fabs(keys[i].d));
    for (size_t i = 0; i < n_; i++) {
      const PieceKey& k = keys[i];
      apart_[i] = 2.1 * (k.spread + 2 * kGroupTilt * k.reach + kSideRounding * (k.reach + dMax));
    }
    bound_.assign(G, GroupBound());
    for (size_t i = 0; i < n_; i++) {
      if (group_[i] < 0) continue;
      GroupBound& b = bound_[size_t(group_[i])];
      b.tilt = std::max(b.tilt, tilt_[i]);
      b.dLo = std::min(b.dLo, keys[i].d);
      b.dHi = std::max(b.dHi, keys[i].d);
      b.dAbs = std::max(b.dAbs, std::fabs(keys[i].d));
    }
    range_.resize(n_ * G);
    for (size_t i = 0; i < n_; i++) {
      const auto& pts = node->polygons[i]->points;
      for (size_t g = 0; g < G; g++) {
        Range& r = range_[i * G + g];
        r.lo = std::numeric_limits<double>::infinity();
        r.hi = -r.lo;
        for (size_t k = 0; k < pts.size(); k++) {
          double v = dot(normals_[g], pts[k].coords);
          r.lo = std::min(r.lo, v);
          r.hi = std::max(r.hi, v);
        }
      }
    }
  }

  // Pieces a and b of one group keep apart as planesKeepApart reads them:
  // the gap between their offsets exceeds both its bounds, whatever the
  // tilt within the group (at most twice kGroupTilt) and the rounding.
  bool apartInGroup(size_t a, size_t b, const PieceKeys& keys) const {
    if (range_.empty() || group_[a] < 0 || group_[a] != group_[b]) return false;
    return std::fabs(keys[a].d - keys[b].d) > apart_[a] + apart_[b];
  }

  int groupOf(size_t k) const { return range_.empty() ? -1 : group_[k]; }
  size_t size() const { return range_.empty() ? 0 : normals_.size(); }

  // The offsets [wLo, wHi] outside which no piece of group g meets the
  // common line O + t D at a point the segment test takes: for such a piece
  // the parameter tw = num / den, as the triple loop rounds it, lies beyond
  // the crossings [lo, hi] (reach: their largest |t|) by more than the tie
  // margin of the segment's ends, so the ends' states are never asked and
  // the rounded comparisons reject it. A member's numerator and denominator
  // are bounded from the group's normal and tilt, with room for rounding.
  // An empty or NaN window skips nothing.
  void offsetWindow(size_t g, const Vec3& O, const Vec3& D, double lo, double hi, double reach,
                    double mag, double& wLo, double& wHi) const {
    const GroupBound& b = bound_[g];
    const Vec3& n = normals_[g];
    const double oAbs = std::fabs(O.x) + std::fabs(O.y) + std::fabs(O.z);
    const double tilt = 2 * b.tilt;
    const double nO = dot(n, O), nD = dot(n, D);
    const double denLo = nD - tilt - 1e-14, denHi = nD + tilt + 1e-14;
    // Beyond M from the crossings no end ties with tw (its margin is at
    // most 3e-9 (reach + mag) where |tw| < 2 (reach + mag), and |tw| - reach
    // exceeds it further out).
    const double M = 4e-9 * (reach + mag);
    double numLo, numHi;  // numerators that may reach the segment
    if (denLo > 0 || denHi < 0) {
      const double cLo = lo - M, cHi = hi + M;
      const double p[4] = {cLo * denLo, cLo * denHi, cHi * denLo, cHi * denHi};
      numLo = std::min({p[0], p[1], p[2], p[3]});
      numHi = std::max({p[0], p[1], p[2], p[3]});
    } else {
      // Planes along the line: |tw| >= |num| / max |den|, or infinite.
      const double T = std::max(std::fabs(denLo), std::fabs(denHi)) * 4 * (reach + mag);
      numLo = -T;
      numHi = T;
    }
    // A member's numerator is d - nO within tilt * |O| and the rounding of
    // both readings; the slack also covers the rounding of tw itself.
    const double e =
        tilt * oAbs + 1e-13 * (b.dAbs + oAbs + std::fabs(nO) + std::fabs(numLo) + std::fabs(numHi));
    wLo = nO + numLo - e;
    wHi = nO + numHi + e;
  }

  // Every point of piece a reads strictly on one side of piece b's plane
  // (dot(n, Q) - d above 0 for all, or not above 0 for all): the tilt of
  // b's normal from its group's over a's points, and the rounding of both
  // readings, cannot close the gap.
  bool oneSide(size_t a, size_t b, const PieceKeys& keys) const {
    if (range_.empty() || group_[a] < 0 || group_[b] < 0) return false;
    const Range& r = range_[a * normals_.size() + size_t(group_[b])];
    const PieceKey& ak = keys[a];
    const PieceKey& bk = keys[b];
    double slack = 2 * (tilt_[b] * ak.reach + kSideRounding * (ak.reach + std::fabs(bk.d)));
    return r.lo - bk.d > slack || r.hi - bk.d < -slack;
  }

 private:
  struct Range {
    double lo, hi;
  };
  // A group's largest tilt from its normal and the range of its offsets.
  struct GroupBound {
    double tilt = 0;
    double dLo = std::numeric_limits<double>::infinity();
    double dHi = -std::numeric_limits<double>::infinity();
    double dAbs = 0;
  };
  static double l1(const Vec3& v) { return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z); }
  size_t n_;
  std::vector<int8_t> group_;
  std::vector<double> tilt_;
  std::vector<double> apart_;
  std::vector<Vec3> normals_;
  std::vector<Range> range_;
  std::vector<GroupBound> bound_;
};

// The pair finds no common segment and registers nothing: what the
// segment search decides first from the sides of each piece's points
// against the other's plane, read here from the groups' ranges where they
// tell (the exact count where only one of them does).
bool sidesSettleNoSegment(const ConvexPolygon& p, const ConvexPolygon& q, size_t i, size_t j,
                          const PieceKeys& keys, const NormalGroups& groups) {
  bool qAside = groups.oneSide(j, i, keys);
  bool pAside = groups.oneSide(i, j, keys);
  if (!qAside && !pAside) return false;
  if (!pAside && countSideChanges(p, q.normal, q.d) > 2) return false;
  if (!qAside && countSideChanges(q, p.normal, p.d) > 2) return false;
  // Parallel planes with one offset: the search registers them.
  Vec3 D = cross(p.normal, q.normal);
  return !(dot(D, D) == 0 && p.d == q.d);
}

// Largest |t| of the crossings; NaN ones never bound a segment.
double crossingsReach(const Intersection* X, int r) {
  double m = 0;
  for (int x = 0; x < r; x++) m = std::max(m, std::fabs(X[x].t));
  return m;
}

// num / den, rounded, is at least tReach in magnitude: the plane meets the
// common line beyond every crossing, outside the segment (a copy of p's or
// q's facet, parallel to the line, meets it far away). Decided without the
// division, which dominates the triple loop; the factor above 1 covers the
// rounding of the product, and a product below the normal range is left to
// the division.
bool meetsBeyond(double num, double den, double tReach) {
  const double bound = tReach * std::fabs(den);
  return bound > 0x1p-1000 && std::fabs(num) > bound * (1 + 0x1p-40);
}

// Per group, the offsets of the pieces the triple loop could place in the
// segment (offsetWindow); false when there are no groups or a crossing has
// no finite parameter.
bool offsetWindows(const NormalGroups& groups, const Vec3& O, const Vec3& D, const Intersection* X,
                   int r, double tReach, double mag, double* wLo, double* wHi) {
  if (groups.size() == 0) return false;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int x = 0; x < r; x++) {
    if (!std::isfinite(X[x].t)) return false;
    lo = std::min(lo, X[x].t);
    hi = std::max(hi, X[x].t);
  }
  for (size_t g = 0; g < groups.size(); g++)
    groups.offsetWindow(g, O, D, lo, hi, tReach, mag, wLo[g], wHi[g]);
  return true;
}

// Points of the open common segment of p and q on a polygon w of a third mesh.
void findTripleVertices(CSG& csg, const Node* node, const LeafRuns& runs, const CSGOperation& op,
                        size_t j, const ConvexPolygon& p, const ConvexPolygon& q, const Vec3& O,
                        const Vec3& D, const Intersection* X, int r, const PieceKeys& keys,
                        const NormalGroups& groups) {
  const int verbosity = csg.verbosity;
  const auto& polys = node->polygons;
  double mag = 0;
  for (const Box* b : {&p.bbox, &q.bbox})
    for (const Vec3* v : {&b->min, &b->max})
      mag = std::max({mag, std::fabs(v->x), std::fabs(v->y), std::fabs(v->z)});
  const double tReach = crossingsReach(X, r);
  double wLo[kMaxGroups], wHi[kMaxGroups];
  const bool skipFar = verbosity <= 3 && offsetWindows(groups, O, D, X, r, tReach, mag, wLo, wHi);
  for (size_t k = j + 1; k < polys.size(); k++) {
    const PieceKey& wk = keys[k];
    if (wk.meshno == p.meshno || wk.meshno == q.meshno) continue;
    if (skipFar) {
      // Written so that a NaN offset or window skips nothing.
      int g = groups.groupOf(k);
      if (g >= 0 && (wk.d < wLo[g] || wk.d > wHi[g])) continue;
    }
    // A plane parallel to the line gives no finite tw and fails the segment test.
    double num = wk.d - dot(wk.normal, O);
    double den = dot(wk.normal, D);
    // Only for a plane along the line, whose point the segment's ends never
    // place by their states (the rounded parameters decide there).
    if (verbosity <= 3 && !(std::fabs(den) > 0x1p-40) && meetsBeyond(num, den, tReach)) continue;
    double tw = num / den;
    Vec3 T = O + tw * D;
    if (verbosity > 3)
      csg.trace.print(
          "     Candidate triple point: intersection of F%d inter F%d with F%d, t=%g, coords (%g "
          "%g %g)\n",
          p.facetNo, q.facetNo, wk.facetNo, tw, T.x, T.y, T.z);
    int inSegment = inOpenSegmentBySides(node, k, p, q, X, r, D, mag, tw, &csg);
    if (inSegment == 0) {
      if (verbosity > 3) csg.trace.print("       Intersection not in segment F%d inter F%d\n", p.facetNo,
                                q.facetNo);
      continue;
    }
    const ConvexPolygon& w = *polys[k];
    // Placed at the segment's end by the end's state alone, it must also lie
    // clearly inside w: near w's border too (a vertex that copies of one
    // mesh share), the double points there stand for it.
    int c = inSegment == 2 ? std::max(outlineSide(w, T), 0) : containsPoint(w, T);
    if (c < 0) {
      csg.errors.add("CSG::findNodeVertices: could not determine insideness");
      continue;
    }
    if (c == 0) {
      if (verbosity > 3) csg.trace.print("     Intersection not in polygon F%d\n", w.facetNo);
      continue;
    }
    MeshPos mp;
    int in8 = computeMeshposLazy(node, runs, T, op, p.meshno, q.meshno, w.meshno, csg.nmesh, mp,
                                 verbosity, csg.trace);
    bool kept = keepFromIn8(in8) == 1;
    if (verbosity > 3)
      csg.trace.print("     meshpos %s in8=%08x: %s\n", mp.toString(csg.nmesh).c_str(), in8, keepText(kept));
    if (!kept) continue;
    Vertex& v = csg.addVertex(T, p.facetNo, q.facetNo, w.facetNo, verbosity);
    v.state = Vertex::Kept;
    v.meshpos = mp;
    if (verbosity > 3) csg.trace.print("     New vertex\n");
  }
}

void findDoubleAndTripleVertices(CSG& csg, const Node* node, const LeafRuns& runs,
                                 const CSGOperation& op, int u) {
  const int verbosity = csg.verbosity;
  if (verbosity > 2) csg.trace.print("Explore node %s: double & triple pts\n", node->name().c_str());
  const auto& polys = node->polygons;
  const PieceKeys keys(node);
  const NormalGroups groups(node, keys);
  size_t L = polys.size();
  // Written before it is read for every pair: one array for the whole leaf
  // spares clearing it per pair.
  Intersection X[4];
  for (size_t i = 0; i < L; i++) {
    const PieceKey& pk = keys[i];
    for (size_t j = i + 1; j < L; j++) {
      if (verbosity <= 3 && groups.apartInGroup(i, j, keys)) continue;
      const PieceKey& qk = keys[j];
      if (pk.meshno == qk.meshno) continue;
      // Disjoint boxes: no common segment (polygonIntersections would say so
      // first thing); its traces need the full call.
      if (verbosity <= 3 && (boxesApart(pk.bbox, qk.bbox) || planesKeepApart(pk, qk))) continue;
      const ConvexPolygon& p = *polys[i];
      const ConvexPolygon& q = *polys[j];
      if (verbosity <= 3 && sidesSettleNoSegment(p, q, i, j, keys, groups)) continue;
      if (verbosity > 3)
        csg.trace.print("   Intersection edge of polygons F%d F%d (meshes %d %d)\n", p.facetNo, q.facetNo,
               p.meshno, q.meshno);
      Vec3 O, D;
      int r = polygonIntersections(p, q, O, D, X, csg, &node->bbox);
      if (r < 0) {
        if (verbosity > 3) csg.trace.print("      !!! ERROR inconsistent output!\n");
        csg.errors.add("polygonIntersections: inconsistent output");
        continue;
      }
      if (r == 0) {
        if (verbosity > 3) csg.trace.print("     no intersection\n");
        continue;
      }
      if (verbosity > 3) printCrossings(O, D, X, r, csg.trace);
      findDoubleVertices(csg, node, runs, op, p, q, X, r);
      if (u >= 3) findTripleVertices(csg, node, runs, op, j, p, q, O, D, X, r, keys, groups);
    }
  }
}

}  // namespace

void CSG::findNodeVertices(Node* node, const CSGOperation& op) {
  makePolygons(*this, *node);
  if (verbosity > 2) printLeafHeader(node, verbosity, trace);
  int u = nmesh - node->meshpos.nKnown();
  if (u <= 0) return;
  const LeafRuns runs(node);
  findPrimaryVertices(*this, node, runs, op);
  if (u == 1) return;  // doubles and triples need two meshes in the cell
  findDoubleAndTripleVertices(*this, node, runs, op, u);
}

}  // namespace solx
