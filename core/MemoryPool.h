// Pool of fixed-size units carved from 1 MiB blocks, with a LIFO free list
// threaded through the free units themselves. Hands out raw storage only.
#pragma once

#include <cstdint>
#include <vector>

namespace solx {

class MemoryPool {
 public:
  static constexpr uint64_t kBlockBytes = 1048576;

  explicit MemoryPool(uint64_t unitSize);
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  void* allocate() {
    if (!free_list) addBlock();
    void* u = free_list;
    free_list = *static_cast<void**>(u);
    return u;
  }
  void release(void* unit) {
    *static_cast<void**>(unit) = free_list;
    free_list = unit;
  }
  // Frees every block; returns the number of units they held.
  uint64_t releaseAll();

  uint64_t unitSize() const { return unit_size; }
  uint64_t unitsPerBlock() const { return units_per_block; }
  uint64_t blockCount() const { return blocks.size(); }

 private:
  void addBlock();

  uint64_t unit_size;
  uint64_t units_per_block;
  std::vector<char*> blocks;
  void* free_list = nullptr;
};

}  // namespace solx
