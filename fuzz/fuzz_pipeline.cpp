// Fuzz target of the whole computation on mesh input, from memory: the input
// after its first byte is split at its first zero byte into two OFF files;
// whatever the readers accept goes through every stage of a run, by the
// sequence the command line and the library run: copies of earlier meshes,
// the split of non-convex facets, the power-of-two scaling, the random
// perturbation, topology, the operation, the kd-tree (expanded around the
// meshes' common extent or not), the vertex search, the facet loops with
// their tessellation, the revert and the scaling back; then the result
// writers. Odd meshes (open,
// non-manifold, degenerate) may register errors but must never stop the run.
//
// The first byte: bits 0-1 the operation (intersection, union, xor,
// difference), bits 2-3 the tessellation (none, convex polygons,
// triangles), bit 4 the perturbation, bit 5 its revert without the merge,
// bit 6 the first mesh loaded once more (an exact copy), bit 7 the
// expansion for the intersection.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "api/computation.h"
#include "fuzz/fuzz_common.h"
#include "output/output.h"

namespace {

const char* const kOperations[] = {"-inter", "-union", "-xor", "-diff"};
const int kTessellations[] = {0, 1, 3, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (solx_fuzz::silenceStdout(), true);
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t how = data[0];
  data++;
  size--;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t first = zero ? size_t(zero - data) : size / 2;
  size_t rest = zero ? first + 1 : first;
  solx::CSGParameters params;
  params.tess = kTessellations[(how >> 2) & 3];
  solx::CSG csg{params};
  const char* text = reinterpret_cast<const char*>(data);
  try {
    solx::loadOFFFromMemory(csg, text, first, "a.off", false);
    solx::loadOFFFromMemory(csg, text + rest, size - rest, "b.off", false);
    if (how & 64) solx::loadOFFFromMemory(csg, text, first, "a.off", false);
  } catch (const solx::Failure&) {
    return 0;
  }
  if (csg.facets.size() > 600) return 0;

  solx::ComputeOptions options;
  options.operation = kOperations[how & 3];
  options.k = 1;
  options.expand4inter = (how & 128) != 0 && csg.nmesh > 0;
  if (how & 16) {
    // The translation the fallback of "-random.auto" takes: a millionth of
    // the scene's diagonal, so that it always suits the scene's size.
    solx::Box box;
    for (const solx::Vertex& v : csg.vertices) box.extend(v.coords);
    options.perturbation.rotation = true;
    if (!csg.vertices.empty())
      options.perturbation.translation = 1e-6 * solx::length(box.max - box.min);
    if (!std::isfinite(options.perturbation.translation)) options.perturbation.translation = 0;
    options.revertFlags = (how & 32) ? 3 : 7;
  }
  try {
    solx::computeStages(csg, options);
  } catch (const solx::Failure&) {
    return 0;  // an operation or a translation that cannot serve this input
  }

  // Devices are written directly: the writers run in full, nothing stays.
  solx::writeResultOFF(csg, "/dev/null", (how & 32) != 0, nullptr, 10);
  solx::writeResultOBJ(csg, "/dev/null", false, 17);
  solx::writeResultSTL(csg, "/dev/null");
  return 0;
}
