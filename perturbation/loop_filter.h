// Rewriting a facet's loops in place, entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/CSG.h"

namespace solx {

// Rewrites each loop of f with filterLoop(ovn, out, begin, end), which copies
// the entries it keeps from [begin, end) to ovn[out...] and returns the new
// end (out <= begin always holds, so the copy never overtakes the reading);
// loops left with fewer than 3 entries are dropped and the count of
// same-orientation loops (n_same) follows.
template <class FilterLoop>
void filterLoops(Facet& f, FilterLoop filterLoop) {
  FacetLoops& r = f.editResult();
  auto& ovn = r.outputVertexNos;
  size_t out = 0, start = 0, nloops = 0;
  int32_t nSame = 0;
  for (size_t l = 0; l < r.loops.size(); l++) {
    size_t end = size_t(r.loops[l]), loopStart = out;
    out = filterLoop(ovn, out, start, end);
    start = end;
    if (out - loopStart < 3) {
      out = loopStart;
      continue;
    }
    r.loops[nloops++] = int32_t(out);
    if (int32_t(l) < r.n_same) nSame++;
  }
  ovn.resize(out);
  r.loops.resize(nloops);
  r.n_same = nSame;
}

}  // namespace solx
