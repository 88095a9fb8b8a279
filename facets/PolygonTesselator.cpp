// Receiving side of the GLU tessellator.
//
// Key to the notation:
//   - GLU delivers primitives: separate triangles (type 4), strips (5) and
//     fans (6); a vertex's "data" is the vertex number (or point index) we
//     passed to gluTessVertex, carried as a pointer-sized integer.
//   - Merging mode accumulates the triangles of a fan or strip into
//     `polygon` while it stays strictly convex. N is the normal of the
//     primitive's first triangle, with the sign this code's tests expect.
//     b and c are the two newest boundary points where the next vertex
//     attaches, a and d the boundary points just beyond them:
//       fan:   boundary w0=b, a=w1, ..., d, c (newest)
//       strip: b the newest even-index point, c the newest odd-index one.
//     A new point p is accepted when the corner at b (between p and a) and
//     the corner at c (between d and p) both turn strictly left about N.
//   - Triangle mode passes every triangle on at once, in the orientation
//     GLU meant (strip triangles alternate their vertex order).
#include "facets/PolygonTesselator.h"

#include <GL/glu.h>

#include <cstdio>
#include <vector>

#include "core/check.h"

namespace solx {

namespace {

constexpr int kTriangles = GL_TRIANGLES;     // 4
constexpr int kStrip = GL_TRIANGLE_STRIP;    // 5
constexpr int kFan = GL_TRIANGLE_FAN;        // 6

void GLAPIENTRY beginCallback(GLenum type, void* self) {
  static_cast<PolygonTesselator*>(self)->begin(int(type));
}

void GLAPIENTRY vertexCallback(void* data, void* self) {
  static_cast<PolygonTesselator*>(self)->addVertex(reinterpret_cast<intptr_t>(data));
}

void GLAPIENTRY endCallback(void* self) { static_cast<PolygonTesselator*>(self)->end(); }

template <class F>
_GLUfuncptr gluCallback(F* f) {
  return reinterpret_cast<_GLUfuncptr>(f);
}

void sub(const double* a, const double* b, double* out) {
  out[0] = a[0] - b[0];
  out[1] = a[1] - b[1];
  out[2] = a[2] - b[2];
}

void crossProduct(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// ((p - o) x (q - o)) . n
double turn(const double* p, const double* q, const double* o, const double* n) {
  double u[3], v[3], w[3];
  sub(p, o, u);
  sub(q, o, v);
  crossProduct(u, v, w);
  return w[0] * n[0] + w[1] * n[1] + w[2] * n[2];
}

void copy3(const double* from, double* to) {
  to[0] = from[0];
  to[1] = from[1];
  to[2] = from[2];
}

// The small-vector is not contiguous past its inline part: polygons are
// handed to emitPolygon from a stack buffer, or from the heap when large.
class FlatPolygon {
 public:
  explicit FlatPolygon(size_t n) : data_(n <= kStack ? stack_ : (big_.resize(n), big_.data())) {}
  intptr_t* data() { return data_; }

 private:
  static constexpr size_t kStack = 64;
  intptr_t stack_[kStack];
  std::vector<intptr_t> big_;
  intptr_t* data_;
};

}  // namespace

PolygonTesselator::PolygonTesselator(bool justTriangles) : just_triangles(justTriangles) {
  m_pTess = gluNewTess();
  SOLX_CHECK(m_pTess);
  gluTessCallback(m_pTess, GLU_TESS_BEGIN_DATA, gluCallback(&beginCallback));
  gluTessCallback(m_pTess, GLU_TESS_VERTEX_DATA, gluCallback(&vertexCallback));
  gluTessCallback(m_pTess, GLU_TESS_END_DATA, gluCallback(&endCallback));
}

PolygonTesselator::~PolygonTesselator() {
  gluDeleteTess(m_pTess);
  polygon.freeHeap();
}

void PolygonTesselator::vertexCoords(intptr_t, double*) const {}

void PolygonTesselator::begin(int type) {
  primType = type;
  polygon.clear();
  nReceived = 0;
}

void PolygonTesselator::end() {
  if (just_triangles) return;
  if (primType == kFan)
    flushFan();
  else if (primType == kStrip)
    flushStrip();
}

void PolygonTesselator::flushFan() {
  size_t n = polygon.size();
  FlatPolygon flat(n);
  for (size_t i = 0; i < n; i++) flat.data()[i] = polygon[i];
  emitPolygon(int(n), flat.data());
}

// A strip's vertices alternate between the two sides of the band: the
// boundary cycle runs up one side and back down the other.
void PolygonTesselator::flushStrip() {
  size_t n = polygon.size();
  FlatPolygon flat(n);
  size_t k = 0;
  size_t firstSide = ((nReceived - int32_t(n)) % 2 != 0) ? 0 : 1;
  for (size_t i = firstSide; i < n; i += 2) flat.data()[k++] = polygon[i];
  for (size_t i = n; i-- > 0;)
    if (i % 2 != firstSide) flat.data()[k++] = polygon[i];
  emitPolygon(int(n), flat.data());
}

namespace {

// First triangle of a fan or strip: sets the attachment points and N.
void startConvexPolygon(PolygonTesselator& t) {
  auto& polygon = t.polygon;
  auto &ptA = t.ptA, &ptB = t.ptB, &ptC = t.ptC, &ptD = t.ptD;
  double p0[3] = {0, 0, 0}, p1[3] = {0, 0, 0}, p2[3] = {0, 0, 0};
  t.vertexCoords(polygon[0], p0);
  t.vertexCoords(polygon[1], p1);
  t.vertexCoords(polygon[2], p2);
  if (t.primType == kFan) {
    copy3(p0, ptB);
    copy3(p1, ptA);
    copy3(p1, ptD);
    copy3(p2, ptC);
  } else {
    copy3(p0, ptA);
    copy3(p0, ptD);
    copy3(p2, ptB);
    copy3(p1, ptC);
  }
  double u[3], v[3];
  sub(ptB, ptA, u);
  sub(ptC, ptA, v);
  crossProduct(u, v, t.normal);
}

bool keepsConvex(const PolygonTesselator& t, const double* p) {
  const double *ptA = t.ptA, *ptB = t.ptB, *ptC = t.ptC, *ptD = t.ptD, *normal = t.normal;
  double e[3], f[3], g[3];
  sub(ptC, ptD, e);  // (p - c) x (c - d)
  sub(p, ptC, f);
  crossProduct(f, e, g);
  double atC = g[0] * normal[0] + g[1] * normal[1] + g[2] * normal[2];
  return turn(p, ptA, ptB, normal) > 0 && atC > 0;
}

void addFanVertex(PolygonTesselator& t, intptr_t data, const double* p) {
  auto& polygon = t.polygon;
  auto &ptA = t.ptA, &ptC = t.ptC, &ptD = t.ptD;
  if (keepsConvex(t, p)) {
    polygon.push_back(data);
    copy3(ptC, ptD);
    copy3(p, ptC);
    return;
  }
  t.flushFan();
  intptr_t centre = polygon[0], lastV = polygon.back();
  polygon.clear();
  polygon.push_back(centre);
  polygon.push_back(lastV);
  polygon.push_back(data);
  copy3(ptC, ptA);
  copy3(ptC, ptD);
  copy3(p, ptC);
}

void addStripVertex(PolygonTesselator& t, intptr_t data, const double* p, int32_t index) {
  auto& polygon = t.polygon;
  auto &ptA = t.ptA, &ptB = t.ptB, &ptC = t.ptC, &ptD = t.ptD;
  bool even = index % 2 == 0;
  if (keepsConvex(t, p)) {
    polygon.push_back(data);
    if (even) {
      copy3(ptB, ptA);
      copy3(p, ptB);
    } else {
      copy3(ptC, ptD);
      copy3(p, ptC);
    }
    return;
  }
  t.flushStrip();
  intptr_t s0 = polygon[polygon.size() - 2], s1 = polygon.back();
  polygon.clear();
  polygon.push_back(s0);
  polygon.push_back(s1);
  polygon.push_back(data);
  double* side = even ? ptB : ptC;
  copy3(side, ptA);
  copy3(side, ptD);
  copy3(p, side);
}

}  // namespace

void PolygonTesselator::addVertex(intptr_t data) {
  if (just_triangles) {
    addVertexTriangles(data);
    return;
  }
  if (primType == kTriangles) {
    polygon.push_back(data);
    if (polygon.size() == 3) {
      intptr_t tri[3] = {polygon[0], polygon[1], polygon[2]};
      emitPolygon(3, tri);
      polygon.clear();
    }
    return;
  }
  double p[3] = {0, 0, 0};
  vertexCoords(data, p);
  int32_t index = nReceived;
  if (polygon.size() < 3) {
    polygon.push_back(data);
    if (polygon.size() == 3) startConvexPolygon(*this);
  } else if (primType == kFan) {
    addFanVertex(*this, data, p);
  } else {
    addStripVertex(*this, data, p, index);
  }
  if (primType == kStrip) nReceived++;
}

void PolygonTesselator::addVertexTriangles(intptr_t data) {
  int32_t k = nReceived;
  if (k < 3) {
    polygon.push_back(data);
    nReceived++;
    if (k == 2) {
      intptr_t tri[3] = {polygon[0], polygon[1], polygon[2]};
      emitPolygon(3, tri);
      if (primType == kTriangles) {
        nReceived = 0;
        polygon.clear();
      }
    }
    return;
  }
  if (primType == kFan) {
    polygon[1] = polygon[2];
    polygon[2] = data;
  } else if (primType == kStrip) {
    nReceived++;
    if (k % 2 == 0) {
      polygon[0] = polygon[1];
      polygon[1] = polygon[2];
      polygon[2] = data;
    } else {
      polygon[0] = polygon[2];
      polygon[2] = data;
    }
  } else {
    SOLX_CHECK(false);
  }
  intptr_t tri[3] = {polygon[0], polygon[1], polygon[2]};
  emitPolygon(3, tri);
  if (primType == kStrip && k % 2 != 0) polygon[1] = polygon[0];
}

FacetTesselator::FacetTesselator(bool justTriangles, const std::vector<Vertex>& vertices_,
                                 int verbosity_, const Trace& trace_)
    : PolygonTesselator(justTriangles), vertices(vertices_), verbosity(verbosity_), trace(trace_) {}

// GLU hands out triangles of zero area where a contour runs straight on
// through a vertex; they bound nothing and the neighbouring polygons
// already cover the line.
static bool hasNoArea(const std::vector<Vertex>& vertices, int n, const intptr_t* data) {
  Vec3 s(0, 0, 0);
  const Vec3& o = vertices[size_t(data[0])].coords;
  for (int i = 1; i + 1 < n; i++)
    s = s + cross(vertices[size_t(data[i])].coords - o, vertices[size_t(data[i + 1])].coords - o);
  return s.x == 0 && s.y == 0 && s.z == 0;
}

void FacetTesselator::emitPolygon(int n, const intptr_t* data) {
  SOLX_CHECK(!just_triangles || n == 3);
  if (hasNoArea(vertices, n, data)) return;
  if (verbosity > 6) trace.print("             emitPolygon [ ");
  for (int i = 0; i < n; i++) {
    newVertexNos.push_back(int32_t(data[i]));
    if (verbosity > 6) trace.print("V%d ", int(data[i]));
  }
  if (verbosity > 6) trace.print("]\n");
  newLoops.push_back(int32_t(newVertexNos.size()));
}

void FacetTesselator::vertexCoords(intptr_t data, double* out) const {
  const Vec3& c = vertices[size_t(data)].coords;
  out[0] = c.x;
  out[1] = c.y;
  out[2] = c.z;
}

}  // namespace solx
