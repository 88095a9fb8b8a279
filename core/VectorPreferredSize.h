// Small-buffer array: the first N elements live inline in the owning record,
// the rest on the heap. The heap capacity is not stored; it is implied by n:
// none when n <= N, else the smallest power of two c >= 8 with c + N >= n.
// Elements must be trivially copyable (ints, pointers, plain records).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/check.h"

namespace solx {

template <class T, size_t N>
struct VectorPreferredSize {
  static_assert(std::is_trivially_copyable<T>::value, "plain elements only");

  uint64_t n = 0;
  T inl[N];
  T* heap = nullptr;

  VectorPreferredSize() = default;
  VectorPreferredSize(const VectorPreferredSize& o) { copyFrom(o); }
  VectorPreferredSize(VectorPreferredSize&& o) noexcept : n(o.n), heap(o.heap) {
    std::memcpy(static_cast<void*>(inl), o.inl, sizeof(T) * (n < N ? n : N));
    o.n = 0;
    o.heap = nullptr;
  }
  VectorPreferredSize& operator=(const VectorPreferredSize& o) {
    if (this != &o) {
      freeHeap();
      copyFrom(o);
    }
    return *this;
  }
  VectorPreferredSize& operator=(VectorPreferredSize&& o) noexcept {
    if (this != &o) {
      freeHeap();
      n = o.n;
      heap = o.heap;
      std::memcpy(static_cast<void*>(inl), o.inl, sizeof(T) * (n < N ? n : N));
      o.n = 0;
      o.heap = nullptr;
    }
    return *this;
  }
  ~VectorPreferredSize() { freeHeap(); }

  static uint64_t capacityFor(uint64_t m) {
    if (m <= N) return 0;
    uint64_t e = m - N;
    if (e <= 8) return 8;
    return uint64_t(1) << (64 - __builtin_clzll(e - 1));  // smallest power of two >= e
  }

  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T& operator[](size_t i) { return i < N ? inl[i] : heap[i - N]; }
  const T& operator[](size_t i) const { return i < N ? inl[i] : heap[i - N]; }
  T& back() { return (*this)[n - 1]; }
  const T& back() const { return (*this)[n - 1]; }

  void push_back(const T& v) {
    if (n < N) {
      inl[n++] = v;
    } else if (heap && n - N < capacityFor(n)) {
      // The heap always holds at least the capacity that n implies.
      heap[n - N] = v;
      n++;
    } else {
      T copy = v;  // v may live in our own heap
      resize(n + 1);
      (*this)[n - 1] = copy;
    }
  }

  void resize(uint64_t m) {
    if (m > n) {
      if (m > N) {
        uint64_t c = capacityFor(n);
        if (c + N < m) {
          uint64_t nc = c ? 2 * c : 8;
          while (nc + N < m) nc *= 2;
          T* h = static_cast<T*>(std::malloc(sizeof(T) * nc));
          if (!h) throw std::bad_alloc();
          if (n > N && heap) std::memcpy(static_cast<void*>(h), heap, sizeof(T) * (n - N));
          std::free(heap);
          heap = h;
        }
      }
    } else if (m <= N) {
      freeHeap();
    }
    n = m;
  }

  void resize(uint64_t m, const T& value) {
    if (m <= n) {
      n = m;
      return;
    }
    while (n < m) push_back(value);
  }

  void clear() { resize(0); }

  // Frees the overflow storage and empties the list.
  void freeHeap() {
    std::free(heap);
    heap = nullptr;
  }

 private:
  void copyFrom(const VectorPreferredSize& o) {
    n = o.n;
    heap = nullptr;
    std::memcpy(static_cast<void*>(inl), o.inl, sizeof(T) * (n < N ? n : N));
    if (n > N) {
      uint64_t current_size = capacityFor(n);
      SOLX_CHECK(n <= current_size + N);
      heap = static_cast<T*>(std::malloc(sizeof(T) * current_size));
      if (!heap) throw std::bad_alloc();
      std::memcpy(static_cast<void*>(heap), o.heap, sizeof(T) * (n - N));
    }
  }
};

}  // namespace solx
