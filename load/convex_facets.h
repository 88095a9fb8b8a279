// Input facets as the kd-tree needs them: convex.
#pragma once

#include <cstdint>
#include <vector>

namespace solx {

class CSG;

// Replaces every planar facet that is not convex (an L-shaped or star-shaped
// cap, as CAD exports write them) by the triangles of its ear cutting, in
// place: the triangles take the facet's position in the table, so the
// facets of one mesh stay consecutive and convex facets keep their order.
// Deterministic. Returns the number of facets split; with none, the store
// is left untouched. When `origin` is given and facets were split, it
// receives for every facet of the new table its number before the split,
// so results can still name the input facet they come from.
int splitNonConvexFacets(CSG& csg, std::vector<int32_t>* origin = nullptr);

}  // namespace solx
