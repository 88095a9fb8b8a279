// Geometry of facet pieces inside one kd-tree leaf.
//
// Key to the notation:
//   - polygon: points p[0..m-1], counter-clockwise seen from its unit normal
//     n; plane n.x = d; edge i runs from p[i-1] (p[m-1] for i = 0) to p[i].
//   - line: origin O + t D with D a unit vector, so t is a signed distance.
//   - crossing (Intersection): exist 1 entry / 2 exit along increasing t (for
//     a segment against a mesh: 1 the segment enters the mesh, 2 it leaves).
//   - planepos(P) = d - n.P: > 0 behind the facet, i.e. inside its mesh.
//   - every decision is an exact comparison; an exact zero makes a test
//     undetermined (-1) instead of guessed.
// Nothing here allocates: these run for every candidate of every leaf.
#include "vertices/node_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

namespace solx {

namespace {

// Unchecked component access for the inner loops (k is always 0, 1 or 2).
inline double at(const Vec3& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); }

// Axis of the largest normal component (ties go to the later axis).
inline int dominantAxis(const Vec3& n) {
  double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  if (ax > ay) return ax > az ? 0 : 2;
  return ay > az ? 1 : 2;
}

// Axis of the smallest normal component (ties go to the later axis).
inline int smallestAxis(const Vec3& n) {
  double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  if (ax < ay) return ax < az ? 0 : 2;
  return ay < az ? 1 : 2;
}

// Widening of the boxes for the range below. The range only drops pairs
// early, and it comes from a rounded origin: a common segment that shrinks to
// a point on a box face (the piece of a facet that a split next to one of
// its vertices leaves as a sliver a few ulps wide) can come out a few ulps
// empty although the crossings find it. The margin is far above those
// errors, so only pairs the crossings would reject anyway are dropped here.
double boxMargin(const Box& a, const Box& b, const Vec3& O) {
  double ext = 0, mag = 0;
  for (int i = 0; i < 3; i++) {
    double lo = at(a.min, i) < at(b.min, i) ? at(a.min, i) : at(b.min, i);
    double hi = at(a.max, i) > at(b.max, i) ? at(a.max, i) : at(b.max, i);
    if (hi - lo > ext) ext = hi - lo;
    double o = std::fabs(at(O, i));
    if (o > mag) mag = o;
  }
  return ext * 1e-9 + mag * 0x1p-40;
}

// Parameter range [lo, hi] of the line inside both boxes, each widened by
// `margin` on every side.
void lineRangeInBoxes(const Box& a, const Box& b, const Vec3& O, const Vec3& D, double margin,
                      double& lo, double& hi) {
  lo = -std::numeric_limits<double>::infinity();
  hi = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; i++) {
    double Di = at(D, i);
    if (Di == 0) continue;
    double Oi = at(O, i);
    double a0 = (at(a.min, i) - margin - Oi) / Di, a1 = (at(a.max, i) + margin - Oi) / Di;
    double b0 = (at(b.min, i) - margin - Oi) / Di, b1 = (at(b.max, i) + margin - Oi) / Di;
    if (Di < 0) {
      std::swap(a0, a1);
      std::swap(b0, b1);
    }
    double tmin = a0 > b0 ? a0 : b0;
    double tmax = a1 < b1 ? a1 : b1;
    if (tmin > lo) lo = tmin;
    if (tmax < hi) hi = tmax;
  }
}

// Where the crossing of a cell-face edge (borderFacet < 0) lies along the
// line: every crossing of an input edge lies in the cell, and the line
// leaves the convex cell only through its faces, so a face crossing comes
// before all of them (-1: the line enters the cell there) or after all of
// them (+1). Read from the face's side and the direction, not from t: on a
// piece a few ulps wide (a facet cut a hair away from one of its edges) the
// rounded t of a crossing just inside the cell ties with or passes the
// face's. 0 for input edges, and for a line parallel to the face.
int faceEnd(const ConvexPolygon& poly, int edge, const Vec3& D, const Box* cell) {
  const PolygonPoint& Q = poly.points[edge];
  if (!cell || Q.borderFacet >= 0) return 0;
  int m = int(poly.points.size());
  const Vec3& P = poly.points[edge == 0 ? m - 1 : edge - 1].coords;
  for (int k = 0; k < 3; k++) {
    double Dk = at(D, k), c = at(P, k);
    if (Dk == 0 || c != at(Q.coords, k)) continue;
    if (c == at(cell->max, k)) return Dk > 0 ? 1 : -1;
    if (c == at(cell->min, k)) return Dk > 0 ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Exact signs. An expansion is a sum of doubles that do not overlap, in
// increasing magnitude; its sign is the sign of its last component. Sums and
// products of doubles are carried without rounding, so the determinants
// below are exact whatever the input.

inline void twoSum(double a, double b, double& x, double& y) {
  x = a + b;
  double bv = x - a;
  double av = x - bv;
  y = (a - av) + (b - bv);
}

inline void splitHalves(double a, double& hi, double& lo) {
  double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

inline void twoProduct(double a, double b, double& x, double& y) {
  x = a * b;
  double ah, al, bh, bl;
  splitHalves(a, ah, al);
  splitHalves(b, bh, bl);
  y = al * bl - (((x - ah * bh) - al * bh) - ah * bl);
}

struct Expansion {
  double c[256];
  int n = 0;

  // c += b, zero components dropped; safe in place (a component is written
  // only after it was read).
  void add(double b) {
    double q = b;
    int h = 0;
    for (int i = 0; i < n; i++) {
      double sum, err;
      twoSum(q, c[i], sum, err);
      q = sum;
      if (err != 0) c[h++] = err;
    }
    if (q != 0 || h == 0) c[h++] = q;
    n = h;
  }

  // this += e * b.
  void addScaled(const Expansion& e, double b) {
    for (int i = 0; i < e.n; i++) {
      double x, y;
      twoProduct(e.c[i], b, x, y);
      add(y);
      add(x);
    }
  }

  // this += a * b * c.
  void addProduct(double a, double b, double f) {
    double x, y;
    twoProduct(a, b, x, y);
    double x1, x0, y1, y0;
    twoProduct(y, f, y1, y0);
    twoProduct(x, f, x1, x0);
    add(y0);
    add(y1);
    add(x0);
    add(x1);
  }

  int sign() const {
    for (int i = n - 1; i >= 0; i--)
      if (c[i] != 0) return c[i] > 0 ? 1 : -1;
    return 0;
  }
};

// det(a, b, c), the rows being the three vectors.
void det3(const Vec3& a, const Vec3& b, const Vec3& c, Expansion& out) {
  out.n = 0;
  out.addProduct(a.x, b.y, c.z);
  out.addProduct(-a.x, b.z, c.y);
  out.addProduct(a.y, b.z, c.x);
  out.addProduct(-a.y, b.x, c.z);
  out.addProduct(a.z, b.x, c.y);
  out.addProduct(-a.z, b.y, c.x);
}

int det3Sign(const Vec3& a, const Vec3& b, const Vec3& c) {
  Expansion e;
  det3(a, b, c, e);
  return e.sign();
}

// orient(a, b, c, d) = det(b - a, c - a, d - a), exactly: the sign of the
// side of d from the plane through a, b, c. Rounded first; exact when the
// rounded value is within its error bound.
int orientSign(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  Vec3 u = b - a, v = c - a, w = d - a;
  double m1 = u.y * v.z - u.z * v.y, m2 = u.z * v.x - u.x * v.z, m3 = u.x * v.y - u.y * v.x;
  double det = w.x * m1 + w.y * m2 + w.z * m3;
  double perm = std::fabs(w.x) * (std::fabs(u.y * v.z) + std::fabs(u.z * v.y)) +
                std::fabs(w.y) * (std::fabs(u.z * v.x) + std::fabs(u.x * v.z)) +
                std::fabs(w.z) * (std::fabs(u.x * v.y) + std::fabs(u.y * v.x));
  if (det > 1e-14 * perm) return 1;
  if (-det > 1e-14 * perm) return -1;
  // det(b-a, c-a, d-a) = det(b,c,d) - det(a,c,d) + det(a,b,d) - det(a,b,c).
  Expansion e, part;
  const Vec3* rows[4][3] = {{&b, &c, &d}, {&a, &c, &d}, {&a, &b, &d}, {&a, &b, &c}};
  for (int i = 0; i < 4; i++) {
    det3(*rows[i][0], *rows[i][1], *rows[i][2], part);
    for (int k = 0; k < part.n; k++) e.add(i & 1 ? -part.c[k] : part.c[k]);
  }
  return e.sign();
}

// Whether the line through P and B crosses the convex polygon: 1 through
// its inside, 0 outside, -1 through its border. Read from the side of the
// line to each edge, so two polygons sharing an edge answer consistently
// (the edge runs the other way in the other): a line through the mesh's
// surface cannot slip between them, as it could through crossing points
// rounded separately for each.
int lineThroughPolygon(const ConvexPolygon& poly, const Vec3& P, const Vec3& B) {
  const auto& pts = poly.points;
  int m = int(pts.size());
  bool pos = false, neg = false, zero = false;
  for (int i = 0; i < m; i++) {
    int o = orientSign(P, B, pts[i == 0 ? m - 1 : i - 1].coords, pts[i].coords);
    if (o > 0)
      pos = true;
    else if (o < 0)
      neg = true;
    else
      zero = true;
    if (pos && neg) return 0;
  }
  if (!pos && !neg) return -1;
  return zero ? -1 : 1;
}

struct SortKey {
  int end;  // faceEnd
  double t;
};

inline bool keyBefore(const SortKey& b, const SortKey& a) {
  return b.end != a.end ? b.end < a.end : b.t < a.t;
}

// Orders at most four records along the line: by faceEnd, then t; stable
// otherwise (this before other, then edge order). A polygon's entry never
// follows its exit: when the keys say so (the piece only touches the line,
// at the cell border or within rounding) the entry takes the exit's place,
// just before it.
// Crossings this close along the line may be misordered by rounding: edges
// of the two pieces that cross exactly, or nearly, inside the line. `mag`:
// the largest coordinate of the pieces, which bounds the rounding of t.
inline bool nearTie(double a, double b, double mag) {
  return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + mag);
}

void sortAlongLine(Intersection* out, int n, const ConvexPolygon& self, const ConvexPolygon& other,
                   const Vec3& D, const Box* cell, const CSG& csg) {
  // Crossings of input edges of the two pieces at nearly the same t are
  // ordered on the facets' planes, exactly and with one tie rule, so that
  // the pairs of pieces around a crossing of two edges agree on which edge
  // pierces which facet.
  auto border = [&](const Intersection& x) {
    return (x.poly == 0 ? self : other).points[x.edge].borderFacet;
  };
  double mag = 0;
  for (const Box* b : {&self.bbox, &other.bbox})
    for (const Vec3* v : {&b->min, &b->max})
      mag = std::max({mag, std::fabs(v->x), std::fabs(v->y), std::fabs(v->z)});
  auto exactOrder = [&](const Intersection& x, const SortKey& kx, const Intersection& y,
                        const SortKey& ky) {
    if (x.poly == y.poly || kx.end != 0 || ky.end != 0 || !nearTie(kx.t, ky.t, mag)) return 0;
    int bx = border(x), by = border(y);
    if (bx < 0 || by < 0) return 0;
    return orderOnLine(csg, self.facetNo, other.facetNo, bx, by);
  };
  SortKey key[4];
  for (int i = 0; i < n; i++)
    key[i] = {faceEnd(out[i].poly == 0 ? self : other, out[i].edge, D, cell), out[i].t};
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      if (out[i].poly == out[j].poly && out[i].exist == 1 && out[j].exist == 2 && keyBefore(key[j], key[i]))
        key[i] = key[j];
  for (int i = 1; i < n; i++) {
    Intersection x = out[i];
    SortKey kx = key[i];
    int j = i;
    for (; j > 0; j--) {
      const SortKey& kp = key[j - 1];
      int exact = exactOrder(x, kx, out[j - 1], kp);
      bool before = exact != 0
                        ? exact < 0
                        : keyBefore(kx, kp) || (!keyBefore(kp, kx) && out[j - 1].poly == x.poly &&
                                                out[j - 1].exist == 2 && x.exist == 1);
      if (!before) break;
      out[j] = out[j - 1];
      key[j] = key[j - 1];
    }
    out[j] = x;
    key[j] = kx;
  }
}

// Keeps, at the front of out, the records where "inside both" changes;
// -1 when they do not alternate as entry / exit or the last segment is open.
int keepSegmentEnds(Intersection* out, int n) {
  bool inThis = false, inOther = false, both = false;
  int kept = 0;
  for (int r = 0; r < n; r++) {
    if (out[r].poly == 0) inThis = !inThis;
    else inOther = !inOther;
    bool nowBoth = inThis && inOther;
    if (nowBoth == both) continue;
    if (out[r].exist != (nowBoth ? 1 : 2)) return -1;
    out[kept++] = out[r];
    both = nowBoth;
  }
  if ((kept & 1) || both) return -1;
  return kept;
}

// Crossings of the line (O, D), where poly's plane meets the plane (n, d),
// with poly's border. An edge is crossed when its ends lie on different
// sides of (n, d), a point in the plane counting as below (as in the cuts).
// The same point gives the same side in every pair and every cell (the
// pieces of a facet share bit-identical points), so the cells on both sides
// of a cut agree on which piece the line crosses, a line through a corner
// crosses the outline once there, and a convex outline is crossed twice.
// entryAbove: an edge going from below (n, d) to above it is an entry.
int lineCrossings(const ConvexPolygon& poly, const Vec3& n, double d, bool entryAbove, const Vec3& O,
                  const Vec3& D, Intersection* out) {
  int m = int(poly.points.size());
  if (m == 0) return 0;
  int k = dominantAxis(poly.normal);
  int a = (k + 1) % 3, b = (k + 2) % 3;
  double Da = at(D, a), Db = at(D, b);
  int count = 0;
  bool prevAbove = dot(n, poly.points[m - 1].coords) - d > 0;
  for (int i = 0; i < m; i++) {
    const Vec3& P = poly.points[i == 0 ? m - 1 : i - 1].coords;
    const Vec3& Q = poly.points[i].coords;
    bool pAbove = prevAbove, qAbove = dot(n, Q) - d > 0;
    prevAbove = qAbove;
    if (pAbove == qAbove) continue;
    if (count == 2) return 3;
    Intersection& x = out[count++];
    double Ea = at(P, a) - at(Q, a), Eb = at(P, b) - at(Q, b);
    double Fa = at(P, a) - at(O, a), Fb = at(P, b) - at(O, b);
    double den = Ea * Db - Da * Eb;
    if (den != 0) {
      x.t = (Ea * Fb - Fa * Eb) / den;
    } else {  // parallel to the line within rounding: from the plane values
      double fP = dot(n, P) - d, fQ = dot(n, Q) - d;
      x.t = dot(D, P + (fP / (fP - fQ)) * (Q - P) - O);
    }
    x.exist = qAbove == entryAbove ? 1 : 2;
    x.point = O + x.t * D;
    x.edge = i;
  }
  return count;
}

inline double& atRef(Vec3& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); }

// The crossing of an input edge lies on the edge: on an axis the edge's
// two ends share (an edge along an axis, or in an axis-aligned face), its
// coordinate is theirs exactly. Read from the line's origin it is off by
// the rounding of t, and which side of another mesh's face holding the edge
// (a cylinder's edge lying in a box face) it reads on would depend on the
// pair the crossing was found in: the edge crossing a facet is found once
// from each facet of the edge, and the two must agree with each other and
// with the edge's own points. Only the ends of the input edge tell: a piece
// cut from it by a cell face may be an ulp off that coordinate. Sets the
// crossing's probe.
void keepEdgeCoordinates(const CSG& csg, const ConvexPolygon& poly, Intersection& x) {
  x.probe = x.point;
  const auto& pts = poly.points;
  const size_t m = pts.size();
  const PolygonPoint& Q = pts[size_t(x.edge)];
  const Vec3& P = pts[x.edge == 0 ? m - 1 : size_t(x.edge) - 1].coords;
  const int B = Q.borderFacet;
  if (B < 0 || poly.facetNo < 0 || size_t(poly.facetNo) >= csg.facets.size()) return;
  bool alongAxis = false;
  for (int k = 0; k < 3; k++) {
    double a = at(P, k), b = at(Q.coords, k);
    alongAxis |= std::fabs(a - b) <= 0x1p-40 * std::max(std::fabs(a), std::fabs(b));
  }
  if (!alongAxis) return;
  const Facet& F = csg.facets[size_t(poly.facetNo)];
  const size_t fm = F.vertexNos.size();
  for (size_t i = 0; i < fm; i++) {
    if (F.opposite[i] != B) continue;
    const Vec3& U = csg.vertices[size_t(F.vertexNos[i == 0 ? fm - 1 : i - 1])].coords;
    const Vec3& V = csg.vertices[size_t(F.vertexNos[i])].coords;
    for (int k = 0; k < 3; k++)
      if (at(U, k) == at(V, k)) atRef(x.probe, k) = at(U, k);
    return;
  }
}

int crossingsOf(const ConvexPolygon& poly, const Vec3& planeNormal, double planeD, bool entryAbove,
                const Vec3& O, const Vec3& D, Intersection* out, int polyIndex, CSG& csg) {
  int n = lineCrossings(poly, planeNormal, planeD, entryAbove, O, D, out);
  if (n == 3) {
    csg.errors.add(
        "ConvexPolygon::allLineInPlaneIntersections: too many intersections for a convex polygon");
    n = 2;
  }
  for (int i = 0; i < n; i++) {
    out[i].poly = polyIndex;
    keepEdgeCoordinates(csg, poly, out[i]);
  }
  return n;
}

// Number of edges of poly whose ends lie on different sides of the plane
// (n, d), read as lineCrossings reads them; counting stops at 3.
int sideChanges(const ConvexPolygon& poly, const Vec3& n, double d) {
  const auto& pts = poly.points;
  size_t m = pts.size();
  if (m == 0) return 0;
  int changes = 0;
  bool prevAbove = dot(n, pts[m - 1].coords) - d > 0;
  for (size_t i = 0; i < m && changes < 3; i++) {
    bool above = dot(n, pts[i].coords) - d > 0;
    changes += above != prevAbove;
    prevAbove = above;
  }
  return changes;
}

// True when the crossings could only find no common segment: one piece's
// border never changes side of the other's plane, so the line never enters
// it, and the other piece is crossed at most twice (more would register a
// fault, which the full search must do).
bool sidesShowNoSegment(const ConvexPolygon& poly, const ConvexPolygon& other) {
  int otherChanges = sideChanges(other, poly.normal, poly.d);
  if (otherChanges > 2) return false;
  int polyChanges = sideChanges(poly, other.normal, other.d);
  return polyChanges <= 2 && (otherChanges == 0 || polyChanges == 0);
}

void printSortedCrossings(const ConvexPolygon& self, const ConvexPolygon& other,
                          const Intersection* out, int n, const Trace& trace) {
  trace.print("       sorted intersections: [");
  for (int i = 0; i < n; i++) {
    const ConvexPolygon& crossed = out[i].poly == 0 ? self : other;
    trace.print("(%g %s border F%d exist %d) ", out[i].t, out[i].poly == 0 ? "this" : "other",
           crossed.points[out[i].edge].borderFacet, out[i].exist);
  }
  trace.print("] \n");
}

}  // namespace

int countSideChanges(const ConvexPolygon& poly, const Vec3& n, double d) {
  return sideChanges(poly, n, d);
}

Vec3 centre(const ConvexPolygon& poly) {
  const auto& points = poly.points;
  // Slightly unequal weights keep the aim point off the polygon's symmetries.
  Vec3 sum;
  double wsum = 0;
  for (size_t i = 0; i < points.size(); i++) {
    double w = i == 0 ? 1.0 : 1.0 + double(i) * 1e-5;
    sum += points[i].coords * w;
    wsum += w;
  }
  return sum * (1.0 / wsum);
}

int allLineInPlaneIntersections(const ConvexPolygon& poly, const Vec3& O, const Vec3& D,
                                Intersection* out) {
  const auto& points = poly.points;
  const Vec3& normal = poly.normal;
  int m = int(points.size());
  if (m == 0) return 0;
  // Solve in the projection that drops the dominant normal axis.
  int k = dominantAxis(normal);
  int a = (k + 1) % 3, b = (k + 2) % 3;
  bool flip = !(at(normal, k) > 0);
  double Da = at(D, a), Db = at(D, b);
  int count = 0;
  for (int i = 0; i < m; i++) {
    const Vec3& P = points[i == 0 ? m - 1 : i - 1].coords;
    const Vec3& Q = points[i].coords;
    double Ea = at(P, a) - at(Q, a), Eb = at(P, b) - at(Q, b);
    double Fa = at(P, a) - at(O, a), Fb = at(P, b) - at(O, b);
    double den = Ea * Db - Da * Eb;
    if (den == 0) continue;  // edge parallel to the line
    double s = (Fa * Db - Da * Fb) / den;
    if (!(s >= 0 && s <= 1)) continue;
    if (count == 2) return 3;
    Intersection& x = out[count++];
    x.t = (Ea * Fb - Fa * Eb) / den;
    x.exist = (den > 0) != flip ? 2 : 1;
    x.point = O + x.t * D;
    x.edge = i;
  }
  return count;
}

int polygonIntersections(const ConvexPolygon& poly, const ConvexPolygon& other, Vec3& O, Vec3& D,
                         Intersection* out, CSG& csg, const Box* cell) {
  const auto& points = poly.points;
  const Vec3& normal = poly.normal;
  const double d = poly.d;
  const Box& bbox = poly.bbox;
  const int32_t facetNo = poly.facetNo;
  const int verbosity = csg.verbosity;
  if (verbosity > 4) csg.trace.print("      polygonIntersections F%d F%d:\n", facetNo, other.facetNo);
  if (boxesApart(bbox, other.bbox)) {
    if (verbosity > 4) csg.trace.print("        no bbox intersection\n");
    return 0;
  }
  D = cross(normal, other.normal);
  double dd = dot(D, D);
  if (dd == 0) {  // parallel planes: only the offsets are compared
    if (d == other.d) {
      csg.errors.add("ConvexPolygon::polygonIntersections: facets are on same plane");
      return -1;
    }
    return 0;
  }
  // Most pairs of a leaf do not meet: the side of each point against the
  // other's plane, which the crossings read anyway, settles them before
  // the line is placed.
  if (verbosity <= 4 && sidesShowNoSegment(poly, other)) return 0;
  D = D * (1.0 / std::sqrt(dd));
  // Origin: from point 0 of this, along w (in plane 1, across the line).
  const Vec3& P0 = points[0].coords;
  Vec3 w = cross(normal, D);
  O = P0 + ((other.d - dot(other.normal, P0)) / dot(other.normal, w)) * w;

  double lo, hi;
  lineRangeInBoxes(bbox, other.bbox, O, D, boxMargin(bbox, other.bbox, O), lo, hi);
  if (verbosity > 4)
    csg.trace.print("      origin (%g %g %g) dir (%g %g %g) t range in bbox: [%g %g]\n", O.x, O.y, O.z, D.x,
           D.y, D.z, lo, hi);
  if (hi < lo) {
    if (verbosity > 4) csg.trace.print("        intersection not in bbox\n");
    return 0;
  }

  // D = n1 x n2: along D, this polygon is entered where its border goes
  // from below the other's plane to above it, and the other the other way.
  int n1 = crossingsOf(poly, other.normal, other.d, true, O, D, out, 0, csg);
  int n2 = crossingsOf(other, normal, d, false, O, D, out + n1, 1, csg);
  int n = n1 + n2;
  sortAlongLine(out, n, poly, other, D, cell, csg);
  if (verbosity > 4) printSortedCrossings(poly, other, out, n, csg.trace);
  return keepSegmentEnds(out, n);
}

namespace {

// segmentIntersection with P's offset n.P - d from the plane given.
void segmentCrossing(const ConvexPolygon& poly, const Vec3& P, const Vec3& v, double offset,
                     Intersection& out) {
  double e = -dot(poly.normal, v);
  if (e == 0) {  // parallel to the plane: undetermined only when lying in it
    out.exist = offset == 0 ? -1 : 0;
    out.t = 0;
    out.point = P;
    return;
  }
  out.t = offset / e;
  out.point = P + out.t * v;
  int c = lineThroughPolygon(poly, P, P + v);
  if (c < 0) out.exist = -1;
  else if (c == 0) out.exist = 0;
  else out.exist = e > 0 ? 1 : 2;  // e > 0: v runs against the outward normal
}

}  // namespace

void segmentIntersection(const ConvexPolygon& poly, const Vec3& P, const Vec3& v,
                         Intersection& out) {
  segmentCrossing(poly, P, v, dot(poly.normal, P) - poly.d, out);
}

int containsPoint(const ConvexPolygon& poly, const Vec3& Q) {
  const auto& points = poly.points;
  const Vec3& normal = poly.normal;
  // The plane x_k = Q[k] (k: smallest normal axis) slices the polygon along
  // a line through Q. Q is inside when it lies on the inner side of every
  // edge that crosses the slice line: for a convex outline that is the
  // stretch between the two crossings. Asking each crossing edge, rather
  // than only the nearest one, keeps a piece a few ulps wide right: its two
  // crossings are too close for the distances to Q to tell which is nearer.
  int k = smallestAxis(normal);
  double Qk = at(Q, k);
  int m = int(points.size());
  int answer = 0;
  for (int i = 0; i < m; i++) {
    const Vec3& P = points[i == 0 ? m - 1 : i - 1].coords;
    const Vec3& R = points[i].coords;
    double Pk = at(P, k), Rk = at(R, k);
    if ((Pk > Qk) == (Rk > Qk)) continue;
    Vec3 e = R - P;
    double s = (Qk - Pk) / (Rk - Pk);
    Vec3 r = Q - (P + s * e);
    double side = dot(cross(r, e), normal);  // < 0: Q left of the edge, on its inner side
    if (side == 0) return -1;                // on the border (r = 0)
    if (side > 0) return 0;
    answer = 1;
  }
  return answer;
}

namespace {

// A plane of the order below, with its rank for the tie rule.
struct OrderPlane {
  Vec3 n;
  double d;
  // Tie rank: (2 f, 0) for facet f's plane, (2 b + 1, a) for the edge of
  // facets a < b; compared in that order.
  int64_t rank, rank2;
  bool before(const OrderPlane& o) const {
    return rank != o.rank ? rank < o.rank : rank2 < o.rank2;
  }
};

// Normals this close make an edge flat (a face cut into coplanar triangles,
// a planar quad split along its diagonal): the two facets' planes meet, if
// at all, far from their common edge, so they cannot place a point on it.
bool flatEdge(const Facet& a, const Facet& b) {
  Vec3 c = cross(a.n, b.n);
  return std::fabs(c.x) <= 0x1p-40 && std::fabs(c.y) <= 0x1p-40 && std::fabs(c.z) <= 0x1p-40;
}

// The plane through the common edge of facets a and b, across a's plane:
// on a line in the plane of either facet it marks the point of the edge.
// Built the same way from both facets (ends by vertex number, the normal of
// the smaller facet number), so every piece and every facet that meets this
// edge uses one plane and one rank; false when the facets share no edge.
bool edgePlane(const CSG& csg, int a, int b, OrderPlane& out) {
  if (a > b) std::swap(a, b);
  const Facet& fa = csg.facets[size_t(a)];
  size_t m = fa.vertexNos.size();
  for (size_t i = 0; i < m; i++) {
    if (fa.opposite[i] != b) continue;
    int32_t u = fa.vertexNos[i == 0 ? m - 1 : i - 1], v = fa.vertexNos[i];
    if (u > v) std::swap(u, v);
    const Vec3& P = csg.vertices[size_t(u)].coords;
    const Vec3& Q = csg.vertices[size_t(v)].coords;
    out.n = cross(Q - P, fa.n);
    out.d = dot(out.n, P);
    out.rank = 2 * int64_t(b) + 1;
    out.rank2 = a;
    return true;
  }
  return false;
}

// The plane that marks the point of facet r on the line of facets p and q:
// r's own plane, or, when r meets p or q along a flat edge, the edge's plane.
OrderPlane orderPlane(const CSG& csg, int p, int q, int r) {
  const Facet& fr = csg.facets[size_t(r)];
  for (int g : {p, q}) {
    const Facet& fg = csg.facets[size_t(g)];
    OrderPlane e;
    if (fg.meshno == fr.meshno && flatEdge(fg, fr) && edgePlane(csg, g, r, e)) return e;
  }
  return {fr.n, fr.d, 2 * int64_t(r), 0};
}

}  // namespace

int orderOnLine(const CSG& csg, int p, int q, int r, int s) {
  if (r == s) return 0;
  const int fno[4] = {p, q, r, s};
  for (int i = 0; i < 4; i++) {
    // Pieces made without a facet table (tests of the leaf geometry alone)
    // keep the rounded order.
    if (fno[i] < 0 || size_t(fno[i]) >= csg.facets.size()) return 0;
  }
  const Facet& fp = csg.facets[size_t(p)];
  const Facet& fq = csg.facets[size_t(q)];
  const OrderPlane f[4] = {{fp.n, fp.d, 2 * int64_t(p), 0},
                           {fq.n, fq.d, 2 * int64_t(q), 0},
                           orderPlane(csg, p, q, r),
                           orderPlane(csg, p, q, s)};
  // Along D = n_p x n_q, the plane x.n_s = d_s is met at t_s; at the point
  // X of r's plane, n_s.X - d_s = (t_r - t_s)(n_s.D), and it equals
  // det4 / det3(n_p, n_q, n_r) for the 4x4 matrix of rows (n_i, -d_i). With
  // det3(n_p, n_q, n_r) = D.n_r, the order is the sign of
  // det4 (D.n_r) (D.n_s).
  int sr = det3Sign(f[0].n, f[1].n, f[2].n);
  int ss = det3Sign(f[0].n, f[1].n, f[3].n);
  if (sr == 0 || ss == 0) return 0;
  // minor[i]: the normals of the other three rows, in order; det4 is
  // sum_i (-1)^i d_i minor[i].
  auto minorSign = [&](int i) {
    const Vec3* m[3];
    for (int k = 0, j = 0; k < 4; k++)
      if (k != i) m[j++] = &f[k].n;
    return det3Sign(*m[0], *m[1], *m[2]);
  };
  Expansion det4, minor;
  for (int i = 0; i < 4; i++) {
    const Vec3* m[3];
    for (int k = 0, j = 0; k < 4; k++)
      if (k != i) m[j++] = &f[k].n;
    det3(*m[0], *m[1], *m[2], minor);
    det4.addScaled(minor, (i & 1) ? -f[i].d : f[i].d);
  }
  int sign = det4.sign();
  if (sign == 0) {
    // The four planes meet in one point. Push plane i out by eps_i (d_i +
    // eps_i), eps decreasing steeply with the rank (twice the facet number,
    // plus one for an edge's plane): the first plane, by rank, whose minor
    // is not zero decides.
    int order[4] = {0, 1, 2, 3};
    std::sort(order, order + 4, [&](int a, int b) { return f[a].before(f[b]); });
    for (int k = 0; k < 4 && sign == 0; k++) {
      int i = order[k];
      sign = minorSign(i) * ((i & 1) ? -1 : 1);
    }
  }
  return sign * sr * ss;
}

namespace {

// n.P - d, exactly.
void planeOffset(const Vec3& n, double d, const Vec3& P, Expansion& out) {
  out.n = 0;
  out.add(-d);
  for (int k = 0; k < 3; k++) {
    double x, y;
    twoProduct(at(n, k), at(P, k), x, y);
    out.add(y);
    out.add(x);
  }
}

// Both ends of the edge U V within rounding of the plane: the edge lies in
// it, as far as its coordinates tell (copies of one mesh, an edge in a face
// of another), and places no point on it by crossing it.
bool edgeInPlane(const Vec3& n, double d, const Vec3& U, const Vec3& V) {
  for (const Vec3* P : {&U, &V}) {
    double mag =
        std::fabs(n.x * P->x) + std::fabs(n.y * P->y) + std::fabs(n.z * P->z) + std::fabs(d);
    if (!(std::fabs(dot(n, *P) - d) <= 0x1p-50 * mag)) return false;
  }
  return true;
}

// out = a * b - c * e, exactly.
void crossDifference(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& e,
                     Expansion& out) {
  out.n = 0;
  for (int i = 0; i < b.n; i++) out.addScaled(a, b.c[i]);
  for (int i = 0; i < e.n; i++) out.addScaled(c, -e.c[i]);
}

}  // namespace

int EdgeCrossing::sideOf(int s) const {
  if (!csg || s == p || s == q || s == r) return 0;
  for (int f : {p, q, r, s})
    if (f < 0 || size_t(f) >= csg->facets.size()) return 0;
  const Facet& fp = csg->facets[size_t(p)];
  const size_t m = fp.vertexNos.size();
  size_t i = 0;
  while (i < m && fp.opposite[i] != q) i++;
  if (i == m) return 0;
  const Vec3& U = csg->vertices[size_t(fp.vertexNos[i == 0 ? m - 1 : i - 1])].coords;
  const Vec3& V = csg->vertices[size_t(fp.vertexNos[i])].coords;
  const Facet& fr = csg->facets[size_t(r)];
  const Facet& fs = csg->facets[size_t(s)];
  if (edgeInPlane(fr.n, fr.d, U, V) || edgeInPlane(fs.n, fs.d, U, V)) return 0;
  // With u_f, v_f the offsets n_f.U - d_f and n_f.V - d_f, the edge meets
  // r's plane at X = U + (V - U) u_r / (u_r - v_r), where
  // n_s.X - d_s = (u_s v_r - u_r v_s) / (v_r - u_r).
  Expansion uR, vR, uS, vS, num, den;
  planeOffset(fr.n, fr.d, U, uR);
  planeOffset(fr.n, fr.d, V, vR);
  planeOffset(fs.n, fs.d, U, uS);
  planeOffset(fs.n, fs.d, V, vS);
  den = vR;
  for (int k = 0; k < uR.n; k++) den.add(-uR.c[k]);
  crossDifference(uS, vR, uR, vS, num);
  return num.sign() * den.sign();
}

namespace {

int insideSinglePolygon(const Node* node, const Vec3& P, int j, int verbosity, const Trace& trace,
                        const EdgeCrossing* crossing);
MeshRun meshRun(const Node* node, int j, int i);
int isInsideRun(const Node* node, const Vec3& P, const MeshRun& run, int verbosity,
                const Trace& trace, const Vec3& shown, const EdgeCrossing* crossing);

// Inside test of P for the mesh of piece w, over that mesh's run of pieces
// in the leaf, untraced: 1 inside, 0 outside, -1 undetermined.
int insideRunOf(const Node* node, size_t w, const Vec3& P, const EdgeCrossing* crossing) {
  const auto& polys = node->polygons;
  const int m = polys[w]->meshno;
  int j = int(w), i = int(w) + 1;
  while (j > 0 && polys[size_t(j - 1)]->meshno == m) j--;
  while (size_t(i) < polys.size() && polys[size_t(i)]->meshno == m) i++;
  return i - j == 1 ? insideSinglePolygon(node, P, j, 0, Trace(), crossing)
                    : isInsideRun(node, P, meshRun(node, j, i), 0, Trace(), P, crossing);
}

}  // namespace

int inOpenSegmentBySides(const Node* node, size_t w, const ConvexPolygon& p, const ConvexPolygon& q,
                         const Intersection* X, int r, const Vec3& D, double mag, double tw,
                         const CSG* csg) {
  // 1: w's point comes after the crossing x along D, -1 before, 0 not told.
  auto sideOfEnd = [&](const Intersection& x) {
    if (!nearTie(tw, x.t, mag)) return 0;
    // A plane along the line (a copy of p's or q's facet) places no point.
    const double along = dot(node->polygons[w]->normal, D);
    if (!(std::fabs(along) > 0x1p-40)) return 0;
    const ConvexPolygon& crossed = x.poly == 0 ? p : q;
    const int B = crossed.points[size_t(x.edge)].borderFacet;
    if (B < 0) return 0;
    // Read as the end's own double point reads it.
    const EdgeCrossing crossing{csg, crossed.facetNo, B, (x.poly == 0 ? q : p).facetNo};
    int in = insideRunOf(node, w, x.probe, csg ? &crossing : nullptr);
    if (in < 0) return 0;
    // Past w's plane along D when the end lies on the side the line goes to.
    bool above = in == 0;
    return above == (along > 0) ? -1 : 1;
  };
  for (int s = 0; s + 1 < r; s += 2) {
    bool roundedIn = X[s].t < tw && tw < X[s + 1].t;
    int atStart = sideOfEnd(X[s]);
    int atEnd = sideOfEnd(X[s + 1]);
    bool past = atStart != 0 ? atStart > 0 : X[s].t < tw;
    bool short_ = atEnd != 0 ? atEnd < 0 : tw < X[s + 1].t;
    if (past && short_) return roundedIn ? 1 : 2;
  }
  return 0;
}

int orderOfVertexOnLine(const CSG& csg, int p, int q, const Vec3& V, int s) {
  for (int f : {p, q, s})
    if (f < 0 || size_t(f) >= csg.facets.size()) return 0;
  const OrderPlane S = orderPlane(csg, p, q, s);
  int ss = det3Sign(csg.facets[size_t(p)].n, csg.facets[size_t(q)].n, S.n);
  if (ss == 0) return 0;
  // n_s.V - d_s = (t_V - t_s)(n_s.D). The side is the one the cuts and the
  // crossings read (a point in the plane counts as below it), so the order
  // agrees with which edges the leaf search found crossing s.
  int side = dot(S.n, V) - S.d > 0 ? 1 : -1;
  return side * ss;
}

// ---------------------------------------------------------------------------
// Insideness of a point with respect to the meshes present in a leaf.

namespace {

// d - n.P for a piece, as the inside tests read it. Within rounding of the
// plane, a double point takes the exact side of its edge's crossing (as the
// smallest offset of that side), so that every reading of it agrees.
double planeposOf(const ConvexPolygon& poly, const Vec3& P, const EdgeCrossing* crossing) {
  const Vec3& n = poly.normal;
  double planepos = poly.d - dot(n, P);
  if (!crossing) return planepos;
  double mag =
      std::fabs(n.x * P.x) + std::fabs(n.y * P.y) + std::fabs(n.z * P.z) + std::fabs(poly.d);
  if (!(std::fabs(planepos) <= 0x1p-50 * mag)) return planepos;
  int side = crossing->sideOf(poly.facetNo);
  return side == 0 ? planepos : -side * 0x1p-1000;
}

int insideSinglePolygon(const Node* node, const Vec3& P, int j, int verbosity, const Trace& trace,
                        const EdgeCrossing* crossing) {
  // Inside the cell the mesh's surface is this polygon's plane.
  const ConvexPolygon& poly = *node->polygons[j];
  double planepos = planeposOf(poly, P, crossing);
  if (verbosity > 5)
    trace.print("          line with polygon %d, F%d planepos = %g\n", j, poly.facetNo, planepos);
  // A point in the plane counts as behind it, inside the mesh, as the cuts
  // and the crossings read it: a vertex of one mesh on a face of another
  // (a torus's ring on a box face it passes through) is then kept or not
  // consistently with the crossings found on its edges.
  return planepos >= 0 ? 1 : 0;
}

}  // namespace

int isInsideSinglePolygon(const Node* node, const Vec3& P, int j, int verbosity,
                          const Trace& trace) {
  return insideSinglePolygon(node, P, j, verbosity, trace, nullptr);
}

namespace {

// Smallest extent of the polygon's box across its plane's dominant axis: a
// piece that a cut left a few ulps wide has it tiny.
double thickness(const ConvexPolygon& p) {
  int k = dominantAxis(p.normal);
  double e1 = at(p.bbox.max, (k + 1) % 3) - at(p.bbox.min, (k + 1) % 3);
  double e2 = at(p.bbox.max, (k + 2) % 3) - at(p.bbox.min, (k + 2) % 3);
  return e1 < e2 ? e1 : e2;
}

// Side of P read along the segment from P to the centre A of polygon `aim`
// (whose plane does not hold P): the first of the mesh's polygons the
// segment crosses tells it. 1 inside, 0 outside; -1 when a crossing this
// segment meets on a polygon border could come first, so that another aim
// may still tell; -2 when P itself lies on a border (on the surface).
int sideTowardsAimTraced(const Node* node, const Vec3& P, int j, int i, int aim, const Vec3& A,
                         double planepos, int verbosity, const Trace& trace,
                         const EdgeCrossing* crossing) {
  Vec3 v = A - P;
  int bestExist = planepos > 0 ? 2 : 1;
  double bestT = 1;
  double undeterminedT = std::numeric_limits<double>::infinity();
  if (verbosity > 5) trace.print("          exist = %d t = %g\n", bestExist, bestT);
  for (int q = j; q < i; q++) {
    if (q == aim) continue;
    const ConvexPolygon& poly = *node->polygons[q];
    if (verbosity > 5) trace.print("        additional polygon %d, F%d (mesh %d)\n", q, poly.facetNo,
                              poly.meshno);
    Intersection r;
    segmentCrossing(poly, P, v, -planeposOf(poly, P, crossing), r);
    if (verbosity > 5) trace.print("          intersection exist = %d t = %g\n", r.exist, r.t);
    // An undetermined crossing (the line meets a border of the polygon)
    // decides nothing unless it could come first along the segment: behind
    // P or beyond a determined nearer crossing it is irrelevant (on
    // axis-aligned, round-coordinate input the line often passes exactly
    // through a cell corner behind P). Only a crossing at P itself (t = 0)
    // settles it at once.
    if (r.exist < 0) {
      if (r.t == 0) return -2;
      if (r.t > 0 && r.t < undeterminedT) undeterminedT = r.t;
      continue;
    }
    if (r.exist > 0 && 0 < r.t && r.t < bestT) {
      bestExist = r.exist;
      bestT = r.t;
      if (verbosity > 5) trace.print("            keep\n");
    }
  }
  if (verbosity > 5) trace.print("      nearest intersection exist = %d t = %g\n", bestExist, bestT);
  if (undeterminedT <= bestT) return -1;
  if (bestExist == 2) return 1;
  if (bestExist == 1) return 0;
  checkFailed("a case we did not handle ???", __FILE__, __LINE__);
}

}  // namespace

int outlineSide(const ConvexPolygon& poly, const Vec3& P) {
  // Against each edge, the sine of the angle at the edge's start, far above
  // the rounding of reading it.
  const auto& pts = poly.points;
  size_t m = pts.size();
  int side = 1;
  for (size_t i = 0; i < m; i++) {
    const Vec3& a = pts[i == 0 ? m - 1 : i - 1].coords;
    Vec3 e = pts[i].coords - a, r = P - a;
    double s = dot(cross(e, r), poly.normal);  // > 0: P on the inner side of the edge
    double margin = 0x1p-30 * length(e) * length(r);
    if (s < -margin) return -1;
    if (!(s > margin)) side = 0;
  }
  return side;
}

namespace {

// Whether P lies in the plane of the piece within the rounding of reading
// it, outside its outline: a vertex of one mesh in the plane of another's
// facet by symmetry (a box's corner straight above a sphere's extreme
// vertex, in the plane of a facet standing upright there) reads a few ulps
// off that plane, on a side only the rounding chose. A segment from P to
// the piece then runs along the surface and reaches it across the border
// of a neighbour it may or may not be read to cross. On the piece itself P
// is on the surface, where the plane's rounded side is the rule.
bool besideInPlane(const ConvexPolygon& poly, const Vec3& P) {
  const Vec3& n = poly.normal;
  double planepos = poly.d - dot(n, P);
  double mag =
      std::fabs(n.x * P.x) + std::fabs(n.y * P.y) + std::fabs(n.z * P.z) + std::fabs(poly.d);
  return std::fabs(planepos) <= 0x1p-50 * mag && outlineSide(poly, P) < 0;
}

// A crossing of the segment P -> A with a piece's plane within the segment.
struct SegmentCrossing {
  double t;
  double e;  // -n.v: > 0 where the segment runs against the outward normal
  int q;
};

// Enough for the pieces one mesh leaves in a leaf; longer runs take the
// traced path, which reads every piece.
const int kMaxRunCrossings = 64;

// sideTowardsAimTraced without its traces, reading the crossings nearest P
// first: only those up to the nearest determined one can change the answer,
// so the border test (exact orientations) runs on one or two pieces instead
// of every piece whose plane the segment meets. Gives the same answer.
int sideTowardsAim(const Node* node, const Vec3& P, int j, int i, int aim, const Vec3& A,
                   double planepos, int verbosity, const Trace& trace,
                   const EdgeCrossing* crossing) {
  if (verbosity > 5 || i - j > kMaxRunCrossings)
    return sideTowardsAimTraced(node, P, j, i, aim, A, planepos, verbosity, trace, crossing);
  const Vec3 v = A - P;
  const Vec3 B = P + v;
  SegmentCrossing c[kMaxRunCrossings];
  int n = 0;
  for (int q = j; q < i; q++) {
    if (q == aim) continue;
    const ConvexPolygon& poly = *node->polygons[q];
    const double offset = -planeposOf(poly, P, crossing);  // n.P - d
    double e = -dot(poly.normal, v);
    if (e == 0) {  // parallel: undetermined at P itself when lying in the plane
      if (offset == 0) return -2;
      continue;
    }
    double t = offset / e;
    if (t == 0) {  // only a border crossing at P itself decides here
      if (lineThroughPolygon(poly, P, B) < 0) return -2;
      continue;
    }
    // Behind P, beyond A or not a number: never nearer than the aim itself.
    if (!(t > 0 && t <= 1)) continue;
    // Insertion by t, after equal ones: ties keep the pieces' order.
    int k = n++;
    while (k > 0 && c[k - 1].t > t) {
      c[k] = c[k - 1];
      k--;
    }
    c[k] = {t, e, q};
  }
  int bestExist = planepos > 0 ? 2 : 1;
  double bestT = 1;
  for (int k = 0; k < n && c[k].t <= bestT; k++) {
    int through = lineThroughPolygon(*node->polygons[c[k].q], P, B);
    if (through < 0) return -1;  // a border crossing no nearer one settles
    if (through == 0) continue;
    if (c[k].t < bestT) {
      bestExist = c[k].e > 0 ? 1 : 2;
      bestT = c[k].t;
    }
  }
  return bestExist == 2 ? 1 : 0;
}

// Whether P lies in the plane of one of the pieces j .. i-1, strictly
// inside it, and behind or in the plane of every other piece: on the mesh's
// surface, which counts as behind that plane, inside the mesh, as the cuts
// and the crossings read a point in a plane. In front of another piece's
// plane (a point on a box's edge that rounding put inside one face's piece)
// the crossings on that plane may read it outside: left to the aims.
bool onSomePiece(const Node* node, const Vec3& P, int j, int i, int verbosity, const Trace& trace,
                 const EdgeCrossing* crossing) {
  int on = -1;
  for (int q = j; q < i; q++) {
    const ConvexPolygon& poly = *node->polygons[q];
    double planepos = planeposOf(poly, P, crossing);
    if (planepos < 0) return false;
    if (planepos == 0 && on < 0 && containsPoint(poly, P) > 0) on = q;
  }
  if (on < 0) return false;
  if (verbosity > 5)
    trace.print("        on polygon %d, F%d: inside\n", on, node->polygons[on]->facetNo);
  return true;
}

}  // namespace

namespace {

int thickestPiece(const Node* node, int j, int i) {
  int thickest = j;
  double best = -1;
  for (int q = j; q < i; q++) {
    double th = thickness(*node->polygons[q]);
    if (th > best) {
      best = th;
      thickest = q;
    }
  }
  return thickest;
}

// How far, relative to the size of the coordinates, the aim must lie behind
// the other planes of its run for a point behind them all to need no
// crossing: far beyond the rounding of the crossings' parameters.
const double kAimBehind = 1e-9;

// The aim lies clearly behind the plane of every other piece of the run (a
// convex stretch of surface, as on spheres): from a point behind all the
// planes, the segment to the aim then crosses none of them, and the point
// reads inside with no further work. Returns the scale the margin was taken
// at, 0 when the aim does not qualify.
double aimBehindScale(const Node* node, const MeshRun& r) {
  const Box& b = node->bbox;
  double R = std::max({std::fabs(b.min.x), std::fabs(b.min.y), std::fabs(b.min.z),
                       std::fabs(b.max.x), std::fabs(b.max.y), std::fabs(b.max.z),
                       std::fabs(r.aim.x), std::fabs(r.aim.y), std::fabs(r.aim.z)});
  for (int q = r.begin; q < r.end; q++) R = std::max(R, std::fabs(node->polygons[q]->d));
  if (!(R < std::numeric_limits<double>::infinity())) return 0;
  const double margin = 2 * kAimBehind * R;
  for (int q = r.begin; q < r.end; q++) {
    if (q == r.thickest) continue;
    const ConvexPolygon& poly = *node->polygons[q];
    if (!(dot(poly.normal, r.aim) - poly.d < -margin)) return 0;
  }
  return R;
}

MeshRun meshRun(const Node* node, int j, int i) {
  MeshRun r{j, i, node->polygons[j]->meshno, j, Vec3(), 0};
  if (i - j > 1) {
    r.thickest = thickestPiece(node, j, i);
    r.aim = centre(*node->polygons[r.thickest]);
    r.aimBehindScale = aimBehindScale(node, r);
  }
  return r;
}

// P reads strictly behind every plane of the run, and the aim qualifies
// (aimBehindScale) at a scale that covers P and is tried first: inside, as
// the full test finds (no piece holds P, and the segment to the aim crosses
// no plane).
bool behindConvexRun(const Node* node, const Vec3& P, const MeshRun& run,
                     const EdgeCrossing* crossing) {
  if (run.aimBehindScale == 0 ||
      !(std::max({std::fabs(P.x), std::fabs(P.y), std::fabs(P.z)}) <= run.aimBehindScale))
    return false;
  for (int q = run.begin; q < run.end; q++) {
    const ConvexPolygon& poly = *node->polygons[q];
    if (!(planeposOf(poly, P, crossing) > 0)) return false;
  }
  // Within rounding of the aim's plane and beside it, the aim waits its turn.
  return !besideInPlane(*node->polygons[run.thickest], P);
}

// Inside the run by the exact sides of the edge's crossing against the
// planes that hold P within rounding: 1 or 0, -1 when they do not tell. One
// such piece, with P clearly inside its outline, decides alone; two
// neighbours (P near their common edge) decide as their wedge does, behind
// both planes at a convex edge, behind either at a reflex one. Near that
// edge a segment aimed from P would pass the pieces' outlines, placed by
// their points, where their planes, placed by rounded offsets, put P on
// the other side: the planes decide, as for every other reading of P.
int nearPlanesSide(const Node* node, const Vec3& P, int j, int i, const EdgeCrossing& crossing) {
  int near[2], side[2], n = 0;
  for (int q = j; q < i; q++) {
    const ConvexPolygon& poly = *node->polygons[q];
    const Vec3& nq = poly.normal;
    double planepos = poly.d - dot(nq, P);
    double mag =
        std::fabs(nq.x * P.x) + std::fabs(nq.y * P.y) + std::fabs(nq.z * P.z) + std::fabs(poly.d);
    if (!(std::fabs(planepos) <= 0x1p-50 * mag)) continue;
    if (outlineSide(poly, P) < 0) continue;
    if (n == 2) return -1;
    int s = crossing.sideOf(poly.facetNo);
    if (s == 0) return -1;
    near[n] = q;
    side[n++] = s;
  }
  if (n == 0) return -1;
  if (n == 1) return outlineSide(*node->polygons[near[0]], P) > 0 ? (side[0] < 0 ? 1 : 0) : -1;
  const ConvexPolygon& a = *node->polygons[near[0]];
  const ConvexPolygon& b = *node->polygons[near[1]];
  bool neighbours = false;
  for (const auto& pt : a.points) neighbours = neighbours || pt.borderFacet == b.facetNo;
  if (!neighbours) return -1;
  // Convex when b's points lie behind a's plane, reflex in front.
  double far = 0;
  for (const auto& pt : b.points) {
    double v = a.d - dot(a.normal, pt.coords);
    if (std::fabs(v) > std::fabs(far)) far = v;
  }
  if (far == 0) return -1;
  return far > 0 ? (side[0] < 0 && side[1] < 0 ? 1 : 0) : (side[0] < 0 || side[1] < 0 ? 1 : 0);
}

// `shown`: the point the traces print (the candidate's own point when P is
// its probe).
int isInsideRun(const Node* node, const Vec3& P, const MeshRun& run, int verbosity,
                const Trace& trace, const Vec3& shown, const EdgeCrossing* crossing) {
  const int j = run.begin, i = run.end;
  if (crossing) {
    int near = nearPlanesSide(node, P, j, i, *crossing);
    if (near >= 0) {
      if (verbosity > 5) trace.print("        by the planes near it: %d\n", near);
      return near;
    }
  }
  if (verbosity <= 5 && behindConvexRun(node, P, run, crossing)) return 1;
  // Aim at a point of polygon j: the segment stays in the (convex) cell, so
  // the first of this mesh's polygons it crosses tells the side of P.
  const ConvexPolygon& first = *node->polygons[j];
  if (verbosity > 5) {
    trace.print("      isInsidePolygons (%g %g %g) %d to %d\n", shown.x, shown.y, shown.z, j, i);
    trace.print("        first polygon %d, F%d (mesh %d)\n", j, first.facetNo, first.meshno);
  }
  // On the surface, as a vertex of another mesh lying on a finely gridded
  // face, or in the rounded planes of both facets at an edge a rounding
  // error away from it (a cylinder's edge at angle pi, sin(pi) not 0).
  if (onSomePiece(node, P, j, i, verbosity, trace, crossing)) return 1;
  // P on polygon j but in front of another piece's plane: undetermined.
  if (planeposOf(first, P, crossing) == 0 && containsPoint(first, P) != 0) return -1;
  // The aim is the thickest polygon of the run: the centre of a piece a few
  // ulps wide (a facet cut a hair away from one of its edges) lies on its
  // neighbour's border within rounding, and a segment aimed there may touch
  // the surface only at that border. A polygon whose plane holds P (a vertex
  // of a sphere in the plane of a box face at 0.5, common with round
  // coordinates) cannot serve, nor one whose segment passes a polygon border
  // before its first crossing: the others are tried in order. Undetermined
  // only when no aim tells.
  // The first aim and its centre come with the run, worked out once per leaf.
  const int thickest = run.thickest;
  // First without the aims whose plane holds P within rounding while P lies
  // beside the piece; only when no other aim tells, with them as well.
  bool skipped = false;
  for (int pass = 0; pass < 2; pass++) {
    const bool skipBeside = pass == 0;
    if (!skipBeside && !skipped) break;
    for (int n = j - 1; n < i; n++) {
      int aim = n < j ? thickest : n;
      if (n >= j && aim == thickest) continue;
      const ConvexPolygon& target = *node->polygons[aim];
      Vec3 A = n < j ? run.aim : centre(target);
      double planepos = planeposOf(target, P, crossing);
      if (verbosity > 5)
        trace.print("          line with polygon centre (%g %g %g), planepos = %g\n", A.x, A.y, A.z,
                    planepos);
      if (planepos == 0) continue;
      if (skipBeside && besideInPlane(target, P)) {
        skipped = true;
        continue;
      }
      int side = sideTowardsAim(node, P, j, i, aim, A, planepos, verbosity, trace, crossing);
      if (side >= 0) return side;
      if (side == -2) {
        if (skipBeside && skipped) break;
        return -1;
      }
    }
  }
  return -1;
}

}  // namespace

int isInsidePolygons(const Node* node, const Vec3& P, int j, int i, int verbosity,
                     const Trace& trace) {
  return isInsideRun(node, P, meshRun(node, j, i), verbosity, trace, P, nullptr);
}

LeafRuns::LeafRuns(const Node* node) {
  const auto& polys = node->polygons;
  int L = int(polys.size());
  for (int j = 0; j < L;) {
    int m = polys[j]->meshno;
    int i = j + 1;
    while (i < L && polys[i]->meshno == m) i++;
    if (n_ == kInlineRuns) heap_.assign(inl_, inl_ + n_);
    MeshRun r = meshRun(node, j, i);
    if (n_ < kInlineRuns)
      inl_[n_] = r;
    else
      heap_.push_back(r);
    n_++;
    j = i;
  }
  runs_ = n_ > kInlineRuns ? heap_.data() : inl_;
}

namespace {

void printLazyStart(const Vec3& P, int a, int b, int c, int g, int keep, const MeshPos& mp,
                    int nmesh, const Trace& trace) {
  trace.print("     computeMeshposLazy (%g %g %g) ignore meshes %d %d %d (order %d), init keep = %d, "
         "init meshpos=%s\n",
         P.x, P.y, P.z, a, b, c, g, keep, mp.toString(nmesh).c_str());
}

}  // namespace

int computeMeshposLazy(const Node* node, const Vec3& P, const CSGOperation& op, int a, int b,
                       int c, int nmesh, MeshPos& meshpos, int verbosity, const Trace& trace) {
  return computeMeshposLazy(node, LeafRuns(node), P, op, a, b, c, nmesh, meshpos, verbosity, trace);
}

int computeMeshposLazy(const Node* node, const LeafRuns& runs, const Vec3& P,
                       const CSGOperation& op, int a, int b, int c, int nmesh, MeshPos& meshpos,
                       int verbosity, const Trace& trace, const Vec3* shown,
                       const EdgeCrossing* crossing) {
  const Vec3& S = shown ? *shown : P;
  meshpos = node->meshpos;
  int code = 0;
  int keep = op.keep(meshpos, a, b, c, code);
  int g = b < 0 ? 1 : (c >= 0 ? 3 : 2);
  if (verbosity > 4) printLazyStart(S, a, b, c, g, keep, meshpos, nmesh, trace);
  if (keep == 0) return code;
  if (keep == 1 && meshpos.nKnown() + g == nmesh) return code;

  // Settle the meshes present in the cell one run of polygons at a time.
  for (size_t r = 0; r < runs.size(); r++) {
    const MeshRun& run = runs[r];
    const int m = run.meshno, j = run.begin, i = run.end;
    if (m != a && m != b && m != c && !meshpos.isKnown(m)) {
      if (verbosity > 4) trace.print("      handling mesh %d: polygons %d:%d\n", m, j, i);
      int in = i - j == 1 ? insideSinglePolygon(node, P, j, verbosity, trace, crossing)
                          : isInsideRun(node, P, run, verbosity, trace, S, crossing);
      if (in == -1) return -1;
      SOLX_CHECK(in == 0 || in == 1);
      meshpos.set(m, in);
      if (verbosity > 4)
        trace.print("         update meshpos (meshno = %d, in = %d) -> %s\n", m, in,
               meshpos.toString(nmesh).c_str());
      // Once decided, the remaining runs are still settled so that a kept
      // vertex's meshpos is complete.
      if (keep == -1) {
        keep = op.keep(meshpos, a, b, c, code);
        if (verbosity > 4) trace.print("         inX = %x, keep=%d\n", code, keep);
        if (keep == 0) return code;
      }
    }
  }
  return code;
}

}  // namespace solx
