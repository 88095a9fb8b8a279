// Geometry of facet pieces inside one kd-tree leaf: the common segment of two
// convex polygons and lazy inside/outside tests of a point.
//
// Key to the notation:
//   - plane: unit normal n out of the mesh, offset d, n.x = d for its points;
//     planepos of P is d - n.P: positive behind the facet (inside the mesh).
//   - Intersection.exist: 1 the line (or segment) enters the polygon / mesh
//     there, 2 it leaves, 0 none, -1 undetermined (exactly on a plane/border).
//   - `edge` i: the crossed edge runs from point i-1 to point i.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/CSG.h"
#include "core/MeshPos.h"
#include "core/Vector.h"
#include "core/bitvectors.h"
#include "kdtree/kdtree.h"

namespace solx {

struct Intersection {
  int32_t exist = 0;
  Vec3 point;
  // The point the inside tests read, for a crossing of an input edge: on
  // the axes where both ends of the edge have one coordinate, that
  // coordinate exactly (`point` keeps the rounding of the line's origin and
  // is what the result holds).
  Vec3 probe;
  double t = 0;
  int32_t poly = 0;
  int32_t edge = 0;
};

// Boxes of two pieces apart on some axis by more than the rounding of their
// coordinates there. Pieces whose boxes touch within rounding (a piece cut a
// hair away from the point where edges of two meshes cross exactly) must
// still meet: their pair may be the one that claims the vertex there.
inline bool apartOnAxis(double aMin, double aMax, double bMin, double bMax) {
  double gap = aMin > bMax ? aMin - bMax : (bMin > aMax ? bMin - aMax : 0);
  if (!(gap > 0)) return false;
  double mag = std::fabs(aMin);
  for (double v : {aMax, bMin, bMax}) mag = std::fabs(v) > mag ? std::fabs(v) : mag;
  return gap > mag * 0x1p-40;
}
inline bool boxesApart(const Box& a, const Box& b) {
  return apartOnAxis(a.min.x, a.max.x, b.min.x, b.max.x) ||
         apartOnAxis(a.min.y, a.max.y, b.min.y, b.max.y) ||
         apartOnAxis(a.min.z, a.max.z, b.min.z, b.max.z);
}

// Geometry of one facet piece (a ConvexPolygon of the tree).
// Number of edges of the piece whose ends read on different sides of the
// plane (n, d), as the common segment search reads them; stops at 3. Two
// pieces find no common segment when both counts are at most 2 and one is 0.
int countSideChanges(const ConvexPolygon& poly, const Vec3& n, double d);
// Centre of the points, weighted slightly unequally (off the symmetries).
Vec3 centre(const ConvexPolygon& poly);
// Crossings of the line O + t dir, lying in the polygon's plane, with its
// edges; 3 when more than two (not a convex polygon).
int allLineInPlaneIntersections(const ConvexPolygon& poly, const Vec3& origin, const Vec3& dir,
                                Intersection* out);
// The common segment of two pieces on the line where their planes meet.
// `cell`: the box of the leaf holding both pieces; their crossings of its
// faces then sort to the ends of the line's stretch in the cell.
int polygonIntersections(const ConvexPolygon& poly, const ConvexPolygon& other, Vec3& origin,
                         Vec3& dir, Intersection* out, CSG& csg, const Box* cell = nullptr);
void segmentIntersection(const ConvexPolygon& poly, const Vec3& P, const Vec3& v,
                         Intersection& out);
// 1 inside, 0 outside, -1 on the border; for a point of the polygon's plane.
int containsPoint(const ConvexPolygon& poly, const Vec3& Q);
// For a point of the polygon's plane, by a margin far above rounding: 1
// clearly inside every edge, -1 clearly outside some edge, 0 near the border.
int outlineSide(const ConvexPolygon& poly, const Vec3& Q);

// Order of two points on the line where the planes of facets p and q meet,
// along n_p x n_q: the point on facet r's plane against the point on facet
// s's plane. -1 when r's comes first, 1 when it comes after, 0 for r == s or
// a line that meets neither plane. Exact on the facets' planes; where the
// two points coincide (edges of two meshes crossing exactly, common on
// axis-aligned input) the tie is broken as if every plane were pushed
// outwards by its own infinitesimal, larger for smaller facet numbers, so
// that every pair of pieces, every cell and every facet sees the same order.
// Where r (or s) meets p or q along a flat edge (coplanar facets), the
// point is that edge's, marked by a plane through the edge across the facets.
int orderOnLine(const CSG& csg, int p, int q, int r, int s);
// Whether the point of the plane of piece w at tw on the common line of
// pieces p and q (direction D; crossings X[0..r) in pairs, from
// polygonIntersections; mag: the largest coordinate of their boxes, which
// bounds the rounding of t) lies strictly inside one of the segments. Where tw
// ties with an end that an input edge makes, the end decides by its inside
// state for w's mesh, the state its vertex carries: inside, it lies behind
// w's plane (an edge lying in a face of another mesh counts inside that
// mesh, as a point in a plane does, and the face's plane then cuts the
// pieces along the edge). 0 outside, 1 inside, 2 inside only by that rule
// (the rounded parameters tie or disagree).
// `csg`: the facet table the ends' edges come from (none: rounded readings only).
int inOpenSegmentBySides(const Node* node, size_t w, const ConvexPolygon& p, const ConvexPolygon& q,
                         const Intersection* X, int r, const Vec3& D, double mag, double tw,
                         const CSG* csg = nullptr);

// Order of an input vertex V lying on the line of facets p and q against the
// point of facet s on it, as above: -1 when V comes first.
int orderOfVertexOnLine(const CSG& csg, int p, int q, const Vec3& V, int s);

// A double point: the input edge between facets p and q (of one mesh)
// crossing facet r's plane. Its side of another facet's plane follows
// exactly from the edge's end vertices and the two planes, by the order
// along the edge of the points where they cross it, where the rounded point
// cannot tell: an edge of one mesh passing within rounding of another's (a
// cylinder's edge at angle pi, sin pi not 0) puts the crossing a hair from
// that mesh's planes, and the rounded readings of the candidates around it
// disagree on the side.
struct EdgeCrossing {
  const CSG* csg = nullptr;
  int p = -1, q = -1, r = -1;
  // 1 in front of facet s's plane (outside its mesh), -1 behind; 0 when the
  // crossing lies in that plane or the edge within rounding of r's or s's
  // plane (contacts, left to the rounded reading and its rule that a point
  // in a plane lies behind it), or p and q share no edge.
  int sideOf(int s) const;
};

// One mesh's pieces in a leaf (polygons j .. i-1, consecutive: a leaf keeps
// its polygons grouped by mesh), with what every inside test against them
// reads first: the piece it aims at (the thickest) and that piece's centre.
struct MeshRun {
  int32_t begin, end, meshno, thickest;
  Vec3 aim;
  // Non-zero when the aim lies clearly behind every other piece's plane
  // (a convex stretch): the size of the coordinates that margin covers.
  double aimBehindScale;
};

// The runs of a leaf, worked out once for all the points tested in it.
class LeafRuns {
 public:
  explicit LeafRuns(const Node* node);
  size_t size() const { return n_; }
  const MeshRun& operator[](size_t r) const { return runs_[r]; }

 private:
  static const size_t kInlineRuns = 64;  // one per mesh in the usual leaf
  size_t n_ = 0;
  MeshRun inl_[kInlineRuns];
  std::vector<MeshRun> heap_;
  const MeshRun* runs_ = inl_;
};

// Returns the in-code (in2 / in4 / in8 after b, c) or -1 when some mesh could
// not be decided; `meshpos` holds the states settled so far. `shown`, when
// given, is the point the traces print instead of P (a candidate tested at
// its probe).
// `crossing`, when given, is the double point P stands for: within rounding
// of a piece's plane, P's side is read from its edge's crossing exactly.
int computeMeshposLazy(const Node* node, const LeafRuns& runs, const Vec3& P,
                       const CSGOperation& op, int a, int b, int c, int nmesh, MeshPos& meshpos,
                       int verbosity, const Trace& trace = Trace(), const Vec3* shown = nullptr,
                       const EdgeCrossing* crossing = nullptr);
int computeMeshposLazy(const Node* node, const Vec3& P, const CSGOperation& op, int a, int b, int c,
                       int nmesh, MeshPos& meshpos, int verbosity,
                       const Trace& trace = Trace());
int isInsideSinglePolygon(const Node* node, const Vec3& P, int j, int verbosity,
                          const Trace& trace = Trace());
int isInsidePolygons(const Node* node, const Vec3& P, int j, int i, int verbosity,
                     const Trace& trace = Trace());

}  // namespace solx
