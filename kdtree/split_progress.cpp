// Stop rule for cells whose splits make no progress.
//
// Every facet has at most one piece in a cell (facets and cells are convex),
// so a child holding as many polygons as its parent holds a piece of every
// facet the parent held: that split separated nothing for this cell. Many
// facets through one point or line, or identical and nearly coplanar
// facets, would otherwise be split down to the minimum cell volume with the
// same polygons in every cell, each cell searched again at quadratic cost.
// Three splits in a row (one per axis for a cube-like cell) that separated
// nothing mean the polygons share a region that halving does not resolve.
#include "kdtree/kdtree.h"

namespace solx {

namespace {
const int kStalledSplits = 2;
}  // namespace

bool splitsStalled(const Node& node, int32_t forcedDepth) {
  const int32_t n = int32_t(node.polygons.size());
  const Node* a = node.parent;
  for (int i = 0; i < kStalledSplits; i++, a = a->parent)
    if (!a || !a->parent || a->depth < forcedDepth || a->npolyInit != n) return false;
  return true;
}

}  // namespace solx
