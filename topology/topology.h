// Surface adjacency computed after loading: facet planes, the ordered fan of
// facets around each input vertex and each facet's neighbour across each edge.
// Entry i of a facet's `opposite` belongs to the edge vertexNos[i-1] -> [i].
#pragma once

#include <vector>

#include "core/CSG.h"
#include "core/facet_plane.h"

namespace solx {

void reorderFacetsInVertex(int v, Vertex& vertex, std::vector<Facet>& facets, CSG& csg);
// Reference direction of the line where facet F meets facet G (not normalised).
Vec3 edgeDirection(CSG& csg, int F, int G);

}  // namespace solx
