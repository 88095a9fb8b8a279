// The plane of an input facet, wanted by the cone builder, the topology and
// the perturbation alike.
#pragma once

#include <vector>

#include "core/CSG.h"

namespace solx {

// Sets facet.n and facet.d from its vertices (not finite for degenerate facets).
void computeFacetPlane(Facet& facet, const std::vector<Vertex>& vertices);

}  // namespace solx
