// Exact copies among the input meshes. Identical meshes put coplanar
// polygons into every cell along their surface: no split separates them and
// every leaf pairs each polygon with all its copies. A copy's inside state is
// its original's everywhere, so the kd-tree holds the original only and the
// operation reads the original's state for every copy (core/copies_operation).
#pragma once

#include <cstdint>

namespace solx {

class CSG;

// Fills csg.meshCopyOf: for every mesh, the first mesh with exactly the same
// facets (the same vertex coordinates in the same cyclic order, facets in
// any order, index lists rotated or vertices numbered differently), or the
// mesh itself. A mirrored mesh is not a copy: its facets turn the other way.
// Meshes without facets, or with coordinates that are not finite, are never
// copies. Returns the number of meshes that are copies of earlier ones.
int32_t findMeshCopies(CSG& csg);

}  // namespace solx
