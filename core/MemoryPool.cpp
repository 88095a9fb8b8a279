#include "core/MemoryPool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "core/check.h"

namespace solx {

MemoryPool::MemoryPool(uint64_t unitSize) { setUnitSize(unitSize); }

void MemoryPool::setUnitSize(uint64_t unitSize) {
  SOLX_CHECK(unitSize >= sizeof(void*) && blocks.empty());
  unit_size = unitSize;
  units_per_block = kBlockBytes / unit_size;
}

MemoryPool::~MemoryPool() { releaseAll(); }

namespace {
constexpr uint64_t kHugePage = uint64_t(2) << 20;

// Arenas grow with the pool (2 MiB up to 64 MiB) so that small runs stay
// small and large ones make few mappings.
uint64_t nextArenaBytes(size_t narenas, uint64_t blockBytes) {
  uint64_t bytes = kHugePage << (narenas < 5 ? narenas : 5);
  while (bytes < blockBytes) bytes *= 2;
  return bytes;
}
}  // namespace

void MemoryPool::addBlock() {
  uint64_t blockBytes = unit_size * units_per_block;
  while (!adopted.empty() && (arenas.empty() || arena_used + blockBytes > arenas.back().bytes)) {
    // An adopted arena too small for a block is unmapped with the others.
    arenas.push_back(adopted.front());
    adopted.erase(adopted.begin());
    arena_used = 0;
  }
  if (arenas.empty() || arena_used + blockBytes > arenas.back().bytes) {
    uint64_t bytes = nextArenaBytes(arenas.size(), blockBytes);
    // Over-map by one huge page to align the arena on a huge-page boundary.
    void* m = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    uintptr_t raw = reinterpret_cast<uintptr_t>(m);
    uintptr_t aligned = (raw + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > raw) munmap(m, aligned - raw);
    uintptr_t endRaw = raw + bytes + kHugePage, endAligned = aligned + bytes;
    if (endRaw > endAligned) munmap(reinterpret_cast<void*>(endAligned), endRaw - endAligned);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    arenas.push_back({reinterpret_cast<char*>(aligned), bytes});
    arena_used = 0;
  }
  blocks.push_back(arenas.back().base + arena_used);
  arena_used += blockBytes;
  fresh_left = units_per_block;
}

void MemoryPool::adoptArena(void* base, uint64_t bytes) {
  SOLX_CHECK(reinterpret_cast<uintptr_t>(base) % kHugePage == 0 && bytes % kHugePage == 0);
  adopted.push_back({static_cast<char*>(base), bytes});
}

uint64_t MemoryPool::releaseAll() {
  uint64_t n = blocks.size() * units_per_block;
  for (const Arena& a : arenas) munmap(a.base, a.bytes);
  for (const Arena& a : adopted) munmap(a.base, a.bytes);
  arenas.clear();
  adopted.clear();
  arena_used = 0;
  blocks.clear();
  free_list = nullptr;
  fresh_left = 0;
  return n;
}

}  // namespace solx
