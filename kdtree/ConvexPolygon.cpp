// Facet pieces: construction from a facet, bounding box, cutting by an axis
// plane and cropping to a box.
//
// Key: k is the axis (0 x, 1 y, 2 z), x the plane's coordinate on it;
// s(i) = point i's coordinate k minus x. A point counts as "above" when
// s(i) > 0, so a point exactly in the plane belongs to the lower side.
// first_in / first_out: the first kept point after entering the kept side,
// and the first dropped point after leaving it, walking the outline in order.
#include <cmath>
#include <new>
#include <utility>

#include "kdtree/kdtree.h"

namespace solx {

ConvexPolygon* newPolygon(MemoryPool& pool) {
  pool.ensureUnitSize(sizeof(ConvexPolygon));
  return new (pool.allocate()) ConvexPolygon();
}

ConvexPolygon* newPolygon(MemoryPool& pool, const ConvexPolygon& src) {
  pool.ensureUnitSize(sizeof(ConvexPolygon));
  return new (pool.allocate()) ConvexPolygon(src);
}

// The destructor frees the point storage beyond the inline part.
void deletePolygon(MemoryPool& pool, ConvexPolygon* p) {
  if (isWholeFacet(p)) return;
  p->~ConvexPolygon();
  pool.release(p);
}

// Each input vertex is owned by the polygon of the first facet in its
// facetNos list; the other polygons at that vertex hold -1.
void ConvexPolygon::initFromFacet(const CSG& csg, int fno) {
  const Facet& f = csg.facets[size_t(fno)];
  facetNo = fno;
  meshno = f.meshno;
  normal = f.n;
  d = f.d;
  size_t nv = f.vertexNos.size();
  bool hasOpposite = f.opposite.size() == nv;
  points.resize(nv);
  for (size_t i = 0; i < nv; i++) {
    int v = f.vertexNos[i];
    const Vertex& vx = csg.vertices[size_t(v)];
    PolygonPoint& p = points[i];
    p.coords = vx.coords;
    p.vertexNo = (!vx.facetNos.empty() && vx.facetNos[0] == fno) ? v : -1;
    p.borderFacet = hasOpposite ? f.opposite[i] : -1;
  }
  computeBBox();
}

// Same as extending the empty box by every point (coordinates that are not
// numbers are skipped), written so that it compiles to min/max instructions.
void ConvexPolygon::computeBBox() {
  Vec3 lo(kHuge, kHuge, kHuge), hi(-kHuge, -kHuge, -kHuge);
  for (size_t i = 0; i < points.size(); i++) {
    const Vec3& p = points[i].coords;
    lo.x = p.x < lo.x ? p.x : lo.x;
    lo.y = p.y < lo.y ? p.y : lo.y;
    lo.z = p.z < lo.z ? p.z : lo.z;
    hi.x = p.x > hi.x ? p.x : hi.x;
    hi.y = p.y > hi.y ? p.y : hi.y;
    hi.z = p.z > hi.z ? p.z : hi.z;
  }
  bbox.min = lo;
  bbox.max = hi;
}

namespace {

// Point where the plane x_k = x crosses the edge (a, b). Interpolating from
// the end with the smaller coordinate makes the result independent of the
// direction in which the edge is walked, so both polygons sharing the edge
// get bit-identical points.
Vec3 edgeCut(const Vec3& a, const Vec3& b, int k, double x) {
  const Vec3& L = a[k] < b[k] ? a : b;
  const Vec3& H = a[k] < b[k] ? b : a;
  double t = (x - L[k]) / (H[k] - L[k]);
  double u = 1 - t;
  Vec3 p(u * L.x + t * H.x, u * L.y + t * H.y, u * L.z + t * H.z);
  p[k] = x;
  return p;
}

void reverseRange(VectorPreferredSize<PolygonPoint, 6>& pts, size_t i, size_t j) {
  while (i + 1 < j) {
    --j;
    std::swap(pts[i], pts[j]);
    ++i;
  }
}

// Rotates points [0, n) left by r, in place (three reversals).
void rotateLeft(VectorPreferredSize<PolygonPoint, 6>& pts, size_t n, size_t r) {
  if (r == 0) return;
  reverseRange(pts, 0, r);
  reverseRange(pts, r, n);
  reverseRange(pts, 0, n);
}

}  // namespace

namespace {

// Where the outline crosses the plane: `up` is the last point above whose
// predecessor is not, `down` the last point not above whose predecessor is;
// smin / smax the extreme signed distances (coordinates that are not
// numbers are skipped).
struct Crossings {
  int up = -1, down = -1;
  double smin = HUGE_VAL, smax = -HUGE_VAL;
};

Crossings findCrossings(const VectorPreferredSize<PolygonPoint, 6>& pts, size_t n, int k, double x) {
  Crossings c;
  bool prevAbove = pts[n - 1].coords[k] - x > 0;
  for (size_t i = 0; i < n; i++) {
    double s = pts[i].coords[k] - x;
    if (s < c.smin) c.smin = s;
    if (s > c.smax) c.smax = s;
    bool above = s > 0;
    if (above != prevAbove) (above ? c.up : c.down) = int(i);
    prevAbove = above;
  }
  return c;
}

// The cut point on the edge that ends at point i, tagged as the piece of
// that edge (borderFacet of point i) or as lying on the cell face (-1).
PolygonPoint cutPointBefore(const VectorPreferredSize<PolygonPoint, 6>& pts, size_t n, size_t i, int k,
                            double x, bool onFace) {
  const PolygonPoint& at = pts[i];
  return {edgeCut(pts[(i + n - 1) % n].coords, at.coords, k, x), -1, onFace ? -1 : at.borderFacet};
}

// pts[0, kept) holds the kept run of the outline, from the first point
// after entering the kept side to the last one before leaving it. Appends A
// (where the outline leaves) and B (where it entered), skipping exact
// duplicates; false when fewer than 3 points remain (the kept run is then
// still in pts[0, kept), for the caller to inspect and discard).
bool closePiece(VectorPreferredSize<PolygonPoint, 6>& pts, size_t kept, const PolygonPoint& A,
                const PolygonPoint& B) {
  bool addA = A.coords != pts[kept - 1].coords;
  bool addB = B.coords != A.coords && B.coords != pts[0].coords;
  if (B.coords == pts[0].coords) pts[0].borderFacet = -1;
  size_t m = kept;
  pts.resize(kept + (addA ? 1 : 0) + (addB ? 1 : 0));
  if (addA) pts[m++] = A;
  if (addB) pts[m++] = B;
  return m >= 3;
}

}  // namespace

bool ConvexPolygon::clip(int k, double x, bool keepUpper) {
  size_t n = points.size();
  if (n < 3) return n > 0;
  Crossings c = findCrossings(points, n, k, x);
  if (c.smin >= 0 || c.smax <= 0) {
    bool keepAll = (c.smin >= 0) == keepUpper;
    if (!keepAll) points.clear();
    return keepAll;
  }
  int first_in = keepUpper ? c.up : c.down, first_out = keepUpper ? c.down : c.up;
  SOLX_CHECK(first_in >= 0 && first_out >= 0);
  size_t in = size_t(first_in), out = size_t(first_out);
  PolygonPoint A = cutPointBefore(points, n, out, k, x, false);
  PolygonPoint B = cutPointBefore(points, n, in, k, x, true);
  rotateLeft(points, n, in);
  if (closePiece(points, (out + n - in) % n, A, B)) return true;
  points.clear();
  return false;
}

namespace {

// A piece can collapse below 3 points when its only point on its side lies a
// rounding error off the plane (both cut points round to the same place).
// Its input vertices must not vanish with it: each moves to the nearest
// made point in the plane of the surviving piece, so every input vertex keeps
// exactly one owner.
void handOverOwnedVertices(const VectorPreferredSize<PolygonPoint, 6>& from, size_t kept,
                           VectorPreferredSize<PolygonPoint, 6>& to, int k, double x) {
  for (size_t i = 0; i < kept; i++) {
    if (from[i].vertexNo < 0) continue;
    size_t best = to.size();
    double bestDist = HUGE_VAL;
    for (size_t j = 0; j < to.size(); j++) {
      if (to[j].vertexNo >= 0 || to[j].coords[k] != x) continue;
      Vec3 dv = to[j].coords - from[i].coords;
      double dist = dot(dv, dv);
      if (dist < bestDist) {
        bestDist = dist;
        best = j;
      }
    }
    if (best < to.size()) to[best].vertexNo = from[i].vertexNo;
  }
}

// Cut of a polygon that has points strictly on both sides: one scan serves
// both pieces, the upper one is written straight into a new unit and the
// lower one is made in place. Same pieces as clipping a copy each way,
// apart from the hand-over of the input vertices of a collapsed piece.
void cutStraddling(ConvexPolygon& p, const Crossings& c, int k, double x, MemoryPool& pool,
                   ConvexPolygon*& lower, ConvexPolygon*& upper) {
  VectorPreferredSize<PolygonPoint, 6>& pts = p.points;
  size_t n = pts.size();
  int first_in = c.up, first_out = c.down;  // of the upper piece
  SOLX_CHECK(first_in >= 0 && first_out >= 0);
  size_t up = size_t(c.up), down = size_t(c.down);
  PolygonPoint enterUp = cutPointBefore(pts, n, up, k, x, false);
  PolygonPoint enterDown = cutPointBefore(pts, n, down, k, x, false);
  PolygonPoint enterUpOnFace = {enterUp.coords, -1, -1};
  PolygonPoint enterDownOnFace = {enterDown.coords, -1, -1};

  ConvexPolygon* u = newPolygon(pool);
  u->facetNo = p.facetNo;
  u->meshno = p.meshno;
  u->normal = p.normal;
  u->d = p.d;
  size_t keptUp = (down + n - up) % n;
  u->points.resize(keptUp);
  for (size_t i = 0; i < keptUp; i++) u->points[i] = pts[(up + i) % n];
  bool upOk = closePiece(u->points, keptUp, enterDown, enterUpOnFace);

  rotateLeft(pts, n, down);
  size_t keptLow = (up + n - down) % n;
  bool lowOk = closePiece(pts, keptLow, enterUp, enterDownOnFace);

  if (!upOk && lowOk) handOverOwnedVertices(u->points, keptUp, pts, k, x);
  if (!lowOk && upOk) handOverOwnedVertices(pts, keptLow, u->points, k, x);
  if (upOk) {
    u->computeBBox();
    upper = u;
  } else {
    deletePolygon(pool, u);
    upper = nullptr;
  }
  if (lowOk) {
    p.computeBBox();
    lower = &p;
  } else {
    lower = nullptr;
    deletePolygon(pool, &p);
  }
}

}  // namespace

void ConvexPolygon::cut(int k, double x, MemoryPool& pool, ConvexPolygon*& lower,
                        ConvexPolygon*& upper) {
  if (x >= bbox.max[k]) {
    lower = this;
    upper = nullptr;
    return;
  }
  if (x <= bbox.min[k]) {
    lower = nullptr;
    upper = this;
    return;
  }
  size_t n = points.size();
  if (n >= 3) {
    Crossings c = findCrossings(points, n, k, x);
    if (c.smin < 0 && c.smax > 0) return cutStraddling(*this, c, k, x, pool, lower, upper);
  }
  // A box that disagrees with the points (coordinates that are not
  // numbers): clip a copy each way.
  ConvexPolygon* up = newPolygon(pool, *this);
  if (up->clip(k, x, true)) {
    up->computeBBox();
    upper = up;
  } else {
    deletePolygon(pool, up);
    upper = nullptr;
  }
  if (clip(k, x, false)) {
    computeBBox();
    lower = this;
  } else {
    lower = nullptr;
    deletePolygon(pool, this);  // nothing of this object is touched afterwards
  }
}

bool ConvexPolygon::cropToBox(const Box& box) {
  bool strictlyInside = true, overlaps = true;
  for (int k = 0; k < 3; k++) {
    if (!(bbox.min[k] > box.min[k] && bbox.max[k] < box.max[k])) strictlyInside = false;
    if (!(bbox.min[k] < box.max[k] && bbox.max[k] > box.min[k])) overlaps = false;
  }
  if (strictlyInside) return true;
  if (!overlaps) return false;
  for (int k = 0; k < 3; k++) {
    if (!clip(k, box.min[k], true)) return false;
    if (!clip(k, box.max[k], false)) return false;
  }
  computeBBox();
  return true;
}

}  // namespace solx
