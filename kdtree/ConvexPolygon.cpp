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

ConvexPolygon* newPolygon(MemoryPool& pool) { return new (pool.allocate()) ConvexPolygon(); }

ConvexPolygon* newPolygon(MemoryPool& pool, const ConvexPolygon& src) {
  return new (pool.allocate()) ConvexPolygon(src);
}

// The destructor frees the point storage beyond the inline part.
void deletePolygon(MemoryPool& pool, ConvexPolygon* p) {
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

void ConvexPolygon::computeBBox() {
  bbox = Box();
  for (size_t i = 0; i < points.size(); i++) bbox.extend(points[i].coords);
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

bool ConvexPolygon::clip(int k, double x, bool keepUpper) {
  size_t n = points.size();
  if (n < 3) return n > 0;

  int first_in = -1, first_out = -1;
  double smin = HUGE_VAL, smax = -HUGE_VAL;  // a coordinate that is not a number is skipped
  bool prevAbove = points[n - 1].coords[k] - x > 0;
  for (size_t i = 0; i < n; i++) {
    double s = points[i].coords[k] - x;
    if (s < smin) smin = s;
    if (s > smax) smax = s;
    bool above = s > 0;
    if (above != prevAbove) {
      if (above == keepUpper) first_in = int(i);
      else first_out = int(i);
    }
    prevAbove = above;
  }
  if (smin >= 0 || smax <= 0) {
    bool keepAll = (smin >= 0) == keepUpper;
    if (!keepAll) points.clear();
    return keepAll;
  }
  SOLX_CHECK(first_in >= 0 && first_out >= 0);

  size_t in = size_t(first_in), out = size_t(first_out);
  if (out < in) out += n;
  size_t kept = out - in;
  const PolygonPoint& beforeOut = points[(out - 1) % n];
  const PolygonPoint& atOut = points[out % n];
  const PolygonPoint& beforeIn = points[(in + n - 1) % n];
  const PolygonPoint& atIn = points[in];
  PolygonPoint A{edgeCut(beforeOut.coords, atOut.coords, k, x), -1, atOut.borderFacet};
  PolygonPoint B{edgeCut(beforeIn.coords, atIn.coords, k, x), -1, -1};
  Vec3 lastKept = beforeOut.coords;

  rotateLeft(points, n, in);
  size_t m = kept;
  bool addA = A.coords != lastKept;
  bool addB = B.coords != A.coords && B.coords != points[0].coords;
  if (B.coords == points[0].coords) points[0].borderFacet = -1;
  points.resize(m + (addA ? 1 : 0) + (addB ? 1 : 0));
  if (addA) points[m++] = A;
  if (addB) points[m++] = B;
  if (m < 3) {
    points.clear();
    return false;
  }
  return true;
}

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
