/*
 * Implements the store's out-of-line members: string formatting, error counting keyed by literal
 * address, the thread-local lane that routes errors and pools to the running task, merging
 * finished lanes back in sequential order, lazy worker setup, and the diagnostic printouts.
 * LaneScope sets tLane, and ErrorRegistry::add and CSG::lane read it. Per-thread pools exist only
 * after workers() has run; until then every lane uses the store's own pools.
 */
#include "core/CSG.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Failure.h"
#include "core/OutputFile.h"
#include "core/parallel.h"

namespace solx {

const float meshColors[6][3] = {
    {1.0f, 0.5f, 0.5f}, {0.5f, 1.0f, 0.5f}, {0.5f, 0.5f, 1.0f},
    {0.5f, 1.0f, 1.0f}, {1.0f, 0.5f, 1.0f}, {1.0f, 1.0f, 0.5f},
};

// vsnprintf cuts output longer than 4095 characters and still ends the buffer with a null byte, so
// the returned string is the truncated text.
std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

namespace {
// The lane open on the calling thread, whatever its store.
thread_local Lane* tLane = nullptr;
}  // namespace

// Reached only when no key holds this address. A literal whose text matches an existing entry
// joins that entry under a second key. Keys store entry indexes, not pointers, so they stay valid
// as entries_ grows.
void ErrorCounts::addNewAddress(const char* text, int32_t n) {
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].text == text) {
      keys_.push_back({text, i});
      entries_[i].count += n;
      return;
    }
  }
  keys_.push_back({text, entries_.size()});
  entries_.push_back({text, n});
}

// The first pass adds each of other's texts with a count of 0, so texts new here get entries in
// other's first-occurrence order. The second pass then finds every text and adds its count.
// Example: ours {A:2}, other {B:1, A:3} gives {A:5, B:1}.
void ErrorCounts::merge(const ErrorCounts& other) {
  // Entries in their order of first occurrence; the addresses of every key
  // come along so that later registrations stay on the fast path.
  for (const Key& k : other.keys_) add(k.text, 0);
  for (const Entry& e : other.entries_) {
    for (Entry& mine : entries_)
      if (mine.text == e.text) {
        mine.count += e.count;
        break;
      }
  }
}

// Compares by text rather than address, so any literal with the same words finds the entry.
int32_t ErrorCounts::count(const char* text) const {
  for (const Entry& e : entries_)
    if (e.text == text) return e.count;
  return 0;
}

void ErrorRegistry::add(const char* text) {
  if (verbosity_ >= 2) trace_.print("ERROR: %s\n", text);
  // Counts go to the lane only if the lane open on this thread belongs to this registry's store; a
  // lane of another store leaves them in the store's own table.
  Lane* l = tLane;
  if (l && &l->owner->errors == this)
    l->errors.add(text);
  else
    counts_.add(text);
}

void ErrorRegistry::printSummary() const {
  for (const Entry& e : counts_.entries()) trace_.print("  %d times %s\n", e.count, e.text.c_str());
}

CSG::CSG(const CSGParameters& params, Trace traceSink)
    : CSGParameters(params), trace(traceSink), errors(verbosity, trace) {}

CSG::~CSG() {
  if (releaseTree) releaseTree(*this);
  polygonPool.releaseAll();
  nodePool.releaseAll();
  releaseThreadPools(true, true);
}

// Decided on the first call only. With one thread, workers_ stays null and the per-thread tables
// stay empty. Slot 0 gets no pools of its own because it uses the store's.
Workers* CSG::workers() {
  if (!workersChecked_) {
    workersChecked_ = true;
    int n = resolveThreadCount(parallel_nt);
    if (n > 1) {
      workers_.reset(new Workers(n));
      threadNodePools_.resize(size_t(n));
      threadPolygonPools_.resize(size_t(n));
      threadFacetScratch_.resize(size_t(n));
      for (int i = 1; i < n; i++) {
        threadNodePools_[size_t(i)].reset(new MemoryPool);
        threadPolygonPools_[size_t(i)].reset(new MemoryPool);
        threadFacetScratch_[size_t(i)].reset(new FacetScratch);
      }
    }
  }
  return workers_.get();
}

void CSG::releaseThreadPools(bool nodes, bool polygons) {
  // Slot 0's entries are null and are skipped.
  for (auto& p : threadNodePools_)
    if (p && nodes) p->releaseAll();
  for (auto& p : threadPolygonPools_)
    if (p && polygons) p->releaseAll();
}

Lane* CSG::lane() const {
  Lane* l = tLane;
  return l && l->owner == this ? l : nullptr;
}

// Inside a task, the text is appended with the parent's vertex count as the numbering base. At top
// level, the current table size is the base. Either way, done is emptied so it can be reused.
void CSG::mergeLane(Lane& done, Lane* into) {
  if (into) {
    done.text.appendTo(into->text, into->vertexCount);
    into->errors.merge(done.errors);
    for (std::vector<Vertex>& run : done.vertexRuns) into->vertexRuns.push_back(std::move(run));
    into->vertexCount += done.vertexCount;
  } else {
    done.text.writeTo(trace, int64_t(vertices.size()));
    errors.merge(done.errors);
    // One at a time, as the walk on one thread appends them: the table's
    // capacity is printed in the statistics.
    for (std::vector<Vertex>& run : done.vertexRuns)
      for (Vertex& v : run) vertices.push_back(std::move(v));
  }
  done.text.clear();
  done.errors = ErrorCounts();
  done.vertexRuns.clear();
  done.vertexCount = 0;
}

LaneScope::LaneScope(CSG& csg, Lane& lane) : previous_(tLane), capture_(csg.trace, lane.text) {
  lane.owner = &csg;
  size_t slot = size_t(threadSlot());
  // A slot past the per-thread tables (workers() never ran, or one thread) falls back to the
  // store's pools.
  bool own = slot == 0 || slot >= csg.threadNodePools_.size();
  lane.nodePool = own ? &csg.nodePool : csg.threadNodePools_[slot].get();
  lane.polygonPool = own ? &csg.polygonPool : csg.threadPolygonPools_[slot].get();
  lane.facetScratch = own ? &csg.facetScratch : csg.threadFacetScratch_[slot].get();
  // previous_ is kept so that closing a nested scope restores the outer lane.
  tLane = &lane;
}

LaneScope::~LaneScope() { tLane = previous_; }

void CSG::dump() const {
  trace.print("Vertices:\n");
  for (size_t i = 0; i < vertices.size(); i++) {
    const Vertex& v = vertices[i];
    trace.print("   %d: coords (%g %g %g), from facets [ ", int(i), v.coords.x, v.coords.y, v.coords.z);
    for (size_t j = 0; j < v.facetNos.size(); j++) trace.print("%d ", v.facetNos[j]);
    trace.print("]\n");
  }
  trace.print("Facets:\n");
  for (size_t i = 0; i < facets.size(); i++) {
    const Facet& f = facets[i];
    trace.print("  %d: from mesh %d, eq (%g %g %g).x = %g, points ", int(i), f.meshno, f.n.x, f.n.y, f.n.z,
           f.d);
    trace.print("[ ");
    for (size_t j = 0; j < f.vertexNos.size(); j++) {
      // Each vertex is preceded, in parentheses, by the facet across the edge ending at it, when
      // the facet has opposites.
      if (!f.opposite.empty())
        trace.print("(%d) %d ", f.opposite[j], f.vertexNos[j]);
      else
        trace.print("%d ", f.vertexNos[j]);
    }
    trace.print("]\n");
  }
}

void CSG::printStats() const {
  trace.print("CSG stats:\n  nb facets: %zd\n  nb vertices: %zd (allocated %zd)\n", facets.size(),
         vertices.size(), vertices.capacity());
}

void CSG::printErrors() const { errors.printSummary(); }

void CSG::logFacetStats(const char* path) const {
  OutputFile out(path);
  FILE* f = out.get();
  fprintf(f, "mergeVertexTables %ld %ld %ld\n", long(mergeVertexTables.a), long(mergeVertexTables.b),
          long(mergeVertexTables.c));
  fprintf(f, "preFacet %ld %ld %ld\n", long(preFacet.a), long(preFacet.b), long(preFacet.c));
  for (size_t j = 0; j < facetTimers.size(); j++)
    fprintf(f, "F%d %ld %ld %ld\n", int(j), long(facetTimers[j].a), long(facetTimers[j].b),
            long(facetTimers[j].c));
  // The file is committed only after every line is written.
  out.commit();
}

}  // namespace solx
