// Small list for the records of the largest tables (a facet's vertices and
// neighbours, a vertex's facets): up to N elements live inline; a longer
// list lives wholly on the heap, its pointer and capacity kept in the inline
// room. No pointer beside the elements and a 32-bit count, so a facet's two
// lists of four take 40 bytes instead of 64, and the list is contiguous
// (data()) at every size. Elements must be trivially copyable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace solx {

template <class T, size_t N>
struct InlineList {
  static_assert(std::is_trivially_copyable<T>::value, "plain elements only");
  static_assert(sizeof(T) * N >= sizeof(T*) + sizeof(uint32_t),
                "the inline room holds the heap pointer and capacity");

  uint32_t n = 0;
  T inl[N];  // the elements while n <= N (readers fill them directly)

  InlineList() = default;
  InlineList(const InlineList& o) { copyFrom(o); }
  InlineList(InlineList&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof *this);
    o.n = 0;
  }
  InlineList& operator=(const InlineList& o) {
    if (this != &o) {
      freeHeap();
      copyFrom(o);
    }
    return *this;
  }
  InlineList& operator=(InlineList&& o) noexcept {
    if (this != &o) {
      freeHeap();
      std::memcpy(static_cast<void*>(this), &o, sizeof *this);
      o.n = 0;
    }
    return *this;
  }
  ~InlineList() { freeHeap(); }

  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T* data() { return n <= N ? inl : heap(); }
  const T* data() const { return n <= N ? inl : heap(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[n - 1]; }
  const T& back() const { return data()[n - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + n; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n; }

  void push_back(const T& v) {
    if (n < N) {
      inl[n++] = v;
      return;
    }
    const T copy = v;  // v may live in the list itself
    if (n == N || n == capacity()) grow(uint64_t(n) + 1);
    heap()[n++] = copy;
  }

  // New elements are left as they are (plain values, written next).
  void resize(uint64_t m) {
    if (m <= N) {
      if (n > N) {
        T* h = heap();
        std::memcpy(static_cast<void*>(inl), h, sizeof(T) * m);
        std::free(h);
      }
    } else if (n <= N || m > capacity()) {
      grow(m);
    }
    n = uint32_t(m);
  }

  void resize(uint64_t m, const T& value) {
    const uint32_t old = n;
    const T copy = value;
    resize(m);
    for (uint64_t i = old; i < m; i++) (*this)[i] = copy;
  }

  void clear() { resize(0); }

 private:
  T* heap() const {
    T* h;
    std::memcpy(&h, inl, sizeof h);
    return h;
  }
  uint32_t capacity() const {
    uint32_t c;
    std::memcpy(&c, reinterpret_cast<const char*>(inl) + sizeof(T*), sizeof c);
    return c;
  }
  void setHeap(T* h, uint32_t c) {
    std::memcpy(static_cast<void*>(inl), &h, sizeof h);
    std::memcpy(reinterpret_cast<char*>(inl) + sizeof(T*), &c, sizeof c);
  }
  // Room for at least m > N elements (doubling), keeping the n there are.
  void grow(uint64_t m) {
    uint64_t c = n <= N ? 2 * N : capacity();
    while (c < m) c *= 2;
    if (c > UINT32_MAX) throw std::bad_alloc();
    T* h = static_cast<T*>(std::malloc(sizeof(T) * c));
    if (!h) throw std::bad_alloc();
    if (n > 0) std::memcpy(static_cast<void*>(h), data(), sizeof(T) * n);
    freeHeap();
    setHeap(h, uint32_t(c));
  }
  void freeHeap() {
    if (n > N) std::free(heap());
  }
  void copyFrom(const InlineList& o) {
    n = o.n;
    if (n <= N) {
      std::memcpy(static_cast<void*>(inl), o.inl, sizeof(T) * n);
      return;
    }
    T* h = static_cast<T*>(std::malloc(sizeof(T) * n));
    if (!h) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(h), o.heap(), sizeof(T) * n);
    setHeap(h, n);
  }
};

}  // namespace solx
