#include "core/operation_factory.h"

#include <cstring>

#include "core/Failure.h"
#include "core/check.h"

namespace solx {

namespace {

// A 32-bit table holds one bit per inside pattern of at most 5 meshes; the
// large table is indexed by the low 32 bits of the pattern, as an int.
constexpr int kMaxTableMeshes = 5;
constexpr int kMaxLargeTableMeshes = 31;

void requireAtMost(const char* name, int nmesh, int limit) {
  if (nmesh > limit)
    throw Failure(format("%s serves at most %d meshes, this run has %d", name, limit, nmesh));
}

bool is(const char* name, const char* option) { return std::strcmp(name, option) == 0; }

// A program naming a mesh the run does not have would read a state that no
// mesh sets: refused instead of giving a silently wrong result.
void requireProgramMeshes(const CSGProgram& program, int nmesh) {
  for (char ch : program.program) {
    const int mesh = ch - '0';
    if (ch >= '0' && ch <= 'o' && mesh >= nmesh)
      throw Failure(format("-csgprog \"%s\" uses mesh %d, but this run has %d meshes",
                           program.program.c_str(), mesh, nmesh));
  }
}

}  // namespace

std::unique_ptr<CSGOperation> makeOperation(const char* name, int k, int k2, const char* text,
                                            int nmesh) {
  if (is(name, "-inter")) return std::make_unique<CSGIntersection>(nmesh);
  if (is(name, "-union")) return std::make_unique<CSGUnion>(nmesh);
  if (is(name, "-xor")) return std::make_unique<CSGXOR>(nmesh);
  if (is(name, "-diff")) return std::make_unique<CSGDiff>(nmesh, k);
  if (is(name, "-min2")) return std::make_unique<CSGMinMesh>(nmesh, 2);
  if (is(name, "-min-2")) return std::make_unique<CSGMinMesh>(nmesh, nmesh - 2);
  if (is(name, "-csgminn")) return std::make_unique<CSGMinMesh>(nmesh, k);
  if (is(name, "-AuBmC")) return std::make_unique<CSGAuBmC>();
  if (is(name, "-BuCmA")) return std::make_unique<CSGBuCmA>();
  if (is(name, "-AmBiC")) return std::make_unique<CSGAmBiC>();
  if (is(name, "-dither")) return std::make_unique<CSGDither>();
  if (is(name, "-inter2union")) return std::make_unique<CSGInter2Union>(nmesh, k);
  if (is(name, "-csgnmesh")) return std::make_unique<CSGMinMaxMesh>(nmesh, k, k);
  if (is(name, "-csgminmax")) return std::make_unique<CSGMinMaxMesh>(nmesh, k, k2);
  if (is(name, "-csgprog")) {
    auto program = std::make_unique<CSGProgram>(text);
    requireProgramMeshes(*program, nmesh);
    return program;
  }
  if (is(name, "-csglargetable")) {
    requireAtMost(name, nmesh, kMaxLargeTableMeshes);
    return std::make_unique<CSGLargeTable>(nmesh, text);
  }
  if (is(name, "-csgtable")) {
    requireAtMost(name, nmesh, kMaxTableMeshes);
    return std::make_unique<CSGTable>(nmesh, k);
  }
  SOLX_CHECK(!"unknown operation name");
  return nullptr;
}

}  // namespace solx
