// Optional preparations of the fresh root: carving a cell around the box
// where the extents of all meshes overlap, and cropping the input to a box.
//
// Key: lo[m] / hi[m] is the extent of mesh m's points on the current axis in
// the current node; c = max lo, e = min hi: the overlap of all extents.
#include <cmath>
#include <cstdio>
#include <vector>

#include "kdtree/kdtree.h"

namespace solx {

namespace {

// Overlap [c, e] of the extents of meshes 0..nmesh-1 along axis k; a mesh
// without points in the node contributes an empty extent.
void meshOverlap(const Node& node, int nmesh, int k, double& c, double& e) {
  std::vector<double> lo(size_t(nmesh), HUGE_VAL), hi(size_t(nmesh), -HUGE_VAL);
  for (size_t i = 0; i < node.polygons.size(); i++) {
    const ConvexPolygon& p = *node.polygons[i];
    size_t m = size_t(p.meshno);
    for (size_t j = 0; j < p.points.size(); j++) {
      double v = p.points[j].coords[k];
      lo[m] = std::fmin(lo[m], v);
      hi[m] = std::fmax(hi[m], v);
    }
  }
  c = -HUGE_VAL;
  e = HUGE_VAL;
  for (size_t m = 0; m < size_t(nmesh); m++) {
    c = std::fmax(c, lo[m]);
    e = std::fmin(e, hi[m]);
  }
}

}  // namespace

Node* expandForIntersection(CSG& csg) {
  if (csg.verbosity > 0)
    csg.trace.print("expandForIntersection: making 6 levels of kdtree around a bounding box of the result\n");
  Node* node = csg.root;
  for (int k = 0; k < 3; k++) {
    double c, e;
    makePolygons(csg, *node);
    meshOverlap(*node, csg.nmesh, k, c, e);
    if (csg.verbosity > 0) csg.trace.print("  In dimension %d: range %g to %g\n", k, c, e);
    // The overlap's ends are extreme points of the meshes (a box's face, a
    // sphere's pole): the planes move off them, outwards, so that no facet
    // lies in a placed plane and the overlap stays in the middle cell.
    node->startTimer();
    node->splitAt(csg, k, splitOffPoints(csg, *node, k, c, true));
    Node* upper = node->child2;
    upper->stopTimer();
    upper->startTimer();
    upper->splitAt(csg, k, splitOffPoints(csg, *upper, k, e, false));
    node = upper->child1;
    node->stopTimer();
  }
  csg.forcedSplitDepth = node->depth;
  return node;
}

int Node::cropPolygons(int i0, int i1, const Box& box, CSG& csg) {
  if (csg.verbosity > 4)
    csg.trace.print("    Node::cropPolygons: cropping polygons %d:%d/%zd to bbox (%g %g %g)-(%g %g %g)\n", i0, i1,
           polygons.size(), box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z);
  int removed = 0;
  makePolygons(csg, *this, size_t(i0), size_t(i1));
  for (int i = i0; i < i1; i++) {
    ConvexPolygon*& p = polygons[size_t(i)];
    if (!p || p->cropToBox(box)) continue;
    deletePolygon(csg.polygonPool, p);
    p = nullptr;
    removed++;
  }
  if (csg.verbosity > 4) csg.trace.print("      removed %d/%d polygons\n", removed, i1 - i0);
  return removed;
}

void cropRoot(CSG& csg, const Box& box) {
  Node* root = csg.root;
  if (!root) return;
  root->cropPolygons(0, int(root->polygons.size()), box, csg);
  size_t kept = 0;
  uint64_t survivors = 0;
  for (size_t i = 0; i < root->polygons.size(); i++) {
    ConvexPolygon* p = root->polygons[i];
    if (!p) continue;
    survivors |= uint64_t(1) << p->meshno;
    root->polygons[kept++] = p;
  }
  root->polygons.resize(kept);
  uint64_t lost = allMeshesMask(csg.nmesh) & ~survivors;
  if (lost != root->meshpos.known) csg.errors.add("after cropping to bbox, some meshes are lost");
  root->bbox = box;
}

}  // namespace solx
