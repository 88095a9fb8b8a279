/*
 * Lends large reusable buffers that are aligned on huge pages. A Loan picks or grows a free buffer
 * under the owner's mutex and marks it lent, and its destructor clears that mark. The owner's
 * destructor unmaps each buffer that still has memory.
 */
#include "core/ScratchArrays.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace solx {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t roundToHugePages(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// `bytes` (a multiple of the huge page) aligned on a huge page, advised to
// be backed by huge pages.
void* mapHuge(size_t bytes) {
  // One extra huge page is mapped so that an aligned start always fits inside, and the slack on
  // each side is unmapped; if raw lies 1 MiB past a boundary, 1 MiB is trimmed from the front and
  // 1 MiB from the back.
  void* m =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  uintptr_t raw = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (raw + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
  if (aligned > raw) munmap(m, aligned - raw);
  uintptr_t endRaw = raw + bytes + kHugePage, endAligned = aligned + bytes;
  if (endRaw > endAligned) munmap(reinterpret_cast<void*>(endAligned), endRaw - endAligned);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

ScratchArrays::~ScratchArrays() {
  for (Buffer& b : buffers_)
    if (b.base) munmap(b.base, b.bytes);
}

ScratchArrays::Loan::Loan(ScratchArrays& owner, size_t bytes) : owner_(owner) {
  std::lock_guard<std::mutex> lock(owner.mutex_);
  std::vector<Buffer>& buffers = owner.buffers_;
  // A free buffer large enough, else the largest free one grown, else a new one.
  size_t pick = buffers.size();
  for (size_t i = 0; i < buffers.size(); i++) {
    if (buffers[i].lent) continue;
    // The largest free buffer is remembered as the fallback, and the first free one big enough
    // ends the search.
    if (pick == buffers.size() || buffers[i].bytes > buffers[pick].bytes) pick = i;
    if (buffers[i].bytes >= bytes) {
      pick = i;
      break;
    }
  }
  if (pick == buffers.size()) buffers.emplace_back();
  Buffer& b = buffers[pick];
  if (b.bytes < bytes) {
    // A zero-byte request still maps one huge page, so a lent buffer always has a base.
    size_t size = roundToHugePages(bytes > 0 ? bytes : 1);
    void* fresh = mapHuge(size);
    // The new memory is mapped before the old is released, so a failing map throws with the old
    // buffer left as it was.
    if (b.base) munmap(b.base, b.bytes);
    b.base = fresh;
    b.bytes = size;
  }
  b.lent = true;
  slot_ = pick;
  data_ = b.base;
}

ScratchArrays::Loan::~Loan() {
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  owner_.buffers_[slot_].lent = false;
}

}  // namespace solx
