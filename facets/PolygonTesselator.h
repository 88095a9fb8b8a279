// Tessellation of output loops with the GLU tessellator: GLU's triangles,
// fans and strips are merged back into convex polygons, or passed on as
// triangles (just_triangles).
#pragma once

#include <cstdint>
#include <vector>

#include "core/CSG.h"
#include "core/VectorPreferredSize.h"

struct GLUtesselator;

namespace solx {

class PolygonTesselator {
 public:
  explicit PolygonTesselator(bool justTriangles);
  virtual ~PolygonTesselator();
  PolygonTesselator(const PolygonTesselator&) = delete;
  PolygonTesselator& operator=(const PolygonTesselator&) = delete;

  virtual void emitPolygon(int n, const intptr_t* data) = 0;
  virtual void vertexCoords(intptr_t data, double* out) const;

  // GLU callbacks land here.
  void begin(int type);
  void addVertex(intptr_t data);
  void addVertexTriangles(intptr_t data);
  void end();
  void flushFan();
  void flushStrip();

  bool just_triangles;
  GLUtesselator* m_pTess = nullptr;
  int32_t primType = 0;
  int32_t nReceived = 0;
  VectorPreferredSize<intptr_t, 3> polygon;
  double normal[3] = {0, 0, 0};
  double ptA[3] = {0, 0, 0}, ptB[3] = {0, 0, 0}, ptC[3] = {0, 0, 0}, ptD[3] = {0, 0, 0};
};

class FacetTesselator : public PolygonTesselator {
 public:
  FacetTesselator(bool justTriangles, const std::vector<Vertex>& vertices, int verbosity,
                  const Trace& trace = Trace());
  void emitPolygon(int n, const intptr_t* data) override;
  void vertexCoords(intptr_t data, double* out) const override;

  const std::vector<Vertex>& vertices;
  int verbosity;
  Trace trace;
  PackedList<int32_t> newVertexNos;
  PackedList<int32_t> newLoops;
};

// Two flags: whether the "same" and the "diff" loops need tessellation.
void needTesselate(const CSG& csg, const Facet& facet, bool& same, bool& diff);
bool is_convex(const CSG& csg, const Facet& facet, int s, int e, const Vec3& normal);
void tesselateFacet(CSG& csg, Facet& facet);

}  // namespace solx
