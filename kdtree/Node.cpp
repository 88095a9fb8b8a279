// KD-tree cells: pool allocation, names, splitting, the root and the tree's
// teardown.
//
// Key: k is the split axis, x (splitValue) the split coordinate; child1 gets
// the pieces below x, child2 those above. A "mesh group" is the run of
// consecutive polygons of one mesh in a node's list (the list is grouped by
// mesh and every split keeps the order). eps = cell extent on k * 1e-8.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "kdtree/kdtree.h"

namespace solx {

Node* newNode(MemoryPool& pool, Node* parent) {
  pool.ensureUnitSize(sizeof(Node));
  Node* node = new (pool.allocate()) Node();
  node->parent = parent;
  node->depth = parent ? parent->depth + 1 : 0;
  return node;
}

void setRoot(CSG& csg, Node* node) {
  csg.root = node;
  csg.releaseTree = [](CSG& c) { c.destroyTree(); };
}

void deleteNode(MemoryPool& pool, Node* node) {
  const auto& polygons = node->polygons;
  SOLX_CHECK(polygons.empty());
  node->~Node();
  pool.release(node);
}

std::string Node::name() const {
  size_t levels = 0;
  for (const Node* n = this; n->parent; n = n->parent) levels++;
  std::string s(levels + 2, '<');
  s[levels + 1] = '>';
  size_t pos = levels;
  for (const Node* n = this; n->parent; n = n->parent) s[pos--] = n == n->parent->child1 ? '1' : '2';
  return s;
}

void Node::startTimer() {
  if (cyclesStart == 0) cyclesStart = cyclesMark = cycleCounter();
}

void Node::stopTimer() {
  if (cyclesEnd == 0) cyclesEnd = cycleCounter();
}

// Partial quickselect: stops as soon as a partition boundary falls on q.
// Afterwards every value before q is no greater than every value from q on.
double partialSelect(double* v, int n, int q) {
  int i0 = 0, i1 = n;
  for (;;) {
    SOLX_CHECK(i1 - i0 > 1 && q > i0 && q < i1);
    double pivot = v[i0];
    int i = i0, r = i1, lim;
    for (;;) {
      bool found = false;
      while (i < r - 1) {
        if (v[++i] > pivot) {
          found = true;
          break;
        }
      }
      if (!found) {
        lim = r;
        break;
      }
      found = false;
      while (r - 1 > i) {
        if (!(v[--r] > pivot)) {
          std::swap(v[i], v[r]);
          found = true;
          break;
        }
      }
      if (!found) {
        lim = i;
        break;
      }
    }
    SOLX_CHECK(lim > i0);
    if (lim == i1) {
      std::swap(v[i0], v[i1 - 1]);
      lim = i1 - 1;
    }
    if (lim == q) return v[q];
    if (q < lim) i1 = lim;
    else i0 = lim;
  }
}

namespace {

// Componentwise minimum of the minimum corners and maximum of the maximum
// corners (a polygon's empty axis, from coordinates that are not numbers,
// leaves the node's box alone).
void extendByBox(Box& b, const Box& o) {
  b.min.x = o.min.x < b.min.x ? o.min.x : b.min.x;
  b.min.y = o.min.y < b.min.y ? o.min.y : b.min.y;
  b.min.z = o.min.z < b.min.z ? o.min.z : b.min.z;
  b.max.x = o.max.x > b.max.x ? o.max.x : b.max.x;
  b.max.y = o.max.y > b.max.y ? o.max.y : b.max.y;
  b.max.z = o.max.z > b.max.z ? o.max.z : b.max.z;
}

// Largest extent wins; ties go to y over x and to z over either.
int chooseAxis(const Box& b) {
  double dx = b.extent(0), dy = b.extent(1), dz = b.extent(2);
  if (dx > dy) return dx > dz ? 0 : 2;
  return dy > dz ? 1 : 2;
}

// Walks over large nodes are bound by memory latency: an entry's mesh and
// box (a whole facet's box in the store) are requested a few iterations
// ahead, and the first entries when the walk starts (small nodes are mostly
// those). A walk that cuts the pieces also requests the rest of each record
// (points, plane).
inline void prefetchEntry(const CSG& csg, const ConvexPolygon* p, bool wholeRecord) {
  if (isWholeFacet(p)) {
    size_t f = size_t(wholeFacetNo(p));
    if (f < csg.facetBoxes.size()) __builtin_prefetch(&csg.facetBoxes[f]);
    return;
  }
  const char* line = reinterpret_cast<const char*>(p);
  __builtin_prefetch(line);
  if (!wholeRecord) return;
  for (size_t b = 64; b < sizeof(ConvexPolygon); b += 64) __builtin_prefetch(line + b);
}

constexpr size_t kPrefetchAhead = 8;

inline void prefetchAhead(const CSG& csg, const VectorPreferredSize<ConvexPolygon*, 16>& polys,
                          size_t i, size_t np, bool wholeRecord = false) {
  if (i == 0)
    for (size_t j = 0; j < kPrefetchAhead && j < np; j++) prefetchEntry(csg, polys[j], wholeRecord);
  if (i + kPrefetchAhead >= np) return;
  prefetchEntry(csg, polys[i + kPrefetchAhead], wholeRecord);
}

// Keeps a split plane off every point of the node. Round-coordinate,
// symmetric input (a box centred in a sphere, a sphere's rings, grids on flat
// faces) puts whole rings of vertices and whole facets exactly on the middle
// of a cell; such points lie on a cell face of both children and every later
// test in the cell meets them in special position, which left results open.
// A plane a few ulps away is no better: it cuts facets into pieces a few ulps
// wide whose cut points round off their planes, and the vertices of the
// result near such a ring (an edge of one cylinder passing 1e-17 from the
// ring of another) fall on either side of it depending on the rounding. So,
// departing from the plain middle and median rules, when point coordinates
// on k lie within kNearSplit of the cell's extent from the plane, it moves
// halfway from the highest of them to the nearest larger point coordinate
// (or the cell's top face), else halfway from the lowest of them to the
// nearest smaller one (or the bottom face): strictly between two adjacent
// point coordinates either way. Returns NaN when the cell has no room left:
// the node then stays a leaf. One pass over the coordinates, nothing
// allocated: forEachCoord hands every point coordinate on k to its visitor,
// at least every one within the margin and the nearest beyond it each way.
constexpr double kNearSplit = 0x1p-20;

// The scan's state: the nearest coordinates beyond the margin each way and
// the extent of those within it. Strict comparisons keep the first of equal
// values, so scans of consecutive parts joined in order give the scan of
// the whole, bit for bit.
struct OffPointScan {
  double a, margin;
  bool near = false;
  double up, down, nearHi, nearLo;
  OffPointScan(double a_, double lo, double hi, double margin_)
      : a(a_), margin(margin_), up(hi), down(lo), nearHi(a_), nearLo(a_) {}
  void visit(double c) {
    if (c > a + margin) {
      if (c < up) up = c;
    } else if (c < a - margin) {
      if (c > down) down = c;
    } else {
      near = true;
      if (c > nearHi) nearHi = c;
      if (c < nearLo) nearLo = c;
    }
  }
  // Joins the scan of the part that follows this one.
  void join(const OffPointScan& later) {
    if (later.up < up) up = later.up;
    if (later.down > down) down = later.down;
    if (!later.near) return;
    near = true;
    if (later.nearHi > nearHi) nearHi = later.nearHi;
    if (later.nearLo < nearLo) nearLo = later.nearLo;
  }
  double result(bool downFirst) const {
    if (!near) return a;
    double above = nearHi * 0.5 + up * 0.5, below = down * 0.5 + nearLo * 0.5;
    bool aboveFits = above > nearHi && above < up;
    bool belowFits = below > down && below < nearLo;
    if (downFirst && belowFits) return below;
    if (aboveFits) return above;
    if (belowFits) return below;
    return std::numeric_limits<double>::quiet_NaN();
  }
};

template <class ForEachCoord>
double offPointCoordinateOf(const ForEachCoord& forEachCoord, double a, double lo, double hi,
                            double margin, bool downFirst = false) {
  OffPointScan scan(a, lo, hi, margin);
  forEachCoord([&](double c) { scan.visit(c); });
  return scan.result(downFirst);
}

double offPointCoordinate(const double* v, size_t n, double a, double lo, double hi) {
  return offPointCoordinateOf(
      [&](auto&& visit) {
        for (size_t i = 0; i < n; i++) visit(v[i]);
      },
      a, lo, hi, (hi - lo) * kNearSplit);
}

enum class Change { None, Maybe };

// Whether a whole facet can change the scan, from its outer box: a facet
// wholly beyond the margin offers only its lowest (highest) coordinate,
// which changes nothing when the box already puts it at or beyond the
// nearest one found. Only the other facets read their vertices.
inline Change scanChangedByFacet(const CSG& csg, int32_t fno, int k, const OffPointScan& scan) {
  double lo, hi;
  if (!(scan.margin >= 0) || !wholeFacetOuterBounds(csg, fno, k, lo, hi)) return Change::Maybe;
  if (lo > scan.a + scan.margin) return lo >= scan.up ? Change::None : Change::Maybe;
  if (hi < scan.a - scan.margin) return hi <= scan.down ? Change::None : Change::Maybe;
  return Change::Maybe;
}

// A piece's box on k holds its lowest and highest point coordinates: a piece
// wholly above or below the plane offers them without reading its points,
// so only the pieces the plane crosses are read point by point. A whole
// facet offers its vertices' coordinates, the same values.
void scanPieces(const CSG& csg, const Node& node, size_t from, size_t to, int k,
                OffPointScan& scan) {
  const double a = scan.a, margin = scan.margin;
  const auto& polys = node.polygons;
  for (size_t i = from; i < to; i++) {
    prefetchAhead(csg, polys, i, to);
    const ConvexPolygon* p = polys[i];
    double pmin, pmax;
    if (isWholeFacet(p)) {
      if (scanChangedByFacet(csg, wholeFacetNo(p), k, scan) == Change::None) continue;
      const Box b = facetBoxFromVertices(csg, wholeFacetNo(p));
      pmin = b.min[k], pmax = b.max[k];
      if (!(pmin > a + margin) && !(pmax < a - margin)) {
        const Facet& f = csg.facets[size_t(wholeFacetNo(p))];
        for (size_t j = 0; j < f.vertexNos.size(); j++)
          scan.visit(csg.vertices[size_t(f.vertexNos[j])].coords[k]);
        continue;
      }
    } else {
      pmin = p->bbox.min[k], pmax = p->bbox.max[k];
    }
    if (pmin > a + margin) {
      scan.visit(pmin);
    } else if (pmax < a - margin) {
      scan.visit(pmax);
    } else {
      const auto& pts = p->points;
      for (size_t j = 0; j < pts.size(); j++) scan.visit(pts[j].coords[k]);
    }
  }
}

bool cutInParallel(const CSG& csg, const Node& node);

// Large nodes near the root are scanned by parts on several threads, the
// parts joined in list order.
double offPointCoordinate(const CSG& csg, const Node& node, int k, double a, double lo, double hi,
                          bool downFirst = false) {
  OffPointScan scan(a, lo, hi, (hi - lo) * kNearSplit);
  const size_t np = node.polygons.size();
  if (!cutInParallel(csg, node)) {
    scanPieces(csg, node, 0, np, k, scan);
    return scan.result(downFirst);
  }
  const size_t kPart = 16384;
  const size_t nparts = (np + kPart - 1) / kPart;
  std::vector<OffPointScan> parts(nparts, scan);
  parallelFor(nparts, [&](size_t r) {
    scanPieces(csg, node, r * kPart, std::min(np, (r + 1) * kPart), k, parts[r]);
  });
  for (const OffPointScan& part : parts) scan.join(part);
  return scan.result(downFirst);
}

// Split coordinate from the points' coordinates on k (split_threshold != 0.5):
// their partial median, kept at least split_threshold of the extent away
// from both faces.
double selectSplitCoordinate(const CSG& csg, const Node& node, int k, double threshold) {
  double lo = node.bbox.min[k], hi = node.bbox.max[k], ext = hi - lo;
  size_t total = 0;
  for (size_t i = 0; i < node.polygons.size(); i++) total += entryPointCount(csg, node.polygons[i]);
  std::vector<double> coords;
  coords.reserve(total);
  for (size_t i = 0; i < node.polygons.size(); i++) {
    const ConvexPolygon* p = node.polygons[i];
    if (isWholeFacet(p)) {
      const Facet& f = csg.facets[size_t(wholeFacetNo(p))];
      for (size_t j = 0; j < f.vertexNos.size(); j++)
        coords.push_back(csg.vertices[size_t(f.vertexNos[j])].coords[k]);
      continue;
    }
    for (size_t j = 0; j < p->points.size(); j++) coords.push_back(p->points[j].coords[k]);
  }
  int n = int(coords.size());
  if (n < 2) return hi * 0.5 + lo * 0.5;  // nothing to select from: the middle
  double a = partialSelect(coords.data(), n, n / 2);
  double r = (a - lo) / ext;
  if (threshold > r) a = lo + threshold * ext;
  else if (r > 1 - threshold) a = lo + (1 - threshold) * ext;
  // The selection reorders the list but keeps its values: the same list
  // serves to keep the plane off the points.
  return offPointCoordinate(coords.data(), coords.size(), a, lo, hi);
}

void logPolygonSizes(const CSG& csg, const Node& node, const Trace& trace) {
  trace.print("  ids(sizes) [");
  for (size_t i = 0; i < node.polygons.size(); i++)
    trace.print("%d(%zd) ", entryFacetNo(node.polygons[i]), entryPointCount(csg, node.polygons[i]));
  trace.print("]\n");
}

void logSplitCoordinate(const Node& node, int k, double a, double vol, const Trace& trace) {
  double lo = node.bbox.min[k], hi = node.bbox.max[k], ext = hi - lo;
  double v1 = (a - lo) * vol / ext, v2 = (hi - a) * vol / ext;
  trace.print("  split at dim %d threshold %g (volume split %.1f %% + %.1f %%)\n", k, a,
         100 * v1 / (v1 + v2), 100 * v2 / (v1 + v2));
}

}  // namespace

double splitOffPoints(const CSG& csg, const Node& node, int k, double a, bool downFirst) {
  double lo = node.bbox.min[k], hi = node.bbox.max[k];
  if (!(a > lo && a < hi)) return a;
  double moved = offPointCoordinate(csg, node, k, a, lo, hi, downFirst);
  return moved > lo && moved < hi ? moved : a;
}

void Node::split(CSG& csg) {
  SOLX_CHECK(state == New);
  int verbose = csg.verbosity;
  double vol = bbox.volume();
  if (verbose > 3) {
    csg.trace.print("split %s from %zd polygons\n", name().c_str(), polygons.size());
    if (verbose > 4) logPolygonSizes(csg, *this, csg.trace);
    csg.trace.print("  bbox (%g %g %g) (%g %g %g), vol %g\n", bbox.min.x, bbox.min.y, bbox.min.z, bbox.max.x,
           bbox.max.y, bbox.max.z, vol);
  }
  bool leaf = int64_t(polygons.size()) < csg.max_in_leaf || csg.minCellVolume > vol ||
              splitsStalled(*this, csg.forcedSplitDepth);
  int k = chooseAxis(bbox);
  double lo = bbox.min[k], hi = bbox.max[k];
  double a = 0;
  if (!leaf) {
    double middle = hi * 0.5 + lo * 0.5;
    bool useMiddle = csg.split_threshold == 0.5;
    a = useMiddle ? middle : selectSplitCoordinate(csg, *this, k, csg.split_threshold);
    // A plane on or beyond a face of the cell (a threshold outside (0, 0.5]
    // lets the selected coordinate reach the faces) would hand everything to
    // one child again and again: take the middle instead, and when not even
    // the middle lies strictly inside (a cell at the resolution of the
    // doubles, or not finite), stop here.
    if (!(a > lo && a < hi)) {
      a = middle;
      useMiddle = true;
    }
    if (useMiddle) a = offPointCoordinate(csg, *this, k, a, lo, hi);
    leaf = !(a > lo && a < hi);
  }
  if (leaf) {
    state = Leaf;
    if (verbose > 3) csg.trace.print("  Leaf node, state = 2\n");
    return;
  }
  if (verbose > 3) logSplitCoordinate(*this, k, a, vol, csg.trace);
  splitAt(csg, k, a);
}

namespace {

// When all pieces of the mesh went to one child, reads the mesh's state in
// the other child from the pieces nearest the plane. The mesh's pieces are
// [e1, end1) of child1's list and [e2, end2) of child2's.
void decideEmptiedSide(CSG& csg, Node& node, int meshno, size_t e1, size_t e2, size_t end1,
                       size_t end2, int k) {
  Node* c1 = node.child1;
  Node* c2 = node.child2;
  int verbose = csg.verbosity;
  bool is_in_child1 = end1 > e1;
  bool is_in_child2 = end2 > e2;
  SOLX_CHECK(is_in_child1 || is_in_child2);
  double eps = (node.bbox.max[k] - node.bbox.min[k]) * 1e-8;
  if (is_in_child1 && is_in_child2) return;
  if (is_in_child1) {
    int rc = getMeshSideMax(c1->polygons, int(e1), int(end1), k, eps, verbose, csg.trace, &csg);
    if (rc == -1) {
      csg.errors.add("cannot determine side with getMeshSideMax");
      rc = 0;
    }
    c2->meshpos.set(meshno, rc == 0 ? 1 : 0);
  } else {
    int rc = getMeshSideMin(c2->polygons, int(e2), int(end2), k, eps, verbose, csg.trace, &csg);
    if (rc == -1) {
      csg.errors.add("cannot determine side with getMeshSideMin");
      rc = 0;
    }
    c1->meshpos.set(meshno, rc == 1 ? 1 : 0);
  }
}

// What a piece adds to its child's box: its own box, or a whole facet's,
// whose exact box is read only when the outer one does not already lie
// within the child's.
struct PieceBox {
  Box box;
  int32_t wholeFno = -1;
};

inline void extendByPiece(const CSG& csg, Box& b, const PieceBox& piece) {
  if (piece.wholeFno < 0) {
    extendByBox(b, piece.box);
    return;
  }
  if (wholeFacetOuterBoxWithin(csg, piece.wholeFno, b)) return;
  extendByBox(b, facetBoxFromVertices(csg, piece.wholeFno));
}

// Where a whole facet lies from the plane x_k = x, with the exact box's
// comparisons: -1 at or below it (x >= max), 1 at or above it (x <= min),
// 0 across. The outer box decides most facets without their vertices.
int wholeFacetSide(const CSG& csg, int32_t fno, int k, double x) {
  double lo, hi;
  if (wholeFacetOuterBounds(csg, fno, k, lo, hi)) {
    if (x >= hi) return -1;
    if (x < lo) return 1;
  }
  const Box e = facetBoxFromVertices(csg, fno);
  if (x >= e.max[k]) return -1;
  if (x <= e.min[k]) return 1;
  return 0;
}

// Cuts one entry of a node's list by x_k = x into its lower and upper
// pieces (either may be null) and their boxes. A whole facet that the plane
// does not cut stays whole.
void cutEntry(CSG& csg, MemoryPool& pool, ConvexPolygon* p, int k, double x, ConvexPolygon*& lower,
              ConvexPolygon*& upper, PieceBox& lowerBox, PieceBox& upperBox) {
  if (isWholeFacet(p)) {
    const int facetNo = wholeFacetNo(p);
    const int side = wholeFacetSide(csg, facetNo, k, x);
    if (side < 0) {
      lower = p, upper = nullptr, lowerBox.wholeFno = facetNo;
    } else if (side > 0) {
      lower = nullptr, upper = p, upperBox.wholeFno = facetNo;
    } else {
      ConvexPolygon* made = newPolygon(pool);
      made->initFromFacet(csg, facetNo);
      made->cut(k, x, pool, lower, upper);
      if (lower) lowerBox.box = lower->bbox;
      if (upper) upperBox.box = upper->bbox;
    }
  } else {
    p->cut(k, x, pool, lower, upper);
    if (lower) lowerBox.box = lower->bbox;
    if (upper) upperBox.box = upper->bbox;
  }
}

// Cuts the mesh group of `node` that starts at i0 into its children and,
// when all of the mesh's pieces went to one child, decides the mesh's state
// in the other. Returns the end of the group.
size_t distributeMeshGroup(CSG& csg, Node& node, size_t i0, int k, double x) {
  int meshno = entryMeshno(csg, node.polygons[i0]);
  SOLX_CHECK(!node.meshpos.isKnown(meshno));
  Node* c1 = node.child1;
  Node* c2 = node.child2;
  size_t e1 = c1->polygons.size(), e2 = c2->polygons.size();
  int verbose = csg.verbosity;
  MemoryPool& pool = csg.polygons();
  size_t np = node.polygons.size(), i = i0;
  for (; i < np; i++) {
    prefetchAhead(csg, node.polygons, i, np, true);
    ConvexPolygon* p = node.polygons[i];
    if (entryMeshno(csg, p) != meshno) break;
    const int facetNo = entryFacetNo(p);
    ConvexPolygon *lower, *upper;
    PieceBox lowerBox, upperBox;
    cutEntry(csg, pool, p, k, x, lower, upper, lowerBox, upperBox);
    if (lower) {
      c1->polygons.push_back(lower);
      extendByPiece(csg, c1->bbox, lowerBox);
    }
    if (upper) {
      c2->polygons.push_back(upper);
      extendByPiece(csg, c2->bbox, upperBox);
    }
    if (verbose > 6)
      csg.trace.print("      polygon %d (F%d, mesh %d) split in %zd + %zd vertices\n", int(i), facetNo, meshno,
             lower ? entryPointCount(csg, lower) : size_t(0), upper ? entryPointCount(csg, upper) : size_t(0));
  }
  decideEmptiedSide(csg, node, meshno, e1, e2, c1->polygons.size(), c2->polygons.size(), k);
  return i;
}

// Large nodes near the root ("-parallel.split_depth", "-parallel.split_npoly")
// are cut by several threads: ranges of polygons are cut at once, then the
// pieces go to the children in list order and the emptied sides are decided
// mesh by mesh, as the sequential pass does. The per-polygon log (verbosity
// above 6) keeps the sequential pass.
bool cutInParallel(const CSG& csg, const Node& node) {
  return csg.parallelSplitting() && node.depth < csg.parallel_split_depth &&
         int64_t(node.polygons.size()) > int64_t(csg.parallel_split_npoly) && csg.verbosity <= 6;
}

// What one range of a node's list gives to the children: the number of
// pieces on each side and their boxes. A cache line each, as the ranges are
// filled by different threads.
struct alignas(64) RangeCut {
  Box lowerBox, upperBox;
  size_t nLower = 0, nUpper = 0;
};

void distributeInParallel(CSG& csg, Node& node, int k, double x) {
  const size_t np = node.polygons.size();
  // Both pieces of every entry and its mesh, in borrowed memory: fresh
  // pages cost a fault each on first touch, more than the cutting itself.
  // Every slot is written by the cutting pass.
  ScratchArrays::Loan loan(csg.splitScratch, np * (2 * sizeof(ConvexPolygon*) + sizeof(int32_t)));
  ConvexPolygon** pieces = static_cast<ConvexPolygon**>(loan.data());
  int32_t* meshOf = reinterpret_cast<int32_t*>(pieces + 2 * np);
  const size_t kRange = 4096;
  const size_t nranges = (np + kRange - 1) / kRange;
  std::vector<RangeCut> cuts(nranges);
  std::vector<Lane> lanes(nranges);
  parallelFor(nranges, [&](size_t r) {
    LaneScope scope(csg, lanes[r]);
    MemoryPool& pool = csg.polygons();
    Box lowerBox, upperBox;
    size_t nLower = 0, nUpper = 0;
    const size_t end = std::min(np, (r + 1) * kRange);
    for (size_t i = r * kRange; i < end; i++) {
      prefetchAhead(csg, node.polygons, i, np, true);
      ConvexPolygon* p = node.polygons[i];
      meshOf[i] = entryMeshno(csg, p);
      PieceBox lowerPiece, upperPiece;
      ConvexPolygon *lower, *upper;
      cutEntry(csg, pool, p, k, x, lower, upper, lowerPiece, upperPiece);
      pieces[2 * i] = lower;
      pieces[2 * i + 1] = upper;
      if (lower) extendByPiece(csg, lowerBox, lowerPiece), nLower++;
      if (upper) extendByPiece(csg, upperBox, upperPiece), nUpper++;
    }
    cuts[r].lowerBox = lowerBox;
    cuts[r].upperBox = upperBox;
    cuts[r].nLower = nLower;
    cuts[r].nUpper = nUpper;
  });
  for (Lane& l : lanes) csg.mergeLane(l, csg.lane());
  Node* c1 = node.child1;
  Node* c2 = node.child2;
  // Where each range's pieces start in the children's lists, which are
  // sized once and then filled by ranges at the same time, in list order.
  std::vector<size_t> start1(nranges + 1, 0), start2(nranges + 1, 0);
  for (size_t r = 0; r < nranges; r++) {
    extendByBox(c1->bbox, cuts[r].lowerBox);
    extendByBox(c2->bbox, cuts[r].upperBox);
    start1[r + 1] = start1[r] + cuts[r].nLower;
    start2[r + 1] = start2[r] + cuts[r].nUpper;
  }
  c1->polygons.resize(start1[nranges]);
  c2->polygons.resize(start2[nranges]);
  parallelFor(nranges, [&](size_t r) {
    size_t w1 = start1[r], w2 = start2[r];
    const size_t end = std::min(np, (r + 1) * kRange);
    for (size_t i = r * kRange; i < end; i++) {
      if (ConvexPolygon* lower = pieces[2 * i]) c1->polygons[w1++] = lower;
      if (ConvexPolygon* upper = pieces[2 * i + 1]) c2->polygons[w2++] = upper;
    }
  });
  // The emptied sides, mesh group by mesh group as the sequential pass
  // decides them: a group's place in the children's lists is its range's
  // start plus the pieces of the range before the group.
  auto childPositions = [&](size_t i, size_t& p1, size_t& p2) {
    const size_t r = i / kRange;
    p1 = start1[r], p2 = start2[r];
    for (size_t j = r * kRange; j < i; j++) {
      p1 += pieces[2 * j] != nullptr;
      p2 += pieces[2 * j + 1] != nullptr;
    }
  };
  size_t e1 = 0, e2 = 0;
  for (size_t i = 0; i < np;) {
    const int meshno = meshOf[i];
    SOLX_CHECK(!node.meshpos.isKnown(meshno));
    size_t j = i + 1;
    while (j < np && meshOf[j] == meshno) j++;
    size_t end1, end2;
    childPositions(j, end1, end2);
    decideEmptiedSide(csg, node, meshno, e1, e2, end1, end2, k);
    e1 = end1, e2 = end2;
    i = j;
  }
}
}  // namespace

void Node::splitAt(CSG& csg, int k, double x) {
  splitDim = k;
  splitValue = x;
  SOLX_CHECK(!child1 && !child2 && state == New);
  MemoryPool& pool = csg.nodes();
  child1 = newNode(pool, this);
  child2 = newNode(pool, this);
  child1->meshpos = meshpos;
  child2->meshpos = meshpos;
  size_t np = polygons.size();
  if (cutInParallel(csg, *this))
    distributeInParallel(csg, *this, k, x);
  else
    for (size_t i = 0; i < np;) i = distributeMeshGroup(csg, *this, i, k, x);
  child1->npolyInit = int32_t(child1->polygons.size());
  child2->npolyInit = int32_t(child2->polygons.size());
  if (depth < csg.tight_bbox_depth) {
    child1->bbox = bbox;
    child1->bbox.max[k] = x;
    child2->bbox = bbox;
    child2->bbox.min[k] = x;
  }
  polygons.clear();
  state = Split;
  if (csg.verbosity > 3)
    csg.trace.print("  size = %zd %s + %zd %s\n", child1->polygons.size(), child1->name().c_str(),
           child2->polygons.size(), child2->name().c_str());
}

namespace {

// A facet of fewer than three vertices bounds nothing; its piece could not
// be clipped and would keep every cell around it from shrinking. A copy's
// polygons would lie on its original's in every cell; the operation reads
// the original's state for it. A mesh whose facets all lack a plane (zero
// area) bounds nothing either: its pieces would be read as a surface and
// kept, so it stays outside everywhere, like an empty mesh.
bool inRoot(const CSG& csg, size_t f, uint64_t boundless) {
  const int32_t m = csg.facets[f].meshno;
  return csg.facets[f].vertexNos.size() >= 3 && !csg.isCopyOfEarlierMesh(m) &&
         !(boundless >> (m & 63) & 1);
}

// The meshes none of whose facets has a plane. Only meshes with a flat
// facet are looked at, so a valid scene reads no facet here.
uint64_t boundlessMeshes(const CSG& csg) {
  const uint64_t flat = csg.meshesWithFlatFacets;
  if (!flat) return 0;
  uint64_t planar = 0;
  for (const Facet& F : csg.facets)
    if (std::isfinite(F.d) && F.vertexNos.size() >= 3) planar |= uint64_t(1) << (F.meshno & 63);
  return flat & ~planar;
}

// The outer boxes of the root's facets, and the union of their exact boxes
// (the root's box), by ranges of facets on the store's threads when there
// are many. Each box is its facet's alone; the ranges' unions are joined in
// facet order, which gives the union of the facets in order, bit for bit.
Box makeFacetBoxes(CSG& csg, uint64_t boundless) {
  const size_t n = csg.facets.size(), kPart = 16384;
  auto boxes = [&](size_t from, size_t to, Box& all) {
    for (size_t f = from; f < to; f++) {
      if (!inRoot(csg, f, boundless)) continue;
      const Box b = facetBoxFromVertices(csg, int32_t(f));
      csg.facetBoxes[f] = csg.facetBoxGrid.encode(b);
      extendByBox(all, b);
    }
  };
  Box all;
  Workers* w = n > 2 * kPart ? csg.workers() : nullptr;
  if (!w) {
    makeFacetBoxTable(csg);
    boxes(0, n, all);
    return all;
  }
  const size_t nparts = (n + kPart - 1) / kPart;
  std::vector<Box> parts(nparts);
  w->run([&] {
    makeFacetBoxTable(csg, true);
    parallelFor(nparts,
                [&](size_t r) { boxes(r * kPart, std::min(n, (r + 1) * kPart), parts[r]); });
  });
  for (const Box& b : parts) extendByBox(all, b);
  return all;
}

}  // namespace

void CSG::buildRoot() {
  if (root) destroyTree();
  setRoot(*this, newNode(nodePool, nullptr));
  root->meshpos.known = allMeshesMask(nmesh);
  const uint64_t boundless = boundlessMeshes(*this);
  extendByBox(root->bbox, makeFacetBoxes(*this, boundless));
  for (size_t f = 0; f < facets.size(); f++) {
    if (!inRoot(*this, f, boundless)) continue;
    root->polygons.push_back(wholeFacetEntry(int32_t(f), facets[f].meshno));
    root->meshpos.unset(facets[f].meshno);
  }
  root->npolyInit = int32_t(facets.size());
  minCellVolume = root->bbox.volume() * min_volume;
}

namespace {

// Nodes of the tree, every parent before its children.
void collectNodes(Node* root, std::vector<Node*>& out) {
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    out.push_back(n);
    if (n->child2) stack.push_back(n->child2);
    if (n->child1) stack.push_back(n->child1);
  }
}

}  // namespace

void CSG::destroyTree() {
  if (root && alloc_policy < 3) {
    std::vector<Node*> nodes;
    collectNodes(root, nodes);
    // A run interrupted by a failure may leave polygons in the tree; they go
    // back to their pool instead of tripping the release check.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      Node* n = *it;
      for (size_t i = 0; i < n->polygons.size(); i++)
        if (n->polygons[i]) deletePolygon(polygonPool, n->polygons[i]);
      n->polygons.clear();
      deleteNode(nodePool, n);
    }
    if (verbosity > 6) trace.print("deleted %d tree nodes\n", int(nodes.size()));
  }
  root = nullptr;
  nodePool.releaseAll();
  std::vector<GridBox>().swap(facetBoxes);
  releaseThreadPools(true, false);
}

}  // namespace solx
