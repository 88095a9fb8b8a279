// Fuzz target of the whole computation on mesh input: the input is split at
// its first zero byte into two OFF files; whatever the readers accept goes
// through topology, the kd-tree, the vertex search and the facet loops
// (intersection, or union when the first byte is odd). Odd meshes (open,
// non-manifold, degenerate) may register errors but must never stop the run.
#include <cstdint>
#include <cstring>

#include "core/bitvectors.h"
#include "fuzz/fuzz_common.h"
#include "kdtree/kdtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (solx_fuzz::silenceStdout(), true);
  (void)quiet;
  if (size < 2) return 0;
  const bool unite = data[0] & 1;
  data++;
  size--;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t first = zero ? size_t(zero - data) : size / 2;
  size_t rest = zero ? first + 1 : first;
  solx::CSG csg{solx::CSGParameters{}};
  try {
    solx::loadOFFFromMemory(csg, reinterpret_cast<const char*>(data), first, "a.off", false);
    solx::loadOFFFromMemory(csg, reinterpret_cast<const char*>(data + rest), size - rest, "b.off",
                            false);
  } catch (const solx::Failure&) {
    return 0;
  }
  if (csg.facets.size() > 400) return 0;
  csg.afterLoad();
  solx::CSGIntersection inter(csg.nmesh);
  solx::CSGUnion uni(csg.nmesh);
  const solx::CSGOperation& op = unite ? static_cast<const solx::CSGOperation&>(uni) : inter;
  csg.buildRoot();
  csg.exploreTree(op);
  csg.makeFacets(op);
  return 0;
}
