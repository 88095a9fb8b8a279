// The plane of an input facet, wanted by the cone builder, the topology and
// the perturbation alike.
#pragma once

#include <cmath>
#include <vector>

#include "core/CSG.h"

namespace solx {

// Sets facet.n and facet.d from its vertices (not finite for degenerate facets).
void computeFacetPlane(Facet& facet, const std::vector<Vertex>& vertices);

// Whether the facet bounds anything: zero-area facets (all points on one
// line, fewer than three points) have no plane.
inline bool hasPlane(const Facet& facet) { return std::isfinite(facet.d); }

}  // namespace solx
