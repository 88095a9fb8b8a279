// Large temporary arrays lent out and taken back, for steps that need a few
// megabytes for a moment (the parallel split of a big cell). Fresh memory
// costs a page fault per 4 KiB page when first touched, which on the large
// cells near the root costs more than the work itself and serialises the
// threads; so buffers are kept from loan to loan and mapped in huge pages.
// Loans may be taken from several threads at once (nested parallel steps):
// the lock is taken once per loan, never per element.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace solx {

class ScratchArrays {
 public:
  ScratchArrays() = default;
  ~ScratchArrays();
  ScratchArrays(const ScratchArrays&) = delete;
  ScratchArrays& operator=(const ScratchArrays&) = delete;

  // At least `bytes` of memory, uninitialised, until the loan ends.
  class Loan {
   public:
    Loan(ScratchArrays& owner, size_t bytes);
    ~Loan();
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    void* data() const { return data_; }

   private:
    ScratchArrays& owner_;
    size_t slot_;
    void* data_;
  };

  // Hands every buffer not lent to take(base, bytes) and forgets it: memory
  // whose pages are already touched, for a pool that will fill as much
  // (mapped on a huge-page boundary, a multiple of the huge page, to be
  // unmapped by the taker).
  template <class Take>
  void handOver(const Take& take) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Buffer& b : buffers_) {
      if (b.lent || !b.base) continue;
      take(b.base, b.bytes);
      b.base = nullptr;
      b.bytes = 0;
    }
  }

 private:
  struct Buffer {
    void* base = nullptr;
    size_t bytes = 0;
    bool lent = false;
  };
  std::mutex mutex_;
  std::vector<Buffer> buffers_;
};

}  // namespace solx
