// Walk of the kd-tree that interleaves splitting and vertex search.
//
// Key to the notation:
//   - node state: 0 new, 1 split, 2 leaf, 3 not needed (operation constant
//     over the cell: dropped without being searched or split).
//   - levels 0 .. breadth_depth-1 are walked breadth-first (one level list at
//     a time), everything below depth-first.
//   - a node's polygons go back to the pool as soon as it is split (its
//     children hold the pieces) or searched; with a non-zero alloc_policy a
//     node below the breadth-first levels is released once its parent's
//     subtree is done.
// The walk order fixes the order in which vertices are appended.
#include <cstdio>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/bitvectors.h"
#include "core/parallel.h"
#include "kdtree/kdtree.h"

namespace solx {

void CSG::exploreTree(const CSGOperation& op) {
  if (!root) buildRoot();
  if (Workers* w = exploreInParallel() ? workers() : nullptr) {
    inParallelStage_ = true;
    try {
      w->run([&] {
        if (breadth_depth != 0)
          exploreBreadthFirst(op);
        else
          exploreBelowLevel({root}, op);
      });
    } catch (...) {
      inParallelStage_ = false;
      throw;
    }
    inParallelStage_ = false;
    return;
  }
  if (breadth_depth != 0) exploreBreadthFirst(op);
  else exploreDepthFirst(root, op);
}

// A node dump is a file written in the middle of the walk, and a followed
// vertex that does not exist yet appears only once the walk has made it:
// both keep the walk on one thread.
bool CSG::exploreInParallel() const {
  if (savenode_name && savenode_file) return false;
  if (followvertex >= 0 && size_t(followvertex) >= vertices.size()) return false;
  return true;
}

namespace {

// Runs task(i) for each i in [0, n) in parallel, each in its own lane, and
// merges the lanes in index order into `into` (the store when null).
template <class Task>
void forEachInLanes(CSG& csg, size_t n, Lane* into, const Task& task) {
  std::vector<Lane> lanes(n);
  parallelFor(n, [&](size_t i) {
    LaneScope scope(csg, lanes[i]);
    task(i);
  });
  for (Lane& l : lanes) csg.mergeLane(l, into);
}

}  // namespace

// Inside a parallel task, the two subtrees of a split node go to two tasks
// when both are worth it: at least min_npoly polygons each, and the node
// above the depth limit when one is set.
bool CSG::forkChildren(const Node* node) const {
  if (parallel_depth > 0 && node->depth >= parallel_depth) return false;
  for (const Node* child : {node->child1, node->child2})
    if (child->state == Node::NotNeeded ||
        int64_t(child->polygons.size()) < int64_t(parallel_min_npoly))
      return false;
  return true;
}

void CSG::exploreDepthFirst(Node* node, const CSGOperation& op) {
  if (node->state == Node::NotNeeded) return;
  splitOrFindVertices(node, op);
  releasePolygons(node);
  if (node->state != Node::Split) return;
  Lane* here = lane();
  if (here && forkChildren(node)) {
    Node* children[2] = {node->child1, node->child2};
    forEachInLanes(*this, 2, here, [&](size_t i) {
      exploreDepthFirst(children[i], op);
      releasePolygons(children[i]);
    });
  } else {
    for (Node* child : {node->child1, node->child2}) {
      if (child->state != Node::NotNeeded) exploreDepthFirst(child, op);
      releasePolygons(child);
    }
  }
  if (alloc_policy != 0) releaseChildren(node);
}

// The levels above breadth_depth, then a depth-first walk below each node
// of the last level. On several threads, the nodes of a level are split in
// parallel and the subtrees below the last level explored in parallel; the
// order of the trace, the errors and the new vertices stays the one of the
// walk on one thread.
void CSG::exploreBreadthFirst(const CSGOperation& op) {
  const bool parallel = workers_ && exploreInParallel();
  std::vector<Node*> level{root};
  std::vector<Node*> next;
  if (verbosity > 2) trace.print("  Explore breadth-first until depth %d\n", breadth_depth);
  for (int depth = 0; depth < breadth_depth; depth++) {
    if (verbosity > 2) trace.print("    Explore depth %d\n", depth);
    auto processNode = [&](size_t i) {
      splitOrFindVertices(level[i], op);
      releasePolygons(level[i]);
    };
    if (parallel && level.size() > 1)
      forEachInLanes(*this, level.size(), nullptr, processNode);
    else
      for (size_t i = 0; i < level.size(); i++) processNode(i);
    next.clear();
    for (Node* node : level) {
      if (node->state != Node::Split) continue;
      for (Node* child : {node->child1, node->child2}) {
        if (child->state == Node::NotNeeded)
          releasePolygons(child);
        else
          next.push_back(child);
      }
    }
    level.swap(next);
  }
  exploreBelowLevel(level, op);
}

// Below the breadth-first levels: depth-first, releasing finished subtrees.
void CSG::exploreBelowLevel(const std::vector<Node*>& level, const CSGOperation& op) {
  auto exploreBelow = [&](size_t i) {
    Node* node = level[i];
    if (node->state == Node::NotNeeded) return;
    splitOrFindVertices(node, op);
    releasePolygons(node);
    if (node->state == Node::Split) {
      for (Node* child : {node->child1, node->child2}) {
        if (child->state != Node::NotNeeded) exploreDepthFirst(child, op);
        releasePolygons(child);
      }
    }
    if (alloc_policy != 0) releaseChildren(node);
  };
  if (workers_ && exploreInParallel())
    forEachInLanes(*this, level.size(), nullptr, exploreBelow);
  else
    for (size_t i = 0; i < level.size(); i++) exploreBelow(i);
}

void CSG::splitOrFindVertices(Node* node, const CSGOperation& op) {
  if (verbosity > 2)
    trace.print("  Split or find vertices in node %s, state %d, meshpos %s, %zd polygons\n",
           node->name().c_str(), node->state, node->meshpos.toString(nmesh).c_str(),
           size_t(node->polygons.size()));
  traceNode(node);
  node->startTimer();
  // Splitting only helps when at least two meshes have pieces in the cell.
  if (node->state == Node::New && node->meshpos.nKnown() < nmesh - 1) {
    if (verbosity > 2) trace.print("    Attempting to split node\n");
    node->split(*this);
  }
  if (node->state == Node::New || node->state == Node::Leaf) {
    if (verbosity > 2) trace.print("    No further split: Find vertices in node\n");
    findNodeVertices(node, op);
  }
  if (node->state == Node::Split) {
    checkNode(node->child1, op);
    checkNode(node->child2, op);
  }
  node->stopTimer();
}

void CSG::checkNode(Node* node, const CSGOperation& op) {
  int r = op.evaluate(node->meshpos);
  if (verbosity > 2)
    trace.print("  Checking node %s state %d meshpos %s in=%d \n", node->name().c_str(), node->state,
           node->meshpos.toString(nmesh).c_str(), r);
  if (r == 0 || r == 1) {
    node->state = Node::NotNeeded;
    if (verbosity > 3) trace.print("    No need to expand node\n");
  }
}

namespace {

bool strictlyInside(const Box& b, const Vec3& p) {
  return b.min.x < p.x && p.x < b.max.x && b.min.y < p.y && p.y < b.max.y && b.min.z < p.z &&
         p.z < b.max.z;
}

}  // namespace

void CSG::traceNode(Node* node) {
  // A followed vertex number beyond the table names no point: nothing to trace.
  bool followVertex = followvertex >= 0 && size_t(followvertex) < vertices.size();
  if (followVertex || followvertex == -1) {
    int N = followvertex;
    Vec3 P = followVertex ? vertices[size_t(N)].coords
                          : Vec3(followcoords[0], followcoords[1], followcoords[2]);
    const Box& b = node->bbox;
    if (strictlyInside(b, P)) {
      trace.print("Vertex %d [%g %g %g] should be in node %s bbox [%g %g %g] [%g %g %g]\n", N, P.x, P.y,
             P.z, node->name().c_str(), b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
      if (N >= 0) {
        makePolygons(*this, *node);
        for (size_t i = 0; i < node->polygons.size(); i++) {
          const ConvexPolygon& poly = *node->polygons[i];
          for (size_t j = 0; j < poly.points.size(); j++)
            if (poly.points[j].vertexNo == N)
              trace.print("  found as vertex %d of polygon %d, facetNo %d\n", int(j), int(i),
                     poly.facetNo);
        }
      }
    }
  }
  if (savenode_name && savenode_file) {
    std::string name = node->name();
    if (name == savenode_name) {
      trace.print("storing node %s to %s\n", name.c_str(), savenode_file);
      makePolygons(*this, *node);
      saveNodeOFF(*this, node, savenode_file, -1);
    }
  }
}

void CSG::releasePolygons(Node* node) {
  if (node->polygons.empty()) return;
  MemoryPool& pool = polygons();
  for (size_t i = 0; i < node->polygons.size(); i++) deletePolygon(pool, node->polygons[i]);
  node->polygons.clear();
}

void CSG::releaseChildren(Node* node) {
  MemoryPool& pool = nodes();
  if (node->child1) deleteNode(pool, node->child1);
  if (node->child2) deleteNode(pool, node->child2);
  node->child1 = nullptr;
  node->child2 = nullptr;
}

}  // namespace solx
