// Input facets as the kd-tree needs them: convex.
#pragma once

namespace solx {

class CSG;

// Replaces every planar facet that is not convex (an L-shaped or star-shaped
// cap, as CAD exports write them) by the triangles of its ear cutting, in
// place: the triangles take the facet's position in the table, so the
// facets of one mesh stay consecutive and convex facets keep their order.
// Deterministic. Returns the number of facets split; with none, the store
// is left untouched.
int splitNonConvexFacets(CSG& csg);

}  // namespace solx
