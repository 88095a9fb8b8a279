// Loops are compared by vertex number: the revert has already mapped
// coincident vertices to one representative. Candidates are grouped by a
// hash of their vertex set (order-free, so a loop and its reverse meet),
// then each group is checked pair by pair with the exact cyclic reversal.
#include "perturbation/opposite_loops.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/mix_bits.h"

namespace solx {

namespace {

struct LoopRef {
  uint64_t hash;
  int32_t facet;
  int32_t loop;   // index in the facet's loops
  int32_t begin;  // offset in outputVertexNos
  int32_t size;
};

std::vector<LoopRef> collectLoops(const CSG& csg) {
  std::vector<LoopRef> refs;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const Facet& F = csg.facets[f];
    int32_t begin = 0;
    for (size_t l = 0; l < F.result().loops.size(); l++) {
      int32_t end = F.result().loops[l];
      uint64_t h = uint64_t(end - begin);
      for (int32_t i = begin; i < end; i++)
        h += mixBits(uint64_t(uint32_t(F.result().outputVertexNos[size_t(i)])));
      refs.push_back({h, int32_t(f), int32_t(l), begin, end - begin});
      begin = end;
    }
  }
  // Facet and loop numbers break ties: the pairing does not depend on the
  // sort's handling of equal keys.
  std::sort(refs.begin(), refs.end(), [](const LoopRef& a, const LoopRef& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.facet != b.facet) return a.facet < b.facet;
    return a.loop < b.loop;
  });
  return refs;
}

int32_t vertexAt(const CSG& csg, const LoopRef& r, int32_t i) {
  return csg.facets[size_t(r.facet)].result().outputVertexNos[size_t(r.begin + i)];
}

// True when b, read backwards from some start, is a.
bool isReversed(const CSG& csg, const LoopRef& a, const LoopRef& b) {
  if (a.size != b.size || a.size < 3) return false;
  int32_t n = a.size, first = vertexAt(csg, a, 0);
  for (int32_t s = 0; s < n; s++) {
    if (vertexAt(csg, b, s) != first) continue;
    int32_t i = 1;
    while (i < n && vertexAt(csg, a, i) == vertexAt(csg, b, (s - i + n) % n)) i++;
    if (i == n) return true;
  }
  return false;
}

// Marks the pairs to remove: in each group of equal hashes, every loop is
// paired with the first later unpaired loop that is its reverse.
int markPairs(const CSG& csg, const std::vector<LoopRef>& refs, std::vector<char>& removed) {
  int pairs = 0;
  for (size_t g = 0; g < refs.size();) {
    size_t e = g + 1;
    while (e < refs.size() && refs[e].hash == refs[g].hash) e++;
    for (size_t i = g; i < e; i++) {
      if (removed[i]) continue;
      for (size_t j = i + 1; j < e; j++) {
        if (removed[j] || !isReversed(csg, refs[i], refs[j])) continue;
        removed[i] = removed[j] = 1;
        pairs++;
        break;
      }
    }
    g = e;
  }
  return pairs;
}

// Rewrites the facet without the loops flagged in dropLoop.
void removeLoops(Facet& f, const std::vector<char>& dropLoop) {
  FacetLoops& r = f.editResult();
  size_t out = 0, begin = 0, kept = 0;
  int32_t nSame = 0;
  for (size_t l = 0; l < r.loops.size(); l++) {
    size_t end = size_t(r.loops[l]);
    if (!dropLoop[l]) {
      for (size_t i = begin; i < end; i++) r.outputVertexNos[out++] = r.outputVertexNos[i];
      r.loops[kept++] = int32_t(out);
      if (int32_t(l) < r.n_same) nSame++;
    }
    begin = end;
  }
  r.outputVertexNos.resize(out);
  r.loops.resize(kept);
  r.n_same = nSame;
}

}  // namespace

int cancelOppositeLoops(CSG& csg) {
  std::vector<LoopRef> refs = collectLoops(csg);
  std::vector<char> removed(refs.size(), 0);
  int pairs = markPairs(csg, refs, removed);
  if (pairs == 0) return 0;
  // Loops of one facet are removed together, after all the comparisons.
  std::vector<std::vector<char>> dropByFacet(csg.facets.size());
  for (size_t i = 0; i < refs.size(); i++) {
    if (!removed[i]) continue;
    std::vector<char>& drop = dropByFacet[size_t(refs[i].facet)];
    drop.resize(csg.facets[size_t(refs[i].facet)].result().loops.size(), 0);
    drop[size_t(refs[i].loop)] = 1;
  }
  for (size_t f = 0; f < csg.facets.size(); f++)
    if (!dropByFacet[f].empty()) removeLoops(csg.facets[f], dropByFacet[f]);
  return pairs;
}

}  // namespace solx
