// Pool of fixed-size units carved from 1 MiB blocks, with a LIFO free list
// threaded through the free units themselves. Hands out raw storage only.
// Blocks are cut from larger 2 MiB-aligned arenas that may be backed by huge
// pages: filling hundreds of MiB of polygons costs page faults otherwise.
#pragma once

#include <cstdint>
#include <vector>

namespace solx {

class MemoryPool {
 public:
  static constexpr uint64_t kBlockBytes = 1048576;

  explicit MemoryPool(uint64_t unitSize);
  // The unit size is set by the first ensureUnitSize: the store owns pools
  // of kd-tree types it cannot name.
  MemoryPool() = default;
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  void* allocate() {
    if (free_list) {
      void* u = free_list;
      free_list = *static_cast<void**>(u);
      return u;
    }
    if (fresh_left == 0) addBlock();
    fresh_left--;
    return blocks.back() + fresh_left * unit_size;
  }
  void release(void* unit) {
    *static_cast<void**>(unit) = free_list;
    free_list = unit;
  }
  // Frees every block; returns the number of units they held.
  uint64_t releaseAll();

  // Takes memory mapped elsewhere (huge-page aligned, a multiple of the huge
  // page, unmapped with the pool) for the next arenas, before any new
  // mapping: pages an earlier step already touched then serve the units
  // without new faults.
  void adoptArena(void* base, uint64_t bytes);

  void ensureUnitSize(uint64_t unitSize) {
    if (unit_size == 0) setUnitSize(unitSize);
  }
  uint64_t unitSize() const { return unit_size; }
  uint64_t unitsPerBlock() const { return units_per_block; }
  uint64_t blockCount() const { return blocks.size(); }

 private:
  void addBlock();
  void setUnitSize(uint64_t unitSize);

  uint64_t unit_size = 0;
  uint64_t units_per_block = 0;
  std::vector<char*> blocks;
  struct Arena {
    char* base;
    uint64_t bytes;
  };
  std::vector<Arena> arenas;
  std::vector<Arena> adopted;  // not yet used, in the order given
  uint64_t arena_used = 0;  // bytes of the newest arena given to blocks
  // Released units, most recent first.
  void* free_list = nullptr;
  // Units of the newest block never handed out: they come after the free
  // list, from the end of the block towards its start. This is the order a
  // fully threaded block would give, without touching every unit up front.
  uint64_t fresh_left = 0;
};

}  // namespace solx
