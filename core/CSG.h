// The store of a run: parameters, the facet and vertex tables of all input
// meshes, the kd-tree with its two pools, facet timers and the errors
// registry. Records refer to each other by number (facet, vertex, mesh).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CSGParameters.h"
#include "core/InlineList.h"
#include "core/MemoryPool.h"
#include "core/MeshPos.h"
#include "core/PackedList.h"
#include "core/RandomGenerator.h"
#include "core/ScratchArrays.h"
#include "core/Trace.h"
#include "core/Vector.h"
#include "core/VectorPreferredSize.h"

namespace solx {

// Meshes a run can combine: one bit each in a MeshPos.
constexpr int kMaxMeshes = 64;
// Colours of the meshes in OFF and PLY files (mesh number modulo 6).
extern const float meshColors[6][3];

class CSG;
class CSGOperation;
class Workers;
struct Node;
class CSG;

// Facet-building timer: no clock is attached, all three numbers stay 0.
struct Timer {
  int32_t a = 0, b = 0, c = 0;
  void start() {}
  void stop() {}
};

// A facet's boundary loops in the result.
struct FacetLoops {
  int32_t n_same = 0;                   // leading loops with the facet's own orientation
  PackedList<int32_t> outputVertexNos;  // result loops, one after another
  PackedList<int32_t> loops;            // end offset of each loop
};

// The result loops of a facet behind one pointer, null until the facet
// stage gives the facet loops; copies are deep.
class FacetLoopsRef {
 public:
  FacetLoopsRef() = default;
  FacetLoopsRef(const FacetLoopsRef& o) : p_(o.p_ ? new FacetLoops(*o.p_) : nullptr) {}
  FacetLoopsRef(FacetLoopsRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  FacetLoopsRef& operator=(const FacetLoopsRef& o) {
    if (this != &o) {
      FacetLoops* copy = o.p_ ? new FacetLoops(*o.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  FacetLoopsRef& operator=(FacetLoopsRef&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~FacetLoopsRef() { delete p_; }

  const FacetLoops& get() const { return p_ ? *p_ : kNone; }
  FacetLoops& edit() {
    if (!p_) p_ = new FacetLoops;
    return *p_;
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }

 private:
  static inline const FacetLoops kNone{};
  FacetLoops* p_ = nullptr;
};

// The facet table is the largest of a run and is written at load time, so
// its record stays small: the result loops, which only the facets that
// reach the result fill, sit behind one pointer, and the two lists of a
// triangle or a quad stay inline with no pointer beside them.
struct Facet {
  Vec3 n;  // unit normal, out of the mesh
  double d = 0;  // plane: n . x = d
  int32_t meshno = 0;
  InlineList<int32_t, 4> vertexNos;  // counter-clockwise seen from outside
  InlineList<int32_t, 4> opposite;   // [i]: facet across edge (i-1 -> i)
  FacetLoopsRef resultLoops;

  // The loops in the result (empty ones until the facet stage fills them).
  const FacetLoops& result() const { return resultLoops.get(); }
  // The loops to write, made on first use.
  FacetLoops& editResult() { return resultLoops.edit(); }
  // Back to no loops, with nothing allocated.
  void clearResult() { resultLoops.reset(); }
};

struct Vertex {
  Vec3 coords;
  // Eight inline: most vertices of closed meshes have valence 6 or more, so
  // fewer inline entries sent nearly every vertex to the heap.
  InlineList<int32_t, 8> facetNos;
  // Whether the vertex belongs to the result; the numbers appear in the
  // diagnostic files.
  enum State : int32_t { Undecided = 0, Kept = 1, NotKept = 2 };
  State state = Undecided;
  MeshPos meshpos;
};

// Every byte of these records is touched when a table is filled, and on a
// fresh process clearing the pages costs more than the reading itself.
static_assert(sizeof(Facet) <= 88, "facet record grew");
static_assert(sizeof(Vertex) <= 80, "vertex record grew");

// Scratch tables of the facet builder, kept from one facet to the next so
// that most facets allocate nothing. Their type belongs to the facet stage,
// which installs them with their release function on first use.
struct FacetScratchTables;
struct FacetScratch {
  FacetScratchTables* tables = nullptr;
  void (*release)(FacetScratchTables*) = nullptr;
  FacetScratch() = default;
  FacetScratch(const FacetScratch&) = delete;
  FacetScratch& operator=(const FacetScratch&) = delete;
  ~FacetScratch() {
    if (release) release(tables);
  }
};

// Counts of error messages in order of first occurrence. Messages are
// string literals: they are found by address first, by text only when an
// address is new (two literals may hold the same text), so that a crowded
// scene does not compare strings on every registration.
class ErrorCounts {
 public:
  struct Entry {
    std::string text;
    int32_t count;
  };

  void add(const char* text, int32_t n = 1) {
    for (const Key& k : keys_)
      if (k.text == text) {
        entries_[k.entry].count += n;
        return;
      }
    addNewAddress(text, n);
  }
  // Adds other's counts as if its registrations came after ours.
  void merge(const ErrorCounts& other);
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  int32_t count(const char* text) const;  // 0 when never registered

 private:
  struct Key {
    const char* text;
    size_t entry;
  };
  void addNewAddress(const char* text, int32_t n);

  std::vector<Entry> entries_;
  std::vector<Key> keys_;
};

// Non-fatal errors of the computation, counted per message text in order of
// first occurrence. Inside a parallel task (a Lane) registrations count in
// the task's own table, merged in the sequential order afterwards.
class ErrorRegistry {
 public:
  using Entry = ErrorCounts::Entry;

  ErrorRegistry(const int32_t& verbosity, const Trace& trace)
      : verbosity_(verbosity), trace_(trace) {}
  void add(const char* text);  // a string literal
  void merge(const ErrorCounts& counts) { counts_.merge(counts); }
  bool empty() const { return counts_.empty(); }
  const std::vector<Entry>& entries() const { return counts_.entries(); }
  int32_t count(const char* text) const { return counts_.count(text); }
  void printSummary() const;  // "  %d times %s\n" per entry

 private:
  const int32_t& verbosity_;
  const Trace& trace_;
  ErrorCounts counts_;
};

// What one task of a parallel stage produces for the store, kept aside until
// the tasks before it in the sequential order are merged: its trace text,
// its error counts and the vertices it appends. While a LaneScope is open
// on a thread, the store's trace, error registry, vertex appends and pools
// act on the lane and on that thread's pools.
struct Lane {
  TraceBuffer text;
  ErrorCounts errors;
  // New vertices, numbered after the store's at the merge. Runs of vertices
  // rather than one array, so that merging a finished task into the task
  // that forked it moves runs instead of copying vertices at every level.
  std::vector<std::vector<Vertex>> vertexRuns;
  int32_t vertexCount = 0;
  Vertex& appendVertex() {
    if (vertexRuns.empty()) vertexRuns.emplace_back();
    vertexCount++;
    vertexRuns.back().emplace_back();
    return vertexRuns.back().back();
  }
  MemoryPool* nodePool = nullptr;
  MemoryPool* polygonPool = nullptr;
  FacetScratch* facetScratch = nullptr;
  const CSG* owner = nullptr;
};

// Diagnostic files that the output stage writes from inside an earlier
// stage: that stage calls the hook, the run installs it, so no stage
// includes a later one. A null hook writes nothing.
struct DiagnosticHooks {
  // The vertices of facet `saveface_fno` as the facet stage receives them.
  void (*saveFacet)(const CSG& csg, const char* path, int fno, const int32_t* vertexNos,
                    int n) = nullptr;
};

class CSG : public CSGParameters {
 public:
  std::vector<Facet> facets;
  std::vector<Vertex> vertices;
  int32_t nmesh = 0;
  int32_t nInputVertices = 0;
  std::vector<int32_t> meshVertexEnd;
  // Per mesh: the earlier mesh it is an exact copy of, or itself (empty when
  // copies were not looked for). A copy has no polygons in the kd-tree.
  std::vector<int32_t> meshCopyOf;
  // Meshes with a facet whose plane is not a number (no area), set where the
  // planes are made; the tree leaves out a mesh none of whose facets has a
  // plane: it bounds nothing, like an empty mesh.
  uint64_t meshesWithFlatFacets = 0;
  Node* root = nullptr;
  MemoryPool nodePool;     // kd-tree cells, sized by the tree stage
  MemoryPool polygonPool;  // facet pieces, likewise
  // Installed by buildRoot: the store cannot name the tree's types, so the
  // tree stage releases its cells and pieces when the store goes.
  void (*releaseTree)(CSG&) = nullptr;
  double minCellVolume = 0;
  // Cells shallower than this were split where the expansion around the
  // result's box put the planes, not by the tree's rule: their splits say
  // nothing about whether splitting makes progress.
  int32_t forcedSplitDepth = 0;
  // Box of every facet, made with the root: splits test whole facets
  // against it in facet order instead of gathering their vertices. On a
  // 16-bit grid over the input's frame, rounded outward (a quarter of the
  // bytes of the exact boxes, for the largest table the tree adds); the few
  // tests it cannot decide read the facet's vertices.
  std::vector<GridBox> facetBoxes;
  BoxGrid facetBoxGrid;
  Timer mergeVertexTables;
  Timer preFacet;
  std::vector<Timer> facetTimers;
  Trace trace;             // where the kernels' trace goes
  RandomGenerator random;  // perturbation and contour jitter
  FacetScratch facetScratch;
  ScratchArrays splitScratch;  // the parallel split's arrays (kdtree/)
  DiagnosticHooks hooks;
  ErrorRegistry errors;

 private:
  friend class LaneScope;
  std::unique_ptr<Workers> workers_;
  bool workersChecked_ = false;
  bool inParallelStage_ = false;
  // Pools of the threads of a parallel stage, by thread slot; slot 0 uses
  // the store's own. Units may go back to another thread's pool: all pools
  // live as long as the tree and are released together.
  std::vector<std::unique_ptr<MemoryPool>> threadNodePools_, threadPolygonPools_;
  std::vector<std::unique_ptr<FacetScratch>> threadFacetScratch_;
  void releaseThreadPools(bool nodes, bool polygons);

 public:
  explicit CSG(const CSGParameters& params, Trace trace = Trace::toStandardOutput());
  ~CSG();
  CSG(const CSG&) = delete;
  CSG& operator=(const CSG&) = delete;

  bool isCopyOfEarlierMesh(int32_t meshno) const {
    return !meshCopyOf.empty() && meshCopyOf[size_t(meshno)] != meshno;
  }

  // --- threads (core/CSG.cpp)
  // The threads of this computation, or null when it runs on one thread
  // ("-parallel.nt 1"): then no worker thread is ever started.
  Workers* workers();
  // True while a stage runs on this store's threads.
  bool parallelSplitting() const { return inParallelStage_; }
  // The lane open on the calling thread for this store, or null.
  Lane* lane() const;
  // The pools of the calling thread: a lane's inside a parallel task.
  MemoryPool& nodes() {
    Lane* l = lane();
    return l ? *l->nodePool : nodePool;
  }
  MemoryPool& polygons() {
    Lane* l = lane();
    return l ? *l->polygonPool : polygonPool;
  }
  // Appends a finished lane in the sequential order: to `into` when the
  // lane ran inside another task, else to the store (its text to the
  // trace, its vertices to the table, its errors to the registry).
  void mergeLane(Lane& done, Lane* into = nullptr);

  // --- store (core/CSG.cpp)
  void dump() const;          // "Vertices:" / "Facets:" dump
  void printStats() const;    // "CSG stats:" printout
  void printErrors() const;   // error summary lines
  // Facet statistics log; throws Failure when the file cannot be created.
  void logFacetStats(const char* path) const;

  // --- topology (topology/topology.cpp)
  void afterLoad();

  // --- kd-tree (kdtree/)
  void buildRoot();
  void destroyTree();  // releases the tree by alloc_policy, frees the node pool
  // Unmaps the pieces' pools of every thread: after destroyTree, when no
  // piece is left.
  void releasePiecePools() {
    polygonPool.releaseAll();
    releaseThreadPools(false, true);
  }

  // --- exploration (vertices/explore.cpp)
  void exploreTree(const CSGOperation& op);
  void exploreBreadthFirst(const CSGOperation& op);
  void exploreDepthFirst(Node* node, const CSGOperation& op);
  void exploreBelowLevel(const std::vector<Node*>& level, const CSGOperation& op);
  bool exploreInParallel() const;
  bool forkChildren(const Node* node) const;
  void splitOrFindVertices(Node* node, const CSGOperation& op);
  void checkNode(Node* node, const CSGOperation& op);
  void traceNode(Node* node);
  void releasePolygons(Node* node);
  void releaseChildren(Node* node);

  // --- candidate vertices in a leaf (vertices/find_vertices.cpp)
  void findNodeVertices(Node* node, const CSGOperation& op);
  // Appends a vertex with facets (f1, f2, f3), empty meshpos and state 0;
  // the reference is valid until the next append.
  Vertex& addVertex(const Vec3& p, int f1, int f2, int f3, int traceLevel);

  // --- facet loops (facets/vertices_to_facets.cpp)
  void makeFacets(const CSGOperation& op, int first = 0, int end = -1);
  void makeFacet(const CSGOperation& op, int fno, const int32_t* vertexNos, int n);
  bool makeFacetOnlyPrimaries(const CSGOperation& op, int fno, const int32_t* vertexNos, int n);
};

// Opens a lane on the calling thread for the time of one task.
class LaneScope {
 public:
  LaneScope(CSG& csg, Lane& lane);
  ~LaneScope();
  LaneScope(const LaneScope&) = delete;
  LaneScope& operator=(const LaneScope&) = delete;

 private:
  Lane* previous_;
  Trace::Capture capture_;
};

}  // namespace solx
