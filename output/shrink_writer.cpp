#include "output/shrink_writer.h"

#include <GL/glu.h>

#include <cstdio>

#include "core/OutputFile.h"
#include "output/output.h"

namespace solx {

void SimpleMesh::saveOFF(const char* path) const {
  OutputFile out(path);
  FILE* f = out.get();
  fprintf(f, "OFF\n%zd %zd 0\n", points.size(), facets.size());
  for (const Vec3& p : points) fprintf(f, "%g %g %g\n", p.x, p.y, p.z);
  for (size_t i = 0; i < facets.size(); i++) {
    const VectorPreferredSize<int32_t, 3>& facet = facets[i];
    fprintf(f, "%ld  ", long(facet.size()));
    for (size_t j = 0; j < facet.size(); j++) fprintf(f, "%d ", facet[j]);
    const float* colour = meshColors[facetMeshNos[i] % 6];
    fprintf(f, "%g %g %g 1\n", colour[0], colour[1], colour[2]);
  }
  out.commit();
}

void Tesselator::emitPolygon(int, const intptr_t* data) {
  VectorPreferredSize<int32_t, 3> triangle;
  for (int i = 0; i < 3; i++) triangle.push_back(int32_t(data[i]));
  mesh.facets.push_back(std::move(triangle));
  mesh.facetMeshNos.push_back(meshno);
}

// Each loop goes to GLU on its own and without a normal: GLU derives the
// plane from the contour, and a hole's loop is filled like any other.
void Tesselator::shrinkFacet(const Facet& facet, const std::vector<Vertex>& vertices,
                             double factor) {
  meshno = facet.meshno;
  int p = 0;
  for (size_t k = 0; k < facet.result().loops.size(); k++) {
    int e = facet.result().loops[k];
    if (e <= p) continue;  // an empty loop draws nothing
    Vec3 c;
    for (int j = p; j < e; j++) c += vertices[size_t(facet.result().outputVertexNos[j])].coords;
    double n = double(e - p);
    c = Vec3(c.x / n, c.y / n, c.z / n);
    gluTessBeginPolygon(m_pTess, static_cast<PolygonTesselator*>(this));
    gluTessBeginContour(m_pTess);
    for (int j = p; j < e; j++) {
      const Vec3& P = vertices[size_t(facet.result().outputVertexNos[j])].coords;
      Vec3 shrunk = c + (P - c) * (1 - factor);
      intptr_t index = intptr_t(mesh.points.size());
      mesh.points.push_back(shrunk);
      double coords[3] = {shrunk.x, shrunk.y, shrunk.z};
      gluTessVertex(m_pTess, coords, reinterpret_cast<void*>(index));
    }
    gluTessEndContour(m_pTess);
    gluTessEndPolygon(m_pTess);
    p = e;
  }
}

void writeShrunkOFF(CSG& csg, const char* path, double factor) {
  SimpleMesh mesh;
  // Every loop of k corners gives k points and (without crossings) k - 2
  // triangles: reserve once instead of growing through the whole result.
  size_t corners = 0, loops = 0;
  for (const Facet& facet : csg.facets) {
    corners += facet.result().outputVertexNos.size();
    loops += facet.result().loops.size();
  }
  mesh.points.reserve(corners);
  mesh.facets.reserve(corners > 2 * loops ? corners - 2 * loops : 0);
  mesh.facetMeshNos.reserve(mesh.facets.capacity());
  Tesselator tesselator(mesh);
  for (const Facet& facet : csg.facets) tesselator.shrinkFacet(facet, csg.vertices, factor);
  mesh.saveOFF(path);
}

}  // namespace solx
