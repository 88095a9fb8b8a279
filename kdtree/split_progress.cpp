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
//
// Such a split also cut every polygon its other child holds (a polygon
// wholly on that side would be missing here), so the sibling's count is the
// number of polygons the plane crossed. A plane that crossed few of them
// passed through space most polygons do not reach: it trimmed the cell
// towards them, which is progress. Long slivers across a cell (a chained
// result with facets of almost no area reaching far out) otherwise kept
// every cell around a sphere of tens of thousands of facets from splitting:
// each cut peeled one sliver end away and the rest stayed, so the sphere
// was searched as one leaf at quadratic and cubic cost.
#include "kdtree/kdtree.h"

namespace solx {

namespace {
const int kStalledSplits = 2;
// A split that crossed fewer than 1 in kFewCrossed of the polygons trimmed
// the cell; it still counts as progress.
const int64_t kFewCrossed = 64;
}  // namespace

bool splitsStalled(const Node& node, int32_t forcedDepth) {
  const int32_t n = int32_t(node.polygons.size());
  const Node* child = &node;
  const Node* a = node.parent;
  for (int i = 0; i < kStalledSplits; i++, child = a, a = a->parent) {
    if (!a || !a->parent || a->depth < forcedDepth || a->npolyInit != n) return false;
    const Node* sibling = a->child1 == child ? a->child2 : a->child1;
    if (!sibling || int64_t(sibling->npolyInit) * kFewCrossed < int64_t(n)) return false;
  }
  return true;
}

}  // namespace solx
