// Surface adjacency after loading: facet planes, the fan of facets around
// each input vertex, and each facet's neighbour across each edge.
//
// Key: at vertex v, a corner is one facet F that lists v; `prev`/`next` are
// the vertices before/after v in F. Corner i links to corner j ("i.to = j")
// when j.next == i.prev: F_j lies across F_i's edge (prev -> v), i.e. the
// facet after F_i counter-clockwise around v seen from outside. A closed fan
// has as many links as corners, an open fan (v on a border) one fewer.
//
// The corners of all vertices are made in one pass over the facets into one
// table grouped by vertex (a counting sort), so that ordering a fan reads a
// few contiguous records instead of every facet record around the vertex.
// Facets are visited in increasing number, which gives each vertex its
// corners in facet-number order, the order the fan search relies on.
//
// The tables of this stage are borrowed from the store's scratch arrays and
// then handed to the tree's polygon pool: in a fresh process, clearing new
// pages costs more than the scattered reads the tables save, so the pages
// they touch must serve the pieces of the tree next rather than be new.
#include "topology/topology.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/clock.h"
#include "core/parallel.h"

namespace solx {

namespace {

struct Corner {
  int32_t facet;
  int32_t index;  // first position of v in the facet
  int32_t after;  // the position after it: the facet's edge that starts at v
  int32_t prev;
  int32_t next;
};

// The links of one fan and the tables of the fan search, kept from one
// vertex to the next.
struct FanScratch {
  std::vector<int32_t> from, to;
  std::vector<std::pair<int32_t, int32_t>> byNext;
  std::vector<uint8_t> seen;
};

const char* const kNaNNormal = "CSG::afterLoad: normal is NaN (0-surface facet?)";
const char* const kDisjoint = "reorderFacetsInVertex: several disjoint polygons";
const char* const kInconsistent = "reorderFacetsInVertex: inconsistent corners around vertex";
const char* const kRepeatedFan =
    "reorderFacetsInVertex: several closed fans meet at vertex (walk repeats a corner)";
const char* const kNoOpposite = "edgeDirection: could not find opposite direction";

// Corner of facet F at its position i: a vertex listed twice by a facet
// gets the corner of its first position both times.
Corner cornerAt(const Facet& F, int fno, int i) {
  const int k = int(F.vertexNos.size());
  const int32_t v = F.vertexNos[i];
  int first = 0;
  while (F.vertexNos[first] != v) first++;
  return Corner{fno, first, first + 1 == k ? 0 : first + 1,
                F.vertexNos[first == 0 ? k - 1 : first - 1],
                F.vertexNos[first + 1 == k ? 0 : first + 1]};
}

// The same for every position of a facet with many vertices, through a
// sorted table rather than a search per position.
void cornersOfLargeFacet(const Facet& F, int fno,
                         std::vector<std::pair<int32_t, int32_t>>& byVertex,
                         std::vector<Corner>& out) {
  const int k = int(F.vertexNos.size());
  byVertex.resize(size_t(k));
  for (int i = 0; i < k; i++) byVertex[size_t(i)] = {F.vertexNos[i], i};
  std::sort(byVertex.begin(), byVertex.end());
  out.resize(size_t(k));
  for (int a = 0; a < k;) {
    const int first = byVertex[size_t(a)].second;
    const Corner c{fno, first, first + 1 == k ? 0 : first + 1,
                   F.vertexNos[first == 0 ? k - 1 : first - 1],
                   F.vertexNos[first + 1 == k ? 0 : first + 1]};
    int b = a;
    for (; b < k && byVertex[size_t(b)].first == byVertex[size_t(a)].first; b++)
      out[size_t(byVertex[size_t(b)].second)] = c;
    a = b;
  }
}

// Links every corner i to the first corner j (lowest j) across its incoming
// edge, j.next == i.prev; returns the number of links. Pairwise for the
// usual few corners; through a sorted table for many, so that a vertex
// shared by a huge number of facets costs n log n, not n^2.
int linkCorners(const Corner* corners, int nf, FanScratch& s, int w, const Trace& trace) {
  s.from.assign(size_t(nf), -1);
  s.to.assign(size_t(nf), -1);
  int links = 0;
  auto link = [&](int i, int j) {
    s.to[size_t(i)] = j;
    s.from[size_t(j)] = i;
    links++;
    if (w > 4) trace.print("      link F%d -> F%d\n", corners[i].facet, corners[j].facet);
  };
  if (nf <= 32) {
    for (int i = 0; i < nf; i++) {
      const int32_t prev = corners[i].prev;
      for (int j = 0; j < nf; j++) {
        if (corners[j].next != prev) continue;
        link(i, j);
        break;
      }
    }
    return links;
  }
  s.byNext.resize(size_t(nf));  // (next, j), sorted
  for (int j = 0; j < nf; j++) s.byNext[size_t(j)] = {corners[j].next, j};
  std::sort(s.byNext.begin(), s.byNext.end());
  for (int i = 0; i < nf; i++) {
    const int32_t prev = corners[i].prev;
    auto it = std::lower_bound(s.byNext.begin(), s.byNext.end(), std::make_pair(prev, INT32_MIN));
    if (it == s.byNext.end() || it->first != prev) continue;
    link(i, it->second);
  }
  return links;
}

// Whether following `to` from start comes back to a corner already visited
// before every corner was seen (two closed fans sharing the vertex, or an
// edge used by more than two facets).
bool walkRepeatsCorner(int nf, int start, FanScratch& s) {
  if (nf <= 64) {  // the usual fan: one word of flags
    uint64_t seen = 0;
    for (int j = 0, e = start; j < nf && e >= 0; j++, e = s.to[size_t(e)]) {
      if (seen >> e & 1) return true;
      seen |= uint64_t(1) << e;
    }
    return false;
  }
  s.seen.assign(size_t(nf), 0);
  for (int j = 0, e = start; j < nf && e >= 0; j++, e = s.to[size_t(e)]) {
    if (s.seen[size_t(e)]) return true;
    s.seen[size_t(e)] = 1;
  }
  return false;
}

// Orders the fan of vertex v from its corners (in facet-number order, as
// `facetNos` lists them on entry) and reports each step of the walk from
// corner e to corner f through step(e, f), in order: f's facet lies across
// e's edge that ends at v, and e's across f's edge that starts there.
template <class Step>
void reorderFan(int v, const Corner* corners, int nf, Vertex& vertex, FanScratch& s, CSG& csg,
                const Step& step) {
  if (nf < 2) return;
  const int w = csg.verbosity;
  if (w > 4)
    for (int i = 0; i < nf; i++)
      csg.trace.print("      F%d (V%d at index %d): prev %d next %d\n", corners[i].facet, v,
                      corners[i].index, corners[i].prev, corners[i].next);
  if (w > 3) csg.trace.print("    linking %d corners\n", nf);
  const int links = linkCorners(corners, nf, s, w, csg.trace);
  if (w > 3) csg.trace.print("    %d/%d corners have links\n", links, nf);

  int start = 0;
  if (links == nf - 1) {
    while (start < nf && s.from[size_t(start)] != -1) start++;
    SOLX_CHECK(start < nf);
  } else if (links < nf - 1) {
    csg.errors.add(kDisjoint);
    return;
  }
  // A walk that comes back early would repeat a fan in facetNos and miss the
  // other fans; such a vertex is left like one with disjoint polygons.
  if (walkRepeatsCorner(nf, start, s)) {
    csg.errors.add(kRepeatedFan);
    return;
  }

  for (int j = 0, e = start; j < nf; j++) {
    const Corner& ce = corners[e];
    vertex.facetNos[size_t(j)] = ce.facet;
    const int f = s.to[size_t(e)];
    if (f == -1) {
      if (j != nf - 1) csg.errors.add(kInconsistent);
      break;
    }
    step(e, f);
    e = f;
  }
}

// Runs body(c) for the chunks c = 0 .. n - 1 of a pass: on the store's
// threads, each chunk in its own lane, merged in chunk order, so that its
// traces and errors come out as on one thread; else in order here.
template <class Body>
void inChunks(CSG& csg, Workers* w, size_t n, const Body& body) {
  if (!w || n < 2) {
    for (size_t c = 0; c < n; c++) body(c);
    return;
  }
  std::vector<Lane> lanes(n);
  w->run([&] {
    parallelFor(n, [&](size_t c) {
      LaneScope scope(csg, lanes[c]);
      body(c);
    });
  });
  for (Lane& l : lanes) csg.mergeLane(l);
}

// Below this many corners a pass runs on one thread: the lanes would cost
// more than they save.
constexpr size_t kChunkCorners = 8192;

size_t chunkCount(Workers* w, size_t corners) {
  if (!w) return 1;
  return std::max<size_t>(1, std::min(size_t(8 * w->threads()), corners / kChunkCorners));
}

// Vertices are handled in blocks, one per input file when every facet lies
// within one file's vertices (the readers number them so): the corner table
// then holds one file's corners at a time, and its memory, touched once,
// serves every file.
struct FanBlocks {
  std::vector<int32_t> vertexEnd;   // end of block b's vertices
  std::vector<int32_t> firstFacet;  // lowest and highest facet in block b
  std::vector<int32_t> lastFacet;
  uint16_t* blockOf = nullptr;  // per facet; null with a single block
  uint32_t* count = nullptr;    // corners at each vertex, then their start
};

bool splitsIntoFiles(const CSG& csg) {
  const std::vector<int32_t>& ends = csg.meshVertexEnd;
  if (ends.size() < 2 || ends.size() > 0xffff || ends.back() != int32_t(csg.vertices.size()))
    return false;
  for (size_t b = 1; b < ends.size(); b++)
    if (ends[b] < ends[b - 1]) return false;
  return ends.front() >= 0;
}

// Block of facet F (all its vertices in one block), -1 when it spans blocks.
int blockOfFacet(const Facet& F, const std::vector<int32_t>& ends) {
  const int k = int(F.vertexNos.size());
  if (k == 0) return 0;
  const int b = int(std::upper_bound(ends.begin(), ends.end(), F.vertexNos[0]) - ends.begin());
  const int32_t lo = b == 0 ? 0 : ends[size_t(b) - 1];
  for (int j = 1; j < k; j++)
    if (F.vertexNos[j] < lo || F.vertexNos[j] >= ends[size_t(b)]) return -1;
  return b;
}

// Plane, `opposite` list and block of one facet; counts its corners at
// its vertices (atomically when facets are handled on several threads).
template <bool kShared>
void setPlaneAndCount(CSG& csg, int fno, FanBlocks& blocks, bool byFile, bool& spans) {
  const int nv = int(csg.vertices.size());
  Facet& F = csg.facets[size_t(fno)];
  const int k = int(F.vertexNos.size());
  for (int j = 0; j < k; j++) SOLX_CHECK(F.vertexNos[j] >= 0 && F.vertexNos[j] < nv);
  computeFacetPlane(F, csg.vertices);
  if (!std::isfinite(F.d)) {
    csg.errors.add(kNaNNormal);
    __atomic_fetch_or(&csg.meshesWithFlatFacets, uint64_t(1) << (F.meshno & 63), __ATOMIC_RELAXED);
  }
  for (int j = 0; j < k; j++) {
    uint32_t& n = blocks.count[size_t(F.vertexNos[j]) + 1];
    if (kShared)
      __atomic_fetch_add(&n, 1u, __ATOMIC_RELAXED);
    else
      n++;
  }
  F.opposite.resize(size_t(k), -1);
  if (!byFile || spans) return;
  const int b = blockOfFacet(F, csg.meshVertexEnd);
  if (b < 0)
    spans = true;
  else
    blocks.blockOf[size_t(fno)] = uint16_t(b);
}

// Planes of the facets, their `opposite` lists, the number of corners at
// each vertex and the facets of each block. Facets are independent but
// for the counts; the order of the NaN registrations does not show (one
// text, nothing else printed meanwhile).
void setPlanesAndCount(CSG& csg, Workers* w, FanBlocks& blocks) {
  const int nv = int(csg.vertices.size());
  const int nfacets = int(csg.facets.size());
  std::fill(blocks.count, blocks.count + nv + 1, 0u);
  bool byFile = splitsIntoFiles(csg);
  const size_t nchunks = chunkCount(w, size_t(nfacets) * 3);
  std::vector<char> spans(nchunks, 0);
  inChunks(csg, w, nchunks, [&](size_t c) {
    const int f0 = int(size_t(nfacets) * c / nchunks),
              f1 = int(size_t(nfacets) * (c + 1) / nchunks);
    bool s = false;
    for (int fno = f0; fno < f1; fno++) {
      if (nchunks > 1)
        setPlaneAndCount<true>(csg, fno, blocks, byFile, s);
      else
        setPlaneAndCount<false>(csg, fno, blocks, byFile, s);
    }
    spans[c] = s;
  });
  for (char s : spans) byFile = byFile && !s;
  uint64_t total = 0;
  for (size_t i = 1; i <= size_t(nv); i++) {
    total += blocks.count[i];
    SOLX_CHECK(total <= UINT32_MAX);
    blocks.count[i] = uint32_t(total);
  }
  if (!byFile) {
    blocks.blockOf = nullptr;
    blocks.vertexEnd = {nv};
    blocks.firstFacet = {0};
    blocks.lastFacet = {nfacets - 1};
    return;
  }
  const size_t nb = csg.meshVertexEnd.size();
  blocks.vertexEnd = csg.meshVertexEnd;
  blocks.firstFacet.assign(nb, INT32_MAX);
  blocks.lastFacet.assign(nb, -1);
  for (int fno = 0; fno < nfacets; fno++) {
    const size_t b = blocks.blockOf[size_t(fno)];
    blocks.firstFacet[b] = std::min(blocks.firstFacet[b], fno);
    blocks.lastFacet[b] = fno;
  }
}

// The fans of one block of vertices v0 .. v1 - 1. The corners of v start
// at corners[count[v] - count[v0]], in facet-number order. Rather than
// writing each neighbour into the facet records vertex by vertex (two
// scattered writes per corner), the walks leave them beside the corners
// and one pass over the block's facets then gathers every `opposite` entry.
struct BlockFans {
  int v0 = 0, v1 = 0;
  uint32_t base = 0;
  size_t ncorners = 0;
  Corner* corners = nullptr;
  // Per corner: the facet the walk found across its edge ending at v and
  // across its edge starting at v; kNone where the walk did not get there.
  int32_t *acrossEnd = nullptr, *acrossStart = nullptr;
  // Per vertex of each facet of the block, in facet order: its corner.
  uint32_t* cornerOf = nullptr;
  uint32_t* at = nullptr;  // per vertex of the block: its next free corner
  // A facet that lists a vertex twice gives several corners one edge: the
  // neighbours are then written in the walks' order instead, on one thread.
  bool repeatedVertex = false;
  // Where the gathering chunks start: a facet and its first cornerOf entry.
  std::vector<std::pair<int32_t, size_t>> facetChunks;
};

constexpr int32_t kNone = INT32_MIN;

template <class Visit>
void forFacetsOfBlock(const CSG& csg, const FanBlocks& blocks, size_t b, const Visit& visit) {
  for (int fno = blocks.firstFacet[b]; fno <= blocks.lastFacet[b]; fno++) {
    if (blocks.blockOf && blocks.blockOf[size_t(fno)] != b) continue;
    visit(fno, csg.facets[size_t(fno)]);
  }
}

void fillCorners(const CSG& csg, const FanBlocks& blocks, size_t b, size_t nchunks, BlockFans& t) {
  t.base = blocks.count[size_t(t.v0)];
  t.ncorners = blocks.count[size_t(t.v1)] - t.base;
  uint32_t* at = t.at;
  for (int v = t.v0; v < t.v1; v++) at[v - t.v0] = blocks.count[size_t(v)] - t.base;
  std::vector<std::pair<int32_t, int32_t>> byVertex;
  std::vector<Corner> large;
  size_t n = 0;
  bool repeated = false;
  const size_t grain = std::max<size_t>(t.ncorners / nchunks, 1);
  t.facetChunks.clear();
  forFacetsOfBlock(csg, blocks, b, [&](int fno, const Facet& F) {
    const int k = int(F.vertexNos.size());
    if (n >= grain * t.facetChunks.size()) t.facetChunks.push_back({fno, n});
    if (k > 16) {
      cornersOfLargeFacet(F, fno, byVertex, large);
      for (int i = 0; i < k; i++) {
        const uint32_t c = at[size_t(F.vertexNos[i] - t.v0)]++;
        t.corners[c] = large[size_t(i)];
        repeated |= large[size_t(i)].index != i;
        t.cornerOf[n++] = c;
      }
      return;
    }
    for (int i = 0; i < k; i++) {
      const Corner corner = cornerAt(F, fno, i);
      const uint32_t c = at[size_t(F.vertexNos[i] - t.v0)]++;
      t.corners[c] = corner;
      repeated |= corner.index != i;
      t.cornerOf[n++] = c;
    }
    repeated |= k == 1;  // its one edge starts and ends at the same vertex
  });
  t.repeatedVertex = repeated;
}

// Lists at each vertex its facets, one entry per corner in facet-number
// order, and orders its fan. Each vertex writes only its own list and its
// own corners' neighbours, so ranges of vertices are independent.
void reorderVertices(CSG& csg, Workers* w, const FanBlocks& blocks, BlockFans& t) {
  const int verbosity = csg.verbosity;
  if (!t.repeatedVertex) {
    std::fill(t.acrossEnd, t.acrossEnd + t.ncorners, kNone);
    std::fill(t.acrossStart, t.acrossStart + t.ncorners, kNone);
  }
  // Ranges of about equal numbers of corners.
  const size_t nchunks = t.repeatedVertex ? 1 : chunkCount(w, t.ncorners);
  std::vector<int> bounds{t.v0};
  for (int v = t.v0; v < t.v1 && bounds.size() < nchunks; v++)
    if (blocks.count[size_t(v)] - t.base >= t.ncorners * bounds.size() / nchunks)
      if (v > bounds.back()) bounds.push_back(v);
  bounds.push_back(t.v1);
  inChunks(csg, w, bounds.size() - 1, [&](size_t chunk) {
    FanScratch s;
    for (int v = bounds[chunk]; v < bounds[chunk + 1]; v++) {
      if (verbosity > 3) csg.trace.print("    reordering V%d\n", v);
      const uint32_t b = blocks.count[size_t(v)] - t.base, e = blocks.count[size_t(v) + 1] - t.base;
      const Corner* c = t.corners + b;
      auto& list = csg.vertices[size_t(v)].facetNos;
      const size_t old = list.size();
      list.resize(old + (e - b));
      for (uint32_t i = 0; i < e - b; i++) list[old + i] = c[i].facet;
      if (t.repeatedVertex) {
        reorderFan(v, c, int(e - b), csg.vertices[size_t(v)], s, csg, [&](int ei, int fi) {
          const Corner &ce = c[ei], &cf = c[fi];
          csg.facets[size_t(ce.facet)].opposite[size_t(ce.index)] = cf.facet;
          csg.facets[size_t(cf.facet)].opposite[size_t(cf.after)] = ce.facet;
        });
        continue;
      }
      int32_t* end = t.acrossEnd + b;
      int32_t* start = t.acrossStart + b;
      reorderFan(v, c, int(e - b), csg.vertices[size_t(v)], s, csg, [&](int ei, int fi) {
        end[ei] = c[fi].facet;
        start[fi] = c[ei].facet;
      });
    }
  });
}

// Entry i of a facet belongs to the edge from u = vertexNos[i - 1] to
// v = vertexNos[i]: the walk at v wrote it as the edge ending there, the
// walk at u as the edge starting there, and the later of the two vertices
// in the table's order has the last word, as when they write in turn.
void gatherOpposites(CSG& csg, Workers* w, const FanBlocks& blocks, size_t b, const BlockFans& t) {
  auto gather = [&](size_t chunk) {
    size_t n = t.facetChunks[chunk].second;
    const int f0 = t.facetChunks[chunk].first;
    const int f1 =
        chunk + 1 < t.facetChunks.size() ? t.facetChunks[chunk + 1].first : blocks.lastFacet[b] + 1;
    for (int fno = f0; fno < f1; fno++) {
      if (blocks.blockOf && blocks.blockOf[size_t(fno)] != b) continue;
      Facet& F = csg.facets[size_t(fno)];
      const int k = int(F.vertexNos.size());
      for (int i = 0; i < k; i++) {
        const int ip = i == 0 ? k - 1 : i - 1;
        const uint32_t cv = t.cornerOf[n + size_t(i)], cu = t.cornerOf[n + size_t(ip)];
        const int32_t byV = t.acrossEnd[cv], byU = t.acrossStart[cu];
        const bool vLater = F.vertexNos[i] > F.vertexNos[ip];
        const int32_t last = vLater ? byV : byU, first = vLater ? byU : byV;
        if (last != kNone)
          F.opposite[size_t(i)] = last;
        else if (first != kNone)
          F.opposite[size_t(i)] = first;
      }
      n += size_t(k);
    }
  };
  if (!w || t.facetChunks.size() < 2) {
    for (size_t c = 0; c < t.facetChunks.size(); c++) gather(c);
    return;
  }
  // Nothing is printed or registered here: no lanes.
  w->run([&] { parallelFor(t.facetChunks.size(), gather); });
}

// Memory of the stage's tables: large ones borrowed from the store's
// scratch arrays (see the key); small ones from the heap, whose pages the
// process reuses, since a huge page would be mostly cleared for nothing.
class TableMemory {
 public:
  TableMemory(ScratchArrays& scratch, size_t bytes) {
    if (bytes >= (size_t(1) << 20))
      loan_.reset(new ScratchArrays::Loan(scratch, bytes));
    else
      heap_.resize(bytes / sizeof(uint64_t) + 1);
  }
  void* data() { return loan_ ? loan_->data() : heap_.data(); }

 private:
  std::unique_ptr<ScratchArrays::Loan> loan_;
  std::vector<uint64_t> heap_;
};

// Carves consecutive arrays out of one piece of memory.
class Carver {
 public:
  explicit Carver(void* base) : p_(static_cast<char*>(base)) {}
  template <class T>
  T* take(size_t n) {
    T* t = reinterpret_cast<T*>(p_);
    p_ += roundUp(n * sizeof(T));
    return t;
  }
  template <class T>
  static size_t bytes(size_t n) {
    return roundUp(n * sizeof(T));
  }

 private:
  static size_t roundUp(size_t b) { return (b + 63) & ~size_t(63); }
  char* p_;
};

// The largest block's corners and vertices, for one loan that serves every
// block in turn.
std::pair<size_t, size_t> largestBlock(const FanBlocks& blocks) {
  size_t corners = 0, vertices = 0;
  for (size_t b = 0, v0 = 0; b < blocks.vertexEnd.size(); v0 = size_t(blocks.vertexEnd[b]), b++) {
    const size_t v1 = size_t(blocks.vertexEnd[b]);
    corners = std::max<size_t>(corners, blocks.count[v1] - blocks.count[v0]);
    vertices = std::max(vertices, v1 - v0);
  }
  return {corners, vertices};
}

}  // namespace

void reorderFacetsInVertex(int v, Vertex& vertex, std::vector<Facet>& facets, CSG& csg) {
  const int nf = int(vertex.facetNos.size());
  std::vector<Corner> corners;
  corners.reserve(size_t(nf));
  for (int i = 0; i < nf; i++) {
    const int fno = vertex.facetNos[size_t(i)];
    const Facet& F = facets[size_t(fno)];
    int pos = 0;
    while (pos < int(F.vertexNos.size()) && F.vertexNos[size_t(pos)] != v) pos++;
    SOLX_CHECK(pos < int(F.vertexNos.size()));
    corners.push_back(cornerAt(F, fno, pos));
  }
  FanScratch s;
  reorderFan(v, corners.data(), nf, vertex, s, csg, [&](int e, int f) {
    const Corner &ce = corners[size_t(e)], &cf = corners[size_t(f)];
    facets[size_t(ce.facet)].opposite[size_t(ce.index)] = cf.facet;
    facets[size_t(cf.facet)].opposite[size_t(cf.after)] = ce.facet;
  });
}

void CSG::afterLoad() {
  const int v = verbosity;
  const int nv = int(vertices.size());
  nInputVertices = nv;
  const double t0 = getMilliseconds();
  if (v > 2) trace.print("  afterLoad: set face normals and register vertex->face refs\n");
  Workers* w = workers();
  const size_t nfacets = facets.size();
  {
    FanBlocks blocks;
    TableMemory counts(splitScratch,
                       Carver::bytes<uint32_t>(size_t(nv) + 1) + Carver::bytes<uint16_t>(nfacets));
    Carver countsCarver(counts.data());
    blocks.count = countsCarver.take<uint32_t>(size_t(nv) + 1);
    blocks.blockOf = countsCarver.take<uint16_t>(nfacets);
    setPlanesAndCount(*this, w, blocks);
    const double t1 = getMilliseconds();
    if (v > 2) trace.print("    reorder facet references in vertices & fill in opposite facets\n");
    const std::pair<size_t, size_t> largest = largestBlock(blocks);
    const size_t nc = largest.first;
    TableMemory fanTables(splitScratch, Carver::bytes<Corner>(nc) + 3 * Carver::bytes<int32_t>(nc) +
                                            Carver::bytes<uint32_t>(largest.second));
    Carver carver(fanTables.data());
    BlockFans fans;
    fans.corners = carver.take<Corner>(nc);
    fans.acrossEnd = carver.take<int32_t>(nc);
    fans.acrossStart = carver.take<int32_t>(nc);
    fans.cornerOf = carver.take<uint32_t>(nc);
    fans.at = carver.take<uint32_t>(largest.second);
    for (size_t b = 0, v0 = 0; b < blocks.vertexEnd.size(); v0 = size_t(blocks.vertexEnd[b]), b++) {
      fans.v0 = int(v0);
      fans.v1 = blocks.vertexEnd[b];
      if (fans.v0 == fans.v1) continue;
      const size_t nchunks = chunkCount(w, blocks.count[size_t(fans.v1)] - blocks.count[v0]);
      fillCorners(*this, blocks, b, nchunks, fans);
      reorderVertices(*this, w, blocks, fans);
      if (!fans.repeatedVertex) gatherOpposites(*this, w, blocks, b, fans);
    }
    if (v > 2) trace.print("    times %.3f ms + %.3f ms\n", t1 - t0, getMilliseconds() - t1);
  }
  // The pages the tables touched serve the tree's pieces next.
  splitScratch.handOver([this](void* base, size_t bytes) { polygonPool.adoptArena(base, bytes); });
}

Vec3 edgeDirection(CSG& csg, int F, int G) {
  const Facet& f = csg.facets[F];
  const Facet& g = csg.facets[G];
  if (f.meshno != g.meshno) return cross(g.n, f.n);
  const int k = int(f.opposite.size());
  for (int i = 0; i < k; i++) {
    if (f.opposite[i] != G) continue;
    const Vec3& to = csg.vertices[f.vertexNos[i]].coords;
    const Vec3& from = csg.vertices[f.vertexNos[i == 0 ? k - 1 : i - 1]].coords;
    return to - from;
  }
  csg.errors.add(kNoOpposite);
  return Vec3(0, 0, 0);
}

}  // namespace solx
