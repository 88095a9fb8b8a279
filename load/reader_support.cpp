#include "load/reader_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>

#include "core/CSG.h"
#include "core/Failure.h"
#include "core/parallel.h"

namespace solx {

void adviseHugePages(void* p, size_t bytes) {
  const size_t page = 4096, huge = size_t(2) << 20;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (e > b && e - b >= huge) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

void FileMapping::release() {
  if (p_) ::munmap(p_, length_);
  p_ = nullptr;
}

Text copyText(const char* data, size_t size) {
  Text t;
  t.bytes.reset(new char[size + 1]);
  if (size) std::memcpy(t.bytes.get(), data, size);
  t.bytes[size] = '\0';
  t.size = size;
  return t;
}

namespace {

// Below this size a copy costs less than setting up a mapping.
constexpr size_t kMinMappedBytes = size_t(1) << 16;

// Maps a regular file of `size` bytes followed by a zero page, so that the
// sentinel after its last byte is there whatever the size. A mapping adds
// no fresh pages: copying a large file into the heap cost more in the
// kernel's clearing of the buffer than in parsing it. False when the file
// cannot be mapped (the caller reads it instead).
bool mapFile(int fd, size_t size, Text& t) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t length = (size + 1 + page - 1) / page * page;
  void* area = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return false;
  FileMapping owner(area, length);
  // Read-only: populating a writable private mapping would copy every page.
  void* file = ::mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
  if (file != area) return false;
  char* bytes = static_cast<char*>(area);
  // The sentinel is written, not taken from the zeros past the end of the
  // file's last page: that page is shared with the page cache until
  // written, and would show bytes appended meanwhile by another process.
  // Only the page that holds it becomes private.
  char* last = bytes + size / page * page;
  if (::mprotect(last, page, PROT_READ | PROT_WRITE) != 0) return false;
  bytes[size] = '\0';
  t.mapping = std::move(owner);
  t.mapped = bytes;
  t.size = size;
  return true;
}

}  // namespace

Text readWholeFile(const char* path, StreamCheck check) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(format("cannot open %s", path));
  struct stat st;
  size_t cap = 1 << 16;
  // Room for the sentinel and one more byte, so that reading up to the end
  // of a regular file never grows the buffer.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) cap = size_t(st.st_size) + 2;
  Text t;
  if (regular && cap - 2 >= kMinMappedBytes && mapFile(fd, cap - 2, t)) {
    ::close(fd);
    return t;
  }
  try {
    t.bytes.reset(new char[cap]);
    adviseHugePages(t.bytes.get(), cap);
    for (;;) {
      if (t.size + 1 == cap) {  // file larger than announced, or not a regular file
        if (!regular && t.size >= kMaxStreamBytes)
          throw Failure(format("cannot read %s: more than %zu MiB from a pipe or device (read "
                               "larger meshes from a regular file)",
                               path, kMaxStreamBytes >> 20));
        std::unique_ptr<char[]> bigger(new char[cap * 2]);
        std::memcpy(bigger.get(), t.bytes.get(), t.size);
        t.bytes = std::move(bigger);
        cap *= 2;
      }
      const ssize_t n = ::read(fd, t.bytes.get() + t.size, cap - 1 - t.size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(format("cannot read %s: %s", path, std::strerror(errno)));
      if (n == 0) break;
      t.size += size_t(n);
      if (!regular && check) check(t.bytes.get(), t.size - size_t(n), t.size, path);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  t.bytes[t.size] = '\0';
  return t;
}

namespace {

// Below this much the thread's start costs more than the clearing it saves.
constexpr size_t kMinPopulatedBytes = size_t(16) << 20;

// The page-aligned part of the `count` records after the table's last one,
// within its capacity. Taken before the parse starts: the parse appends to
// the table meanwhile.
struct PageRange {
  uintptr_t b = 0, e = 0;
};
template <class T>
PageRange pagesAfterEnd(const std::vector<T>& table, size_t count) {
  count = std::min(count, table.capacity() - table.size());
  const uintptr_t page = 4096, at = reinterpret_cast<uintptr_t>(table.data() + table.size());
  return {(at + page - 1) & ~(page - 1), (at + count * sizeof(T)) & ~(page - 1)};
}

// Front to back in huge-page steps, as the parse fills them. Faulting in
// leaves the contents as they are, so pages the parse wrote already (or
// left, moving the table) are unharmed; a range no longer mapped ends it.
void populate(PageRange r) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels leave it to the writes
#endif
  const uintptr_t step = uintptr_t(2) << 20;
  for (uintptr_t p = r.b; p < r.e; p += step)
    if (::madvise(reinterpret_cast<void*>(p), std::min(step, r.e - p), MADV_POPULATE_WRITE) != 0)
      return;
}

}  // namespace

void parseWhilePopulating(CSG& csg, size_t nv, size_t nf, const std::function<void()>& parse) {
  const size_t bytes = nv * sizeof(Vertex) + nf * sizeof(Facet);
  Workers* workers = bytes >= kMinPopulatedBytes ? csg.workers() : nullptr;
  if (!workers) return parse();
  const PageRange vertexPages = pagesAfterEnd(csg.vertices, nv);
  const PageRange facetPages = pagesAfterEnd(csg.facets, nf);
  std::exception_ptr failure;
  workers->run([&] {
    parallelInvoke(
        [&] {
          populate(vertexPages);
          populate(facetPages);
        },
        [&] {
          try {
            parse();
          } catch (...) {
            failure = std::current_exception();
          }
        });
  });
  if (failure) std::rethrow_exception(failure);
}

int lineNumberAt(const char* begin, const char* p) {
  return 1 + int(std::count(begin, p, '\n'));
}

void meshLimitExceeded(const char* path) {
  throw Failure(format("cannot combine more than %d meshes (%s holds mesh %d)", kMaxMeshes, path,
                       kMaxMeshes + 1));
}

void checkMeshRoom(const CSG& csg, const char* path) {
  if (csg.nmesh >= kMaxMeshes) meshLimitExceeded(path);
}

void checkVertexRoom(const CSG& csg, int64_t more, const char* path) {
  if (int64_t(csg.vertices.size()) + more > std::numeric_limits<int32_t>::max())
    throw Failure(format("%s: too many vertices", path));
}

}  // namespace solx
