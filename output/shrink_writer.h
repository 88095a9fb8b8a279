// The "-shrink" result output: every loop is shrunk towards its centre and
// cut into triangles, each loop with its own copies of its vertices, so a
// viewer sees through the result's edges.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CSG.h"
#include "core/Vector.h"
#include "core/VectorPreferredSize.h"
#include "facets/PolygonTesselator.h"

namespace solx {

struct SimpleMesh {
  std::vector<Vec3> points;
  std::vector<VectorPreferredSize<int32_t, 3>> facets;  // point indices
  std::vector<int32_t> facetMeshNos;                    // one per facet

  // OFF with a colour and alpha per facet; throws Failure when the file
  // cannot be written.
  void saveOFF(const char* path) const;
};

// Triangle-mode tessellator feeding a SimpleMesh; the vertex data are
// indices into the mesh's points.
class Tesselator : public PolygonTesselator {
 public:
  explicit Tesselator(SimpleMesh& mesh_) : PolygonTesselator(true), mesh(mesh_) {}
  void emitPolygon(int n, const intptr_t* data) override;

  // Appends the shrunk triangles of every loop of the facet.
  void shrinkFacet(const Facet& facet, const std::vector<Vertex>& vertices, double factor);

  SimpleMesh& mesh;
  int32_t meshno = 0;
};

}  // namespace solx
