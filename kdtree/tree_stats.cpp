// Read-only diagnostics of the kd-tree: statistics summary, per-node log,
// OFF dumps of the leaf boxes and of one node's polygons.
//
// Key: the walks visit a node, then child1's subtree, then child2's; a split
// node (state 1) whose children were released by the allocation policy has
// null child links, reported as missing rather than followed. A "snippet" is
// a piece none of whose edges lies on its facet's border (all borderFacet < 0).
#include <cstdio>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/OutputFile.h"
#include "core/clock.h"
#include "kdtree/kdtree.h"

namespace solx {

// No processor counter is sampled: every cycle field stays 0, which keeps
// the logs byte-identical from run to run.
int32_t cycleCounter() { return 0; }

namespace {

// Pre-order walk descending through split nodes; visit(node, path) gets a
// null node for a released child. path holds the '1'/'2' steps.
template <class Visit>
void walkSplitTree(const Node* node, std::string& path, Visit& visit) {
  // The visitor runs before the node is checked, so it also sees a null child (a released one) and
  // can report it; the walk only descends through nodes in the split state.
  visit(node, path);
  if (!node || node->state != Node::Split) return;
  path.push_back('1');
  walkSplitTree(node->child1, path, visit);
  // Overwriting the last step reuses the string: each recursive call pops what it pushes, so after
  // child1 returns the path ends in this node's '1' again.
  path.back() = '2';
  walkSplitTree(node->child2, path, visit);
  path.pop_back();
}

// Per-depth totals: every visited node is counted, leaves add to explored and split nodes to
// split, each with its cycle span.
struct DepthStats {
  int nodes = 0, explored = 0, split = 0;
  double exploredCycles = 0, splitCycles = 0;
};

// Visitor for walkSplitTree that accumulates counts over every visited node, including null ones,
// and then prints them in one report.
struct TreeStats {
  int nmesh;
  int nodes = 0, leaves = 0, ignored = 0;
  bool incomplete = false;
  // Indexed by how many meshes have an unknown position in the node, from 0 to nmesh, hence nmesh
  // + 1 slots each.
  std::vector<int> hist, leafHist;
  std::vector<DepthStats> depths;
  int polygons = 0, snippets = 0, maxPoints = 0;
  int64_t points = 0;

  const CSG& csg;

  explicit TreeStats(const CSG& csg_)
      : nmesh(csg_.nmesh), hist(size_t(csg_.nmesh) + 1), leafHist(size_t(csg_.nmesh) + 1), csg(csg_) {}

  void operator()(const Node* node, const std::string&) {
    nodes++;
    if (!node) {
      incomplete = true;
      return;
    }
    // A count outside 0..nmesh is left out of both histograms, but the node is still counted in
    // its depth row.
    int unknown = nmesh - node->meshpos.nKnown();
    bool inRange = unknown >= 0 && unknown <= nmesh;
    if (inRange) hist[size_t(unknown)]++;
    // Rows are added on demand, so a node at depth d makes sure rows 0..d exist.
    if (depths.size() <= size_t(node->depth)) depths.resize(size_t(node->depth) + 1);
    DepthStats& ds = depths[size_t(node->depth)];
    ds.nodes++;
    // The end and start values are widened to signed 64 bits before subtracting, so an end below
    // the start gives a negative span.
    double cycles = double(int64_t(node->cyclesEnd) - int64_t(node->cyclesStart));
    if (node->state == Node::Split) {
      ds.split++;
      ds.splitCycles += cycles;
    } else if (node->state == Node::Leaf) {
      leaves++;
      if (inRange) leafHist[size_t(unknown)]++;
      ds.explored++;
      ds.exploredCycles += cycles;
      addLeafPolygons(*node);
    } else if (node->state == Node::NotNeeded) {
      ignored++;
    }
  }

  // Only leaf polygons are tallied; whole-facet entries are rebuilt into scratch, and a polygon
  // counts as a snippet when none of its vertices has borderFacet >= 0.
  void addLeafPolygons(const Node& node) {
    ConvexPolygon scratch;
    for (size_t i = 0; i < node.polygons.size(); i++) {
      const ConvexPolygon& p = entryPolygon(csg, node.polygons[i], scratch);
      int np = int(p.points.size());
      polygons++;
      points += np;
      if (np > maxPoints) maxPoints = np;
      bool onBorder = false;
      for (int j = 0; j < np; j++) onBorder = onBorder || p.points[size_t(j)].borderFacet >= 0;
      if (!onBorder) snippets++;
    }
  }

  void printHistogram(const char* title, const std::vector<int>& h, const Trace& trace) const {
    trace.print("%s[", title);
    for (int i = 0; i <= nmesh; i++) trace.print("%d:%d ", i, h[size_t(i)]);
    trace.print("]\n");
  }

  void print(const Trace& trace) const {
    trace.print("KDTree stats: %d nodes, %d leaves, %d ignored nodes %s\n", nodes, leaves, ignored,
           incomplete ? "INCOMPLETE" : "");
    printHistogram("  Mesh histogram: ", hist, trace);
    printHistogram("  Mesh histogram for leaves: ", leafHist, trace);
    trace.print("Statistics per depth:\n");
    for (size_t d = 0; d < depths.size(); d++) {
      const DepthStats& ds = depths[d];
      trace.print("   depth %2d: %5d nodes, %5d explored (%7.1f Mcy), %5d split (%7.1f Mcy)\n", int(d), ds.nodes,
             ds.explored, ds.exploredCycles * 1e-6, ds.split, ds.splitCycles * 1e-6);
    }
    float perLeaf = float(polygons) / float(leaves);
    float perPolygon = float(points) / float(polygons);
    trace.print("Polygon stats: %d polygons (avg %.2f / leaf), %d snippets, avg %.2f/max %d vertices\n", polygons,
           double(perLeaf), snippets, double(perPolygon), maxPoints);
  }
};

// Nodes without children (released children count as absent), walk order.
void collectChildless(const Node* node, std::vector<const Node*>& out) {
  // A split node whose two children were both released also has no children, so it is drawn as a
  // box with its own state's colour.
  if (!node->child1 && !node->child2) out.push_back(node);
  if (node->child1) collectChildless(node->child1, out);
  if (node->child2) collectChildless(node->child2, out);
}

// One colour per node state 0..3; saveTreeOFF uses entry 0 for any other state.
const double kStateColors[4][3] = {{0.5, 1, 1}, {1, 1, 0.5}, {1, 0.5, 1}, {1, 0.5, 0.5}};
// Corner c of a box takes max x if bit 0 is set, max y if bit 1, max z if bit 2. For example {2,
// 3, 1, 0} uses the four corners with bit 2 clear, the min-z face.
const int kBoxFaces[6][4] = {{2, 3, 1, 0}, {1, 5, 4, 0}, {4, 6, 2, 0},
                             {2, 6, 7, 3}, {7, 6, 4, 5}, {7, 5, 1, 3}};

}  // namespace

void printTreeStats(const CSG& csg) {
  TreeStats stats(csg);
  std::string path;
  // An empty tree prints all-zero counts.
  if (csg.root) walkSplitTree(csg.root, path, stats);
  stats.print(csg.trace);
}

// Format 1 logs state, polygon count, the three cycle stamps and npolyInit; any other format logs
// npolyInit, the mesh positions and the state.
void logTree(const CSG& csg, const char* path, int format) {
  OutputFile out(path);
  FILE* f = out.get();
  double t0 = getMilliseconds();
  int32_t c0 = cycleCounter();
  auto line = [&](const Node* node, const std::string& steps) {
    if (!node) {
      fprintf(f, "MISSING_NODE\n");
    } else if (format == 1) {
      fprintf(f, "<%s> %d %zd %ld %ld %ld %d\n", steps.c_str(), node->state, node->polygons.size(),
              long(node->cyclesStart), long(node->cyclesEnd), long(node->cyclesMark), node->npolyInit);
    } else {
      fprintf(f, "<%s> %d %s %d\n", steps.c_str(), node->npolyInit,
              node->meshpos.toString(csg.nmesh).c_str(), node->state);
    }
  };
  std::string steps;
  if (csg.root) walkSplitTree(csg.root, steps, line);
  double t1 = getMilliseconds();
  int32_t c1 = cycleCounter();
  if (format == 1) {
    // With an idle counter the rate is 0 whatever the elapsed time.
    double dc = double(int64_t(c1) - int64_t(c0));
    // dc / ms times 0.001 is MHz: 2e6 cycles in 1 ms give 2000 MHz.
    fprintf(f, "freq %g MHz\n", dc == 0 ? 0.0 : dc / (t1 - t0) * 0.001);
  }
  out.commit();
}

void saveTreeOFF(const CSG& csg, const char* path) {
  std::vector<const Node*> boxes;
  if (csg.root) collectChildless(csg.root, boxes);
  OutputFile out(path);
  FILE* f = out.get();
  int n = int(boxes.size());
  // Every box adds 8 corners and 6 quads; the edge count is written as 0.
  fprintf(f, "OFF\n%d %d 0\n", 8 * n, 6 * n);
  // Box b's corners are vertices 8b to 8b+7, in the bit order of kBoxFaces, which is why faces add
  // o = 8*b.
  for (const Node* node : boxes)
    for (int c = 0; c < 8; c++)
      fprintf(f, "%g %g %g\n", (c & 1 ? node->bbox.max : node->bbox.min).x,
              (c & 2 ? node->bbox.max : node->bbox.min).y, (c & 4 ? node->bbox.max : node->bbox.min).z);
  for (int b = 0; b < n; b++) {
    int o = 8 * b;
    int s = boxes[size_t(b)]->state;
    const double* col = kStateColors[s >= 0 && s <= 3 ? s : 0];
    for (const int* q : kBoxFaces)
      fprintf(f, "4 %d %d %d %d %g %g %g\n", q[0] + o, q[1] + o, q[2] + o, q[3] + o, col[0] * 0.999, col[1],
              col[2]);
  }
  out.commit();
}

void saveNodeOFF(const CSG& csg, const Node* node, const char* path, int meshFilter) {
  // The export covers everything from the first to one past the last matching entry. With filter 1
  // and meshes [0,1,0,1,2] it writes entries 1 to 3, including the mesh-0 entry at 2. With no
  // match, first = last = 0 and the file is empty.
  size_t first = 0, last = 0;
  bool any = false;
  ConvexPolygon scratch;
  for (size_t i = 0; i < node->polygons.size(); i++) {
    if (meshFilter >= 0 && entryMeshno(csg, node->polygons[i]) != meshFilter) continue;
    if (!any) first = i;
    any = true;
    last = i + 1;
  }
  size_t npoints = 0;
  for (size_t i = first; i < last; i++) npoints += entryPointCount(csg, node->polygons[i]);
  OutputFile out(path);
  FILE* f = out.get();
  fprintf(f, "OFF\n %d %d %d\n", int(npoints), int(last - first), 0);
  for (size_t i = first; i < last; i++) {
    const ConvexPolygon& p = entryPolygon(csg, node->polygons[i], scratch);
    for (size_t j = 0; j < p.points.size(); j++)
      fprintf(f, "%g %g %g\n", p.points[j].coords.x, p.points[j].coords.y, p.points[j].coords.z);
  }
  // Vertices were written in this same order, so faces number them consecutively from 0.
  int index = 0;
  for (size_t i = first; i < last; i++) {
    const ConvexPolygon& p = entryPolygon(csg, node->polygons[i], scratch);
    fprintf(f, "%d ", int(p.points.size()));
    for (size_t j = 0; j < p.points.size(); j++) fprintf(f, "%d ", index++);
    // Colours repeat every six mesh numbers.
    const float* col = meshColors[p.meshno % 6];
    fprintf(f, "%g %g %g 1\n", double(col[0]) * 0.9999, double(col[1]), double(col[2]));
  }
  out.commit();
}

}  // namespace solx
