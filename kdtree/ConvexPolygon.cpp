// Facet pieces: construction from a facet, bounding box, cutting by an axis
// plane and cropping to a box.
//
// Key: k is the axis (0 x, 1 y, 2 z), x the plane's coordinate on it;
// s(i) = point i's coordinate k minus x. A point counts as "above" when
// s(i) > 0, so a point exactly in the plane belongs to the lower side.
// first_in / first_out: the first kept point after entering the kept side,
// and the first dropped point after leaving it, walking the outline in order.
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kdtree/kdtree.h"

namespace solx {

// Units of a pool are its unit size apart from huge-page aligned arenas, so
// a size that is a multiple of the line keeps every record line-aligned.
static_assert(sizeof(ConvexPolygon) % 64 == 0,
              "polygon records must stay line-aligned in the pool");
static_assert(sizeof(ConvexPolygon) <= 256, "polygon record grew");

// Default-initialised, not value-initialised: the fields get their
// initialisers, but the unit is not cleared first (every piece is written
// over at once, and clearing it cost as much as the cut).
ConvexPolygon* newPolygon(MemoryPool& pool) {
  pool.ensureUnitSize(sizeof(ConvexPolygon));
  return new (pool.allocate()) ConvexPolygon;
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
    extendBounds(lo, hi, p);
  }
  bbox.min = lo;
  bbox.max = hi;
}

namespace {

// Component k (0, 1 or 2) without the range check of operator[]: these run
// for every piece of every split.
inline double component(const Vec3& v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

// Point where the plane x_k = x crosses the edge (a, b). Interpolating from
// the end with the smaller coordinate makes the result independent of the
// direction in which the edge is walked, so both polygons sharing the edge
// get bit-identical points.
Vec3 edgeCut(const Vec3& a, const Vec3& b, int k, double x) {
  const double ak = component(a, k), bk = component(b, k);
  const bool aLow = ak < bk;
  const Vec3& L = aLow ? a : b;
  const Vec3& H = aLow ? b : a;
  const double Lk = aLow ? ak : bk, Hk = aLow ? bk : ak;
  double t = (x - Lk) / (Hk - Lk);
  double u = 1 - t;
  Vec3 p(u * L.x + t * H.x, u * L.y + t * H.y, u * L.z + t * H.z);
  (k == 0 ? p.x : k == 1 ? p.y : p.z) = x;
  return p;
}

void reverseRange(PolygonPoints& pts, size_t i, size_t j) {
  while (i + 1 < j) {
    --j;
    std::swap(pts[i], pts[j]);
    ++i;
  }
}

// Rotates points [0, n) left by r, in place (three reversals).
void rotateLeft(PolygonPoints& pts, size_t n, size_t r) {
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

template <class Points>
Crossings findCrossings(const Points& pts, size_t n, int k, double x) {
  Crossings c;
  bool prevAbove = component(pts[n - 1].coords, k) - x > 0;
  for (size_t i = 0; i < n; i++) {
    double s = component(pts[i].coords, k) - x;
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
PolygonPoint cutPointBefore(const PolygonPoints& pts, size_t n, size_t i, int k, double x,
                            bool onFace) {
  const PolygonPoint& at = pts[i];
  return {edgeCut(pts[(i + n - 1) % n].coords, at.coords, k, x), -1, onFace ? -1 : at.borderFacet};
}

// pts[0, kept) holds the kept run of the outline, from the first point
// after entering the kept side to the last one before leaving it. Appends A
// (where the outline leaves) and B (where it entered), skipping exact
// duplicates; false when fewer than 3 points remain (the kept run is then
// still in pts[0, kept), for the caller to inspect and discard).
bool closePiece(PolygonPoints& pts, size_t kept, const PolygonPoint& A, const PolygonPoint& B) {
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
void handOverOwnedVertices(const PolygonPoint* from, size_t kept, PolygonPoint* to, size_t m, int k,
                           double x) {
  for (size_t i = 0; i < kept; i++) {
    if (from[i].vertexNo < 0) continue;
    size_t best = m;
    double bestDist = HUGE_VAL;
    for (size_t j = 0; j < m; j++) {
      if (to[j].vertexNo >= 0 || component(to[j].coords, k) != x) continue;
      Vec3 dv = to[j].coords - from[i].coords;
      double dist = dot(dv, dv);
      if (dist < bestDist) {
        bestDist = dist;
        best = j;
      }
    }
    if (best < m) to[best].vertexNo = from[i].vertexNo;
  }
}

// One piece into out: the kept run ring[start ...] of `kept` points (the
// outline wraps at n), then A (where the outline leaves the kept side) and
// B (where it entered), skipping exact duplicates; B equal to the first
// point makes that point's incoming edge a cell face. Returns the number of
// points; fewer than 3 is a collapsed piece.
size_t buildPiece(const PolygonPoint* ring, size_t n, size_t start, size_t kept,
                  const PolygonPoint& A, const PolygonPoint& B, PolygonPoint* out) {
  for (size_t i = 0, j = start; i < kept; i++) {
    out[i] = ring[j];
    if (++j == n) j = 0;
  }
  bool addA = A.coords != out[kept - 1].coords;
  bool addB = B.coords != A.coords && B.coords != out[0].coords;
  if (B.coords == out[0].coords) out[0].borderFacet = -1;
  size_t m = kept;
  if (addA) out[m++] = A;
  if (addB) out[m++] = B;
  return m;
}

// Writes m points into a piece record and computes its box as computeBBox
// does, in the same pass. pts must have room for the whole inline array:
// it is copied at its fixed size, a few vector moves, where a copy of m
// points became a string instruction slower to start than the move itself.
// A longer outline goes to the heap whole.
void storePiece(ConvexPolygon& poly, const PolygonPoint* pts, size_t m) {
  auto& v = poly.points;
  const size_t N = sizeof v.inl / sizeof v.inl[0];
  v.resize(m);
  if (m <= N)
    std::memcpy(static_cast<void*>(v.inl), pts, sizeof v.inl);
  else
    std::memcpy(static_cast<void*>(v.data()), pts, sizeof(PolygonPoint) * m);
  Vec3 lo(kHuge, kHuge, kHuge), hi(-kHuge, -kHuge, -kHuge);
  for (size_t i = 0; i < m; i++) {
    const Vec3& q = pts[i].coords;
    extendBounds(lo, hi, q);
  }
  poly.bbox.min = lo;
  poly.bbox.max = hi;
}

// Cut of a polygon that has points strictly on both sides, from a plain copy
// of its outline (ring, n points): both pieces are built in local arrays and
// written once into their records, the upper one into a new unit, the lower
// one in place. Same pieces as clipping a copy each way, apart from the
// hand-over of the input vertices of a collapsed piece.
void cutStraddling(ConvexPolygon& p, const PolygonPoint* ring, size_t n, const Crossings& c, int k,
                   double x, MemoryPool& pool, ConvexPolygon*& lower, ConvexPolygon*& upper,
                   PolygonPoint* upPts, PolygonPoint* lowPts) {
  int first_in = c.up, first_out = c.down;  // of the upper piece
  SOLX_CHECK(first_in >= 0 && first_out >= 0);
  size_t up = size_t(c.up), down = size_t(c.down);
  const PolygonPoint& atUp = ring[up];
  const PolygonPoint& atDown = ring[down];
  PolygonPoint enterUp = {edgeCut(ring[(up + n - 1) % n].coords, atUp.coords, k, x), -1,
                          atUp.borderFacet};
  PolygonPoint enterDown = {edgeCut(ring[(down + n - 1) % n].coords, atDown.coords, k, x), -1,
                            atDown.borderFacet};
  PolygonPoint enterUpOnFace = {enterUp.coords, -1, -1};
  PolygonPoint enterDownOnFace = {enterDown.coords, -1, -1};

  size_t keptUp = (down + n - up) % n, keptLow = (up + n - down) % n;
  size_t mUp = buildPiece(ring, n, up, keptUp, enterDown, enterUpOnFace, upPts);
  size_t mLow = buildPiece(ring, n, down, keptLow, enterUp, enterDownOnFace, lowPts);
  bool upOk = mUp >= 3, lowOk = mLow >= 3;
  if (!upOk && lowOk) handOverOwnedVertices(upPts, keptUp, lowPts, mLow, k, x);
  if (!lowOk && upOk) handOverOwnedVertices(lowPts, keptLow, upPts, mUp, k, x);
  if (upOk) {
    ConvexPolygon* u = newPolygon(pool);
    u->facetNo = p.facetNo;
    u->meshno = p.meshno;
    u->normal = p.normal;
    u->d = p.d;
    storePiece(*u, upPts, mUp);
    upper = u;
  } else {
    upper = nullptr;
  }
  if (lowOk) {
    storePiece(p, lowPts, mLow);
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
    // The outline and both pieces (each at most n + 1 points) in one buffer:
    // on the stack for the usual few points, left unconstructed (the points
    // are plain data, every one is written before its value is used). Each
    // piece's slots run at least to the inline array's size past its start
    // (storePiece copies that much).
    const size_t kLocal = 32;
    alignas(PolygonPoint) unsigned char local[sizeof(PolygonPoint) * (3 * kLocal + 2)];
    std::vector<PolygonPoint> big;
    PolygonPoint* ring = reinterpret_cast<PolygonPoint*>(local);
    if (n > kLocal) {
      big.resize(3 * n + 2);
      ring = big.data();
    }
    const size_t N = sizeof points.inl / sizeof points.inl[0];
    // The whole inline array, a fixed size the compiler copies with a few
    // vector moves (a copy of n points became a string instruction, slower
    // to start than these bytes take to move); slots past n land where the
    // pieces are built later and are overwritten there. A longer outline
    // lives wholly on the heap.
    if (n <= N)
      std::memcpy(static_cast<void*>(ring), points.inl, sizeof points.inl);
    else
      std::memcpy(static_cast<void*>(ring), points.data(), sizeof(PolygonPoint) * n);
    Crossings c = findCrossings(ring, n, k, x);
    if (c.smin < 0 && c.smax > 0)
      return cutStraddling(*this, ring, n, c, k, x, pool, lower, upper, ring + n, ring + 2 * n + 1);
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
