// What every mesh reader shares: the whole file in memory with a '\0'
// sentinel, appending records to the store's tables, and undoing a failed
// read so that the store stays consistent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CSG.h"

namespace solx {

// A file's bytes followed by a '\0' sentinel.
struct Text {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  const char* begin() const { return bytes.get(); }
  const char* end() const { return bytes.get() + size; }
};

// Rejects a stream whose bytes already show it is not of the expected kind,
// before it is read to the end: called after each read with everything read
// so far, [from, size) being new. Readers apply the same rules to whole
// files.
using StreamCheck = void (*)(const char* bytes, size_t from, size_t size, const char* path);

// Pipes and devices announce no size: their bytes are read up to this cap,
// so that an endless stream (/dev/zero, a stuck producer) ends with a
// message instead of exhausting the memory.
constexpr size_t kMaxStreamBytes = size_t(1) << 30;

// Throws Failure ("cannot open <path>", "cannot read <path>: ..."). `check`
// (may be null) sees the bytes of pipes and devices as they arrive.
Text readWholeFile(const char* path, StreamCheck check = nullptr);
Text copyText(const char* data, size_t size);

// Large buffers and tables are written once, front to back; on their fresh
// memory, transparent huge pages save most of the page faults, which
// otherwise cost more than the parsing.
void adviseHugePages(void* p, size_t bytes);

// Grows geometrically: with many input files, reserving the exact size for
// each one would move the whole table once per file.
template <class T>
void reserveWithHugePages(std::vector<T>& v, size_t more) {
  size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
  adviseHugePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

int lineNumberAt(const char* begin, const char* p);

// The end of the line that contains p: its '\n', or the end of the text.
inline const char* lineEndFrom(const char* p, const char* end) {
  if (*p == '\n') return p;
  const void* nl = std::memchr(p, '\n', size_t(end - p));
  return nl ? static_cast<const char*>(nl) : end;
}

// Copying an empty record is cheaper than emplace_back(), which clears all
// of it before running the member initialisers.
inline Facet& appendFacet(std::vector<Facet>& facets) {
  static const Facet empty{};
  facets.push_back(empty);
  return facets.back();
}

inline void appendVertex(std::vector<Vertex>& vertices, const Vec3& coords) {
  static const Vertex empty{};
  vertices.push_back(empty);
  vertices.back().coords = coords;
}

// Mesh bits are 64-bit words: a run with more meshes cannot be computed, and
// dropping meshes would report a different result as a success. Throws
// Failure ("cannot combine more than 64 meshes (<path> holds mesh 65)").
[[noreturn]] void meshLimitExceeded(const char* path);
// Throws the same when the store already holds 64 meshes.
void checkMeshRoom(const CSG& csg, const char* path);
// Throws Failure when `more` vertices would overflow the 32-bit numbers.
void checkVertexRoom(const CSG& csg, int64_t more, const char* path);

// Removes what a failed read appended, so the store stays consistent.
class TableRollback {
 public:
  explicit TableRollback(CSG& csg)
      : csg_(csg), nv_(csg.vertices.size()), nf_(csg.facets.size()) {}
  ~TableRollback() {
    if (armed_) {
      csg_.vertices.erase(csg_.vertices.begin() + long(nv_), csg_.vertices.end());
      csg_.facets.erase(csg_.facets.begin() + long(nf_), csg_.facets.end());
    }
  }
  TableRollback(const TableRollback&) = delete;
  TableRollback& operator=(const TableRollback&) = delete;
  void disarm() { armed_ = false; }

 private:
  CSG& csg_;
  size_t nv_, nf_;
  bool armed_ = true;
};

}  // namespace solx
