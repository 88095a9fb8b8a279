#include "core/MemoryPool.h"

#include <cstdlib>
#include <new>

#include "core/check.h"

namespace solx {

MemoryPool::MemoryPool(uint64_t unitSize) : unit_size(unitSize) {
  SOLX_CHECK(unit_size >= sizeof(void*));
  units_per_block = kBlockBytes / unit_size;
}

MemoryPool::~MemoryPool() { releaseAll(); }

// Units are threaded in address order, each pointing to the one before it,
// so the last unit of the block is handed out first.
void MemoryPool::addBlock() {
  char* block = static_cast<char*>(std::malloc(unit_size * units_per_block));
  if (!block) throw std::bad_alloc();
  blocks.push_back(block);
  void* prev = free_list;
  for (uint64_t i = 0; i < units_per_block; i++) {
    void* u = block + i * unit_size;
    *static_cast<void**>(u) = prev;
    prev = u;
  }
  free_list = prev;
}

uint64_t MemoryPool::releaseAll() {
  uint64_t n = blocks.size() * units_per_block;
  for (char* b : blocks) std::free(b);
  blocks.clear();
  free_list = nullptr;
  return n;
}

}  // namespace solx
