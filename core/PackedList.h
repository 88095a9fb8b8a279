// A list in one pointer: size and capacity sit in front of the elements in
// one heap block, and an empty list holds no block. For lists that most
// records of a large table never fill (a facet's result loops): the table
// pays 8 bytes per record instead of an inline buffer.
// Elements must be trivially copyable (ints, plain records).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace solx {

template <class T>
class PackedList {
  static_assert(std::is_trivially_copyable<T>::value, "plain elements only");
  static_assert(alignof(T) <= 8, "elements follow an 8-byte head");

  struct Head {
    uint32_t n, cap;
  };

 public:
  PackedList() = default;
  PackedList(const PackedList& o) { assign(o.data(), o.size()); }
  PackedList(PackedList&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class List>
  explicit PackedList(const List& o) {
    assignFrom(o);
  }
  PackedList& operator=(const PackedList& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  PackedList& operator=(PackedList&& o) noexcept {
    if (this != &o) {
      std::free(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  // From any list with size() and [] (the builders' scratch lists).
  template <class List>
  PackedList& operator=(const List& o) {
    assignFrom(o);
    return *this;
  }
  ~PackedList() { std::free(p_); }

  size_t size() const { return p_ ? head()->n : 0; }
  bool empty() const { return size() == 0; }
  T* data() { return p_ ? elements() : nullptr; }
  const T* data() const { return p_ ? elements() : nullptr; }
  T& operator[](size_t i) { return elements()[i]; }
  const T& operator[](size_t i) const { return elements()[i]; }
  T& back() { return elements()[size() - 1]; }
  const T& back() const { return elements()[size() - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }

  void push_back(const T& v) {
    const size_t n = size();
    if (!p_ || n == head()->cap) {
      T copy = v;  // v may live in our own block
      reserve(n < 4 ? 4 : 2 * n);
      elements()[n] = copy;
    } else {
      elements()[n] = v;
    }
    head()->n = uint32_t(n + 1);
  }
  void pop_back() { head()->n--; }

  // New elements are left as they are (plain values, written next).
  void resize(size_t m) {
    if (m == 0) {
      clear();
      return;
    }
    reserve(m);
    head()->n = uint32_t(m);
  }
  // Keeps the block, as a reused list would.
  void clear() {
    if (p_) head()->n = 0;
  }
  void reserve(size_t cap) {
    if (p_ && cap <= head()->cap) return;
    if (cap > UINT32_MAX) throw std::bad_alloc();
    const size_t n = size();
    void* b = std::realloc(p_, sizeof(Head) + cap * sizeof(T));
    if (!b) throw std::bad_alloc();
    p_ = static_cast<char*>(b);
    head()->n = uint32_t(n);
    head()->cap = uint32_t(cap);
  }

 private:
  Head* head() const { return reinterpret_cast<Head*>(p_); }
  T* elements() const { return reinterpret_cast<T*>(p_ + sizeof(Head)); }
  void assign(const T* src, size_t n) {
    if (n == 0) {
      clear();
      return;
    }
    resize(n);
    std::memcpy(static_cast<void*>(elements()), src, n * sizeof(T));
  }
  template <class List>
  void assignFrom(const List& o) {
    const size_t n = o.size();
    if (n == 0) {
      clear();
      return;
    }
    resize(n);
    for (size_t i = 0; i < n; i++) elements()[i] = o[i];
  }

  char* p_ = nullptr;
};

}  // namespace solx
