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

void MemoryPool::addBlock() {
  char* block = static_cast<char*>(std::malloc(unit_size * units_per_block));
  if (!block) throw std::bad_alloc();
  blocks.push_back(block);
  fresh_left = units_per_block;
}

uint64_t MemoryPool::releaseAll() {
  uint64_t n = blocks.size() * units_per_block;
  for (char* b : blocks) std::free(b);
  blocks.clear();
  free_list = nullptr;
  fresh_left = 0;
  return n;
}

}  // namespace solx
