// KD-tree cells (Node) and facet pieces (ConvexPolygon).
//
// Key to the notation:
//   - a polygon point's `borderFacet` belongs to the edge that ENDS at that
//     point (from point i-1 to point i); it is -1 when that edge lies on a
//     cell face (made by a cut).
//   - `vertexNo` is set only in the polygon cut from the vertex's first facet
//     (first entry of its facetNos), so each input vertex is owned once.
//   - child1 is the lower half (coordinate below the split value), child2 the
//     upper half. Node names: "<" + '1'/'2' per level + ">", root "<>".
//   - node state: New, Split, Leaf, NotNeeded (the operation is constant there).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CSG.h"
#include "core/InlineList.h"
#include "core/MemoryPool.h"
#include "core/MeshPos.h"
#include "core/Vector.h"
#include "core/VectorPreferredSize.h"

namespace solx {

struct Node;

struct PolygonPoint {
  Vec3 coords;
  int32_t vertexNo;
  int32_t borderFacet;
};

// Five points inline: a triangle cut by a cell face has at most five, and
// the record (four lines instead of five) is what the polygon pool fills.
// A longer outline moves to the heap whole.
using PolygonPoints = InlineList<PolygonPoint, 5>;

// Laid out for the splits, which read a piece's box and mesh first and
// often nothing else: box, numbers and point count share the record's first
// cache line (records are line-aligned in the pool), the inline points fill
// most of the next three.
struct alignas(64) ConvexPolygon {
  Box bbox;
  int32_t facetNo = -1;
  int32_t meshno = -1;
  PolygonPoints points;
  Vec3 normal;
  double d = 0;

  // --- kdtree/ConvexPolygon.cpp
  void initFromFacet(const CSG& csg, int fno);  // root polygon of facet fno
  void computeBBox();
  // Splits by the plane x_k = x into a lower and an upper piece (either may
  // be null). The polygon itself becomes one of the pieces or goes back to
  // the pool; a straddling polygon costs one extra pool unit.
  void cut(int k, double x, MemoryPool& pool, ConvexPolygon*& lower, ConvexPolygon*& upper);
  // Keeps the part on one side of x_k = x, in place; returns false if empty.
  bool clip(int k, double x, bool keepUpper);
  // Clips to the box; returns whether anything is left.
  bool cropToBox(const Box& box);
  // Its geometry inside a leaf: vertices/node_geometry.h.
};

// Pool helpers: polygons and nodes never come from the general heap.
ConvexPolygon* newPolygon(MemoryPool& pool);                       // default-initialised
ConvexPolygon* newPolygon(MemoryPool& pool, const ConvexPolygon& src);  // copy
void deletePolygon(MemoryPool& pool, ConvexPolygon* p);  // a whole-facet entry owns nothing

// --- kdtree/whole_facets.cpp
// Whole facets: a facet that no split has cut yet needs no polygon record.
// A node's list holds it as its facet number, tagged in the low bit of the
// pointer (records are aligned, so a real polygon never has that bit), and
// the record is built from the facet only when a split cuts it or when its
// cell is searched. Building every root polygon up front took more memory
// than the meshes themselves, most of it written once and read once in a
// leaf. Splitting reads whole facets through their vertices; anything else
// that reads points calls makePolygons (or entryPolygon) first.
inline bool isWholeFacet(const ConvexPolygon* p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }
// The facet number sits in bits 1-32 and its mesh above them: the splits
// group entries by mesh, and reading the mesh from the facet table cost a
// cache miss per entry.
inline int32_t wholeFacetNo(const ConvexPolygon* p) {
  return int32_t(uint32_t(reinterpret_cast<uintptr_t>(p) >> 1));
}
inline int32_t wholeFacetMeshno(const ConvexPolygon* p) {
  return int32_t(reinterpret_cast<uintptr_t>(p) >> 33);
}
inline ConvexPolygon* wholeFacetEntry(int32_t fno, int32_t meshno) {
  return reinterpret_cast<ConvexPolygon*>((uintptr_t(uint32_t(meshno)) << 33) |
                                          (uintptr_t(uint32_t(fno)) << 1) | 1);
}
// Inline: the splits call these once per entry of every node they cut.
inline int32_t entryFacetNo(const ConvexPolygon* e) {
  return isWholeFacet(e) ? wholeFacetNo(e) : e->facetNo;
}
inline int32_t entryMeshno(const CSG&, const ConvexPolygon* e) {
  return isWholeFacet(e) ? wholeFacetMeshno(e) : e->meshno;
}
size_t entryPointCount(const CSG& csg, const ConvexPolygon* e);
// Bounding box of a whole facet: the box its root polygon would have.
Box facetBoxFromVertices(const CSG& csg, int32_t fno);
// Bounds on axis k of a box that holds it, from the store's facetBoxes once
// the root is built; false before that, or when the table does not hold
// the axis (then only the exact box knows).
inline bool wholeFacetOuterBounds(const CSG& csg, int32_t fno, int k, double& lo, double& hi) {
  return size_t(fno) < csg.facetBoxes.size() &&
         csg.facetBoxGrid.bounds(csg.facetBoxes[size_t(fno)], k, lo, hi);
}
// Whether that outer box lies within b; false when it is not known.
inline bool wholeFacetOuterBoxWithin(const CSG& csg, int32_t fno, const Box& b) {
  return size_t(fno) < csg.facetBoxes.size() &&
         csg.facetBoxGrid.within(csg.facetBoxes[size_t(fno)], b);
}
// Sizes the store's facetBoxes to the facet table (empty boxes); with
// populateOnThreads (inside Workers::run), the pages are faulted in by the
// arena's threads first.
void makeFacetBoxTable(CSG& csg, bool populateOnThreads = false);
// The polygon an entry stands for; a whole facet's is built into scratch.
const ConvexPolygon& entryPolygon(const CSG& csg, const ConvexPolygon* e, ConvexPolygon& scratch);
// Replaces the whole-facet entries [i0, i1) of the node's list by records
// from the polygon pool, in place (order kept).
void makePolygons(CSG& csg, Node& node, size_t i0 = 0, size_t i1 = SIZE_MAX);

struct Node {
  Node* parent = nullptr;
  Node* child1 = nullptr;
  Node* child2 = nullptr;
  int32_t depth = 0;
  Box bbox;
  // The numbers appear in the tree logs and traces.
  enum State : int32_t { New = 0, Split = 1, Leaf = 2, NotNeeded = 3 };
  State state = New;
  VectorPreferredSize<ConvexPolygon*, 16> polygons;
  double splitValue = 0;
  int32_t splitDim = -1;
  MeshPos meshpos;
  int32_t cyclesStart = 0;
  int32_t cyclesEnd = 0;
  int32_t cyclesMark = 0;
  int32_t npolyInit = 0;

  // --- kdtree/Node.cpp
  std::string name() const;
  void split(CSG& csg);
  void splitAt(CSG& csg, int k, double x);
  int cropPolygons(int i0, int i1, const Box& box, CSG& csg);
  void startTimer();
  void stopTimer();
};

// A split coordinate for the node on axis k near a, kept off the points of
// its pieces as the splits of the tree are (strictly between two adjacent
// point coordinates; below them first with downFirst). A coordinate on or
// beyond the cell's faces, or a cell without room, keeps a.
double splitOffPoints(const CSG& csg, const Node& node, int k, double a, bool downFirst);

Node* newNode(MemoryPool& pool, Node* parent);
void deleteNode(MemoryPool& pool, Node* node);  // checks polygons.empty()
// Makes `node` the store's tree, released with the store.
void setRoot(CSG& csg, Node* node);

// --- kdtree/split_progress.cpp
// True when the last splits above the node left every polygon in it: the
// polygons meet in a region that splitting does not separate (a vertex or
// an edge where many facets meet, coplanar or parallel facets closer than
// any useful cell), so the node is searched as it is. Splits of cells
// shallower than forcedDepth were placed by the expansion, not chosen, and
// do not count; nor do splits that crossed only a few of the polygons (they
// trimmed empty space around them, past facets that reach far out).
bool splitsStalled(const Node& node, int32_t forcedDepth);

// Partial selection used to pick a split coordinate; returns v[q] after it.
double partialSelect(double* v, int n, int q);

// Mesh side of a cell face: pieces [i0, i1) of one mesh in a child.
// Max: pieces in the lower child, decides the upper child (1: surface faces
// up, region above is outside; 0: inside; -1: cannot tell).
// Min: pieces in the upper child (1: surface faces up, region below inside).
// Whole-facet entries need the store (csg).
int getMeshSideMax(const VectorPreferredSize<ConvexPolygon*, 16>& polys, int i0, int i1, int dim,
                   double eps, int verbose, const Trace& trace = Trace(), const CSG* csg = nullptr);
int getMeshSideMin(const VectorPreferredSize<ConvexPolygon*, 16>& polys, int i0, int i1, int dim,
                   double eps, int verbose, const Trace& trace = Trace(), const CSG* csg = nullptr);

// --- kdtree/crop_expand.cpp
Node* expandForIntersection(CSG& csg);
void cropRoot(CSG& csg, const Box& box);

// --- kdtree/tree_stats.cpp
int32_t cycleCounter();
void printTreeStats(const CSG& csg);
void logTree(const CSG& csg, const char* path, int format);  // throws Failure
void saveTreeOFF(const CSG& csg, const char* path);            // throws Failure
void saveNodeOFF(const CSG& csg, const Node* node, const char* path, int meshFilter);  // throws Failure

}  // namespace solx
