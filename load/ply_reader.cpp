// PLY input: ASCII, binary little endian and binary big endian.
//
// The header declares elements, each a count and a list of properties
// (scalars, or lists with a count type and an item type). Of the "vertex"
// element the scalar properties x, y and z are read; of the "face" element
// the list "vertex_indices" (or "vertex_index"), with any integer types.
// Every other element and property is skipped, using its declared types.
//
// Counts come from the header, which may lie: a binary element is checked
// against the bytes left before anything is reserved (each item needs at
// least the sizes of its scalars and list counts), and ASCII reservations
// are capped by what the bytes left could hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/Failure.h"
#include "core/parallel.h"
#include "load/load.h"
#include "load/reader_support.h"

namespace solx {

namespace {

enum class PlyType : uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

size_t typeSize(PlyType t) {
  // Indexed by the enumerator's value, so this table must stay in the order of PlyType: I8 and U8
  // take 1 byte, I16 and U16 take 2, I32, U32 and F32 take 4, and F64 takes 8.
  static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 8};
  return sizes[int(t)];
}
// F32 and F64 are the only non-integer types, so every other PlyType counts as an integer here.
bool isInteger(PlyType t) { return t != PlyType::F32 && t != PlyType::F64; }

// Maps a header type word to a PlyType, accepting both the classic spelling ("uchar") and the
// sized one ("uint8"). On an unknown word it returns false and leaves t unchanged, and the caller
// turns that into a header failure.
bool parseType(const std::string& s, PlyType& t) {
  static const struct {
    const char* name;
    PlyType type;
  } names[] = {{"char", PlyType::I8},     {"int8", PlyType::I8},     {"uchar", PlyType::U8},
               {"uint8", PlyType::U8},    {"short", PlyType::I16},   {"int16", PlyType::I16},
               {"ushort", PlyType::U16},  {"uint16", PlyType::U16},  {"int", PlyType::I32},
               {"int32", PlyType::I32},   {"uint", PlyType::U32},    {"uint32", PlyType::U32},
               {"float", PlyType::F32},   {"float32", PlyType::F32}, {"double", PlyType::F64},
               {"float64", PlyType::F64}};
  for (const auto& n : names)
    if (s == n.name) {
      t = n.type;
      return true;
    }
  return false;
}

// One declared property. For a list, countType gives the type of the leading length and type gives
// the type of each entry.
struct PlyProperty {
  std::string name;
  bool list = false;
  PlyType countType = PlyType::U8;  // lists only
  PlyType type = PlyType::F32;      // the scalar, or the list's items
};

// One declared element. The property numbers x, y, z and indices stay -1 until finishElement sets
// them, and only for elements named "vertex" or "face".
struct PlyElement {
  std::string name;
  uint64_t count = 0;
  std::vector<PlyProperty> props;
  int x = -1, y = -1, z = -1;  // vertex: property numbers of the coordinates
  int indices = -1;            // face: property number of the index list

  // Bytes an item needs at least in a binary file.
  size_t minItemBytes() const {
    // A list adds only the size of its count, because the list may be empty. For example, float x,
    // y, z plus a "list uchar int" gives 4+4+4+1 = 13 bytes.
    size_t n = 0;
    for (const PlyProperty& p : props) n += typeSize(p.list ? p.countType : p.type);
    return n;
  }
  // True when no property is a list, so every item is exactly minItemBytes() long. An element with
  // no properties also counts as fixed.
  bool fixedSize() const {
    for (const PlyProperty& p : props)
      if (p.list) return false;
    return true;
  }
};

enum class PlyFormat { Ascii, BinaryLE, BinaryBE };

// ------------------------------------------------------------------ header

class PlyHeader {
 public:
  // Keeps raw pointers into text, so text must outlive the header, and so must the data pointer
  // that parse returns.
  PlyHeader(const Text& text, const char* path) : begin_(text.begin()), end_(text.end()), path_(path) {}

  // Parses up to and including "end_header"; returns where the data starts.
  const char* parse() {
    const char* p = begin_;
    std::vector<std::string> w = nextLine(p);
    // Only a lone word "ply" is accepted. A trailing '\r' is dropped by nextLine, so "ply\r\n"
    // also passes.
    if (w.size() != 1 || w[0] != "ply") throw Failure(format("%s: not a PLY file (no \"ply\" line first)", path_));
    bool haveFormat = false;
    for (;;) {
      // The end check comes before each read, so data that runs out before "end_header" fails with
      // the current line number instead of looping on empty lines.
      if (p >= end_) fail("the header has no \"end_header\" line");
      w = nextLine(p);
      // Blank lines, or lines of only spaces, tabs and '\r', yield no words and are skipped.
      if (w.empty()) continue;
      const std::string& key = w[0];
      if (key == "end_header") break;
      if (key == "comment" || key == "obj_info") continue;
      if (key == "format") {
        // The version word must be present, but its value is not checked.
        if (w.size() != 3) fail("\"format\" needs a format and a version");
        if (w[1] == "ascii") format_ = PlyFormat::Ascii;
        else if (w[1] == "binary_little_endian") format_ = PlyFormat::BinaryLE;
        else if (w[1] == "binary_big_endian") format_ = PlyFormat::BinaryBE;
        else fail(format("unknown format \"%s\"", w[1].c_str()));
        // A later "format" line overrides an earlier one.
        haveFormat = true;
      } else if (key == "element") {
        addElement(w);
      } else if (key == "property") {
        addProperty(w);
      } else {
        fail(format("unknown header line \"%s\"", key.c_str()));
      }
    }
    // Property numbers are resolved only after the whole header is read, since properties follow
    // their element line.
    if (!haveFormat) fail("the header has no \"format\" line");
    for (PlyElement& e : elements) finishElement(e);
    // p points just past the newline of "end_header", where the data begins.
    return p;
  }

  PlyFormat format_ = PlyFormat::Ascii;
  std::vector<PlyElement> elements;

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // line_ is the count of lines read so far, so it names the line just parsed.
    throw Failure(format("PLY file %s, header line %d: %s", path_, line_, what.c_str()));
  }

  // The words of the next header line ("\n" or "\r\n" ends it).
  std::vector<std::string> nextLine(const char*& p) {
    line_++;
    const char* nl = lineEndFrom(p, end_);
    std::vector<std::string> words;
    for (const char* q = p; q < nl;) {
      while (q < nl && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
      const char* s = q;
      while (q < nl && *q != ' ' && *q != '\t' && *q != '\r') ++q;
      if (q > s) words.emplace_back(s, size_t(q - s));
    }
    // Steps past the newline. On a last line without one, it stops at end_.
    p = nl < end_ ? nl + 1 : end_;
    return words;
  }

  void addElement(const std::vector<std::string>& w) {
    if (w.size() != 3) fail("\"element\" needs a name and a count");
    PlyElement e;
    e.name = w[1];
    const std::string& c = w[2];
    // At most 19 decimal digits always fit in uint64_t (the largest is below 1.8e19), so stoull
    // cannot overflow. A sign, a blank or a 20th digit is rejected here.
    if (c.empty() || c.size() > 19 || c.find_first_not_of("0123456789") != std::string::npos)
      fail(format("element %s: count \"%s\" is not a number", e.name.c_str(), c.c_str()));
    e.count = std::stoull(c);
    // Only "vertex" and "face" must be unique. Other element names may repeat and are simply
    // skipped when read.
    if ((e.name == "vertex" || e.name == "face") && hasElement(e.name))
      fail(format("a second \"%s\" element", e.name.c_str()));
    elements.push_back(e);
  }

  bool hasElement(const std::string& name) const {
    for (const PlyElement& e : elements)
      if (e.name == name) return true;
    return false;
  }

  void addProperty(const std::vector<std::string>& w) {
    // A property belongs to the most recently declared element.
    if (elements.empty()) fail("\"property\" before any \"element\"");
    PlyProperty p;
    // Five words starting with "list" make a list, and three words not starting with "list" make a
    // scalar. Every other shape fails.
    if (w.size() == 5 && w[1] == "list") {
      p.list = true;
      if (!parseType(w[2], p.countType)) fail(format("unknown type \"%s\"", w[2].c_str()));
      // The count is used as a length, so a float count type is refused.
      if (!isInteger(p.countType)) fail(format("list count type \"%s\" is not an integer type", w[2].c_str()));
      if (!parseType(w[3], p.type)) fail(format("unknown type \"%s\"", w[3].c_str()));
      p.name = w[4];
    } else if (w.size() == 3 && w[1] != "list") {
      if (!parseType(w[1], p.type)) fail(format("unknown type \"%s\"", w[1].c_str()));
      p.name = w[2];
    } else {
      fail("\"property\" needs a type and a name, or \"list\", two types and a name");
    }
    elements.back().props.push_back(p);
  }

  void finishElement(PlyElement& e) {
    const int n = int(e.props.size());
    for (int i = 0; i < n; i++) {
      const PlyProperty& p = e.props[size_t(i)];
      // Only scalar properties count as coordinates. If a name repeats, the last one wins.
      if (e.name == "vertex" && !p.list) {
        if (p.name == "x") e.x = i;
        if (p.name == "y") e.y = i;
        if (p.name == "z") e.z = i;
      }
      // If both spellings appear, the later property becomes the index list.
      if (e.name == "face" && (p.name == "vertex_indices" || p.name == "vertex_index")) {
        if (!p.list || !isInteger(p.type))
          throw Failure(format("PLY file %s: face property %s must be a list of integers", path_,
                               p.name.c_str()));
        e.indices = i;
      }
    }
    // Items without properties take no bytes: their count could keep the
    // reader busy for ever.
    if (e.props.empty() && e.count > 0)
      throw Failure(format("PLY file %s: element %s has items but no properties", path_, e.name.c_str()));
    // A vertex element must provide all three coordinates. The data readers index props by e.x,
    // e.y and e.z without checking them again.
    if (e.name == "vertex" && (e.x < 0 || e.y < 0 || e.z < 0))
      throw Failure(format("PLY file %s: the vertex element lacks a scalar x, y or z property", path_));
    // This guarantees e.indices >= 0 for faces, which the plain-face paths rely on when they take
    // props[0] as the list.
    if (e.name == "face" && e.indices < 0)
      throw Failure(format("PLY file %s: the face element has no vertex_indices list", path_));
  }

  const char* const begin_;
  const char* const end_;
  const char* const path_;
  int line_ = 0;
};

// ------------------------------------------------------------------ data

template <bool kBig>
struct Bytes {
  template <class U>
  static U load(const unsigned char* p) {
    U v;
    if constexpr (sizeof(U) == 1) {
      std::memcpy(&v, p, 1);
    } else {
      unsigned char b[sizeof(U)];
      std::memcpy(b, p, sizeof(U));
      if constexpr (kBig) {
        for (size_t i = 0; i < sizeof(U) / 2; i++) std::swap(b[i], b[sizeof(U) - 1 - i]);
      }
      std::memcpy(&v, b, sizeof(U));
    }
    return v;
  }

  static double real(PlyType t, const unsigned char* p) {
    switch (t) {
      case PlyType::F32: return double(load<float>(p));
      case PlyType::F64: return load<double>(p);
      // Integer types are widened through integer(), so a uint32 value keeps its full range in the
      // double.
      default: return double(integer(t, p));
    }
  }

  // Every integer type, U32 included, fits exactly in int64_t.
  static int64_t integer(PlyType t, const unsigned char* p) {
    switch (t) {
      case PlyType::I8: return load<int8_t>(p);
      case PlyType::U8: return load<uint8_t>(p);
      case PlyType::I16: return load<int16_t>(p);
      case PlyType::U16: return load<uint16_t>(p);
      case PlyType::I32: return load<int32_t>(p);
      case PlyType::U32: return load<uint32_t>(p);
      default: return 0;  // the header allows integer types only here
    }
  }
};

class PlyParser {
 public:
  // base_ is the number of vertices already in csg before this file. File indices are offset by
  // it, so several files can share one table.
  PlyParser(CSG& csg, const Text& text, const char* path)
      : csg_(csg), text_(text), path_(path), base_(int32_t(csg.vertices.size())) {}

  void run() {
    PlyHeader header(text_, path_);
    p_ = header.parse();
    format_ = header.format_;
    for (const PlyElement& e : header.elements)
      if (e.name == "vertex") nvFile_ = e.count;
    // Capping at 2^40 keeps a lying header count positive and representable when converted to
    // int64_t.
    checkVertexRoom(csg_, int64_t(std::min<uint64_t>(nvFile_, uint64_t(1) << 40)), path_);
    size_t nv = 0, nf = 0;
    // p_ is at the start of the data here, so both reservations are bounded by the whole data
    // size, not by bytes still left after other elements.
    for (const PlyElement& e : header.elements) {
      if (e.name == "vertex") nv = plannedCount(e);
      if (e.name == "face") nf = plannedCount(e);
    }
    if (format_ != PlyFormat::Ascii && readBinaryInRanges(header, nv, nf)) {
      // Each parsed file closes one mesh: the end of its vertices is recorded and the mesh counter
      // advances, on both paths.
      csg_.meshVertexEnd.push_back(int32_t(csg_.vertices.size()));
      csg_.nmesh++;
      return;
    }
    parseWhilePopulating(csg_, nv, nf, [&] {
      for (const PlyElement& e : header.elements) {
        switch (format_) {
          case PlyFormat::Ascii: readAscii(e); break;
          case PlyFormat::BinaryLE: readBinary<false>(e); break;
          case PlyFormat::BinaryBE: readBinary<true>(e); break;
        }
      }
    });
    csg_.meshVertexEnd.push_back(int32_t(csg_.vertices.size()));
    csg_.nmesh++;
  }

 private:
  // Messages name the element and the item number, counted from 0.
  [[noreturn]] void fail(const PlyElement& e, uint64_t item, const std::string& what) const {
    throw Failure(format("PLY file %s: %s %llu: %s", path_, e.name.c_str(),
                         (unsigned long long)item, what.c_str()));
  }

  // The records an element adds, reserved ahead of the parse as far as the
  // bytes after the header can hold them (the element's own reservation
  // applies the same bounds).
  size_t plannedCount(const PlyElement& e) {
    // ASCII assumes at least two characters per value, and binary uses minItemBytes(). For
    // example, ASCII x y z gives minItem 6, so with 600 bytes left a header count of 10^9 reserves
    // at most 600/6+1 = 101 items. The max with 1 avoids dividing by zero.
    const size_t minItem = format_ == PlyFormat::Ascii ? 2 * std::max<size_t>(e.props.size(), 1)
                                                       : std::max<size_t>(e.minItemBytes(), 1);
    const size_t n = size_t(std::min<uint64_t>(e.count, left() / minItem + 1));
    reserveFor(e, n);
    return n;
  }

  const char* end() const { return text_.end(); }
  size_t left() const { return size_t(end() - p_); }

  void addVertex(const PlyElement& e, uint64_t i, double x, double y, double z) {
    // Rejects NaN and infinities, including float overflow from reading a double into a float.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      fail(e, i, "a coordinate is not a finite number");
    appendVertex(csg_.vertices, Vec3(x, y, z));
  }

  int32_t vertexNumber(const PlyElement& e, uint64_t item, int64_t idx) const {
    // Indices are checked against the header's vertex count, not against vertices read so far. For
    // example, with base_ 100 and 5 vertices, index 4 becomes 104, and index 5 fails as "out of
    // range 0..4".
    if (idx < 0 || uint64_t(idx) >= nvFile_)
      fail(e, item, nvFile_ ? format("index %lld out of range 0..%llu", (long long)idx,
                                     (unsigned long long)(nvFile_ - 1))
                            : format("index %lld given, but the file has no vertex", (long long)idx));
    return base_ + int32_t(idx);
  }

  Facet& newFacet(const PlyElement& e, uint64_t item, int64_t k) {
    if (k < 0) fail(e, item, format("negative vertex count %lld", (long long)k));
    Facet& f = appendFacet(csg_.facets);
    // The facet gets the number this mesh will have, since run increments nmesh only after all
    // data is read.
    f.meshno = csg_.nmesh;
    return f;
  }

  // Elements other than "vertex" and "face" reserve nothing.
  void reserveFor(const PlyElement& e, size_t count) {
    if (e.name == "vertex") reserveWithHugePages(csg_.vertices, count);
    if (e.name == "face") reserveWithHugePages(csg_.facets, count);
  }

  // ---------------------------------------------------------- binary ranges
  //
  // On a store with several threads, a large binary file of the common
  // layout (vertices of fixed size, faces of the index list only, other
  // elements of fixed size) is read in ranges of items, one range per task:
  // the records are made first (their pages faulted in by all threads),
  // then each range fills its own. The faces' ranges come from a pass over
  // their counts, which also finds where the file stops being readable. A
  // range stops at its first failure; the failure reported is the first in
  // file order, the one a single thread meets, with the same message.

  static constexpr uint64_t kRangeItems = 1 << 16;

  bool rangesApply(const PlyHeader& header, size_t nv, size_t nf) {
    // Below 16 MiB of planned records, or without workers, the sequential readers are used.
    if (nv * sizeof(Vertex) + nf * sizeof(Facet) < (size_t(16) << 20) || !csg_.workers())
      return false;
    for (const PlyElement& e : header.elements) {
      // A face element with a single property always has it as the index list, because
      // finishElement requires one. A vertex element with any list property disables ranges.
      const bool plainFaces = e.name == "face" && e.props.size() == 1;
      if (!e.fixedSize() && !plainFaces) return false;
    }
    return true;
  }

  bool readBinaryInRanges(const PlyHeader& header, size_t nv, size_t nf) {
    if (!rangesApply(header, nv, nf)) return false;
    std::exception_ptr failure;
    // An exception inside the worker run is captured and rethrown only after run returns, so it
    // never escapes run itself.
    csg_.workers()->run([&] {
      try {
        // This writes past the current size into capacity that plannedCount reserved in run, nv
        // records for vertices and nf for faces.
        populateInParallel(csg_.vertices.data() + csg_.vertices.size(), nv * sizeof(Vertex));
        populateInParallel(csg_.facets.data() + csg_.facets.size(), nf * sizeof(Facet));
        for (const PlyElement& e : header.elements) {
          if (format_ == PlyFormat::BinaryLE)
            readElementInRanges<false>(e);
          else
            readElementInRanges<true>(e);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  template <bool kBig>
  void readElementInRanges(const PlyElement& e) {
    const size_t minItem = e.minItemBytes();
    // Comparing with a division avoids overflowing count * minItem. With minItem 0 the count is
    // already 0, as finishElement ensures.
    if (minItem && e.count > left() / minItem)
      throw Failure(
          format("PLY file %s: truncated: %llu %s items need at least %llu bytes, %zu are "
                 "left",
                 path_, (unsigned long long)e.count, e.name.c_str(),
                 (unsigned long long)(e.count * minItem), left()));
    // Faces set p_ themselves, because their items vary in size.
    if (e.name == "face") return readFacesInRanges<kBig>(e);
    if (e.name == "vertex") readVerticesInRanges<kBig>(e, minItem);
    // For fixed elements minItem is the exact item size, so a skipped element is passed over in
    // one step.
    p_ += e.count * minItem;
  }

  // Runs body(first, last) over the ranges of [0, n); rethrows the failure
  // of the first range that failed.
  template <class Body>
  static void inRanges(uint64_t n, const Body& body) {
    // Ceiling division. For example, n = 150000 gives 3 ranges: [0,65536), [65536,131072) and
    // [131072,150000). With n = 0 there are no ranges.
    const size_t ranges = size_t((n + kRangeItems - 1) / kRangeItems);
    std::vector<std::exception_ptr> failures(ranges);
    parallelFor(ranges, [&](size_t r) {
      try {
        body(r * kRangeItems, std::min<uint64_t>(n, (r + 1) * kRangeItems));
      } catch (...) {
        failures[r] = std::current_exception();
      }
    });
    // Each range stops at its first failure, so the lowest failed range holds the earliest failing
    // item in file order.
    for (const std::exception_ptr& f : failures)
      if (f) std::rethrow_exception(f);
  }

  template <bool kBig>
  void readVerticesInRanges(const PlyElement& e, size_t stride) {
    const size_t v0 = csg_.vertices.size();
    // The records are constructed here, and each range then fills only its own slice, so no range
    // touches another's records.
    csg_.vertices.resize(v0 + size_t(e.count));
    Vertex* const records = csg_.vertices.data() + v0;
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(p_);
    inRanges(e.count, [&](uint64_t first, uint64_t last) {
      readVertexItems<kBig>(e, data, stride, first, last, records);
    });
  }

  template <bool kBig>
  void readVertexItems(const PlyElement& e, const unsigned char* data, size_t stride,
                       uint64_t first, uint64_t last, Vertex* records) const {
    size_t off[3];
    const int ids[3] = {e.x, e.y, e.z};
    for (int k = 0; k < 3; k++) {
      off[k] = 0;
      // Every earlier property is a scalar in a fixed element, so the offset is the sum of their
      // sizes. For example, a float nx before a double x puts x at offset 4.
      for (int j = 0; j < ids[k]; j++) off[k] += typeSize(e.props[size_t(j)].type);
    }
    const PlyType t[3] = {e.props[size_t(e.x)].type, e.props[size_t(e.y)].type,
                          e.props[size_t(e.z)].type};
    using B = Bytes<kBig>;
    // This fast path applies when all three coordinates are float, which avoids a type switch per
    // value.
    const bool floats = t[0] == PlyType::F32 && t[1] == PlyType::F32 && t[2] == PlyType::F32;
    for (uint64_t i = first; i < last; i++) {
      const unsigned char* p = data + i * stride;
      double c[3];
      for (int k = 0; k < 3; k++)
        c[k] = floats ? double(B::template load<float>(p + off[k])) : B::real(t[k], p + off[k]);
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]))
        fail(e, i, "a coordinate is not a finite number");
      // Only the coordinates are written. The rest of each record keeps what resize constructed.
      records[i].coords = Vec3(c[0], c[1], c[2]);
    }
  }

  // A pass over the face counts: where each range starts, and how many
  // items can be read before the first that cannot (truncated, or a
  // negative count), whose failure is kept for after the others.
  template <bool kBig>
  uint64_t faceStarts(const PlyElement& e, std::vector<const unsigned char*>& starts,
                      std::exception_ptr& failure) const {
    const PlyProperty& list = e.props[0];
    const size_t cs = typeSize(list.countType), is = typeSize(list.type);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(this->end());
    using B = Bytes<kBig>;
    for (uint64_t i = 0; i < e.count; i++) {
      if (i % kRangeItems == 0) starts.push_back(p);
      try {
        // The count itself must fit in the bytes left.
        if (size_t(end - p) < cs) truncated(e, i);
        const int64_t k = B::integer(list.countType, p);
        if (k < 0) fail(e, i, format("negative vertex count %lld", (long long)k));
        // end - p - cs cannot wrap, because the check above ensured at least cs bytes. Dividing by
        // the entry size avoids overflowing k * is.
        if (uint64_t(k) > uint64_t(end - p - cs) / is) truncated(e, i);
        p += cs + size_t(k) * is;
      } catch (...) {
        failure = std::current_exception();
        // Returning i marks items 0..i-1 as readable. starts then has no closing entry, but it is
        // never read, because the failure is rethrown first.
        return i;
      }
    }
    // The closing entry is the byte after the last face, where the next element starts.
    starts.push_back(p);
    return e.count;
  }

  template <bool kBig>
  void readFacesInRanges(const PlyElement& e) {
    std::vector<const unsigned char*> starts;
    std::exception_ptr failure;
    const uint64_t n = faceStarts<kBig>(e, starts, failure);
    const size_t f0 = csg_.facets.size();
    // Only the readable items get records, so no range reads past the failing item.
    csg_.facets.resize(f0 + size_t(n));
    Facet* const records = csg_.facets.data() + f0;
    inRanges(n, [&](uint64_t first, uint64_t last) {
      // first is always a multiple of kRangeItems, so this picks the start computed for that
      // range.
      readFaceItems<kBig>(e, starts[first / kRangeItems], first, last, records);
    });
    // This count failure lies after every item read in ranges, so an index failure from inRanges
    // is thrown before it, keeping file order.
    if (failure) std::rethrow_exception(failure);
    p_ = reinterpret_cast<const char*>(starts.back());
  }

  // Items already checked by faceStarts: only their indices can fail.
  template <bool kBig>
  void readFaceItems(const PlyElement& e, const unsigned char* p, uint64_t first, uint64_t last,
                     Facet* records) const {
    const PlyProperty& list = e.props[0];
    const size_t cs = typeSize(list.countType), is = typeSize(list.type);
    using B = Bytes<kBig>;
    for (uint64_t i = first; i < last; i++) {
      // No bounds checks are needed here, because faceStarts validated each count and list length.
      const int64_t k = B::integer(list.countType, p);
      p += cs;
      Facet& f = records[i];
      f.meshno = csg_.nmesh;
      p = readFaceIndices<kBig>(e, i, k, is, p, f);
    }
  }

  // The index list of face item i, k entries of `is` bytes from p; returns the byte after it.
  template <bool kBig>
  const unsigned char* readFaceIndices(const PlyElement& e, uint64_t i, int64_t k, size_t is,
                                       const unsigned char* p, Facet& f) const {
    using B = Bytes<kBig>;
    const PlyType type = e.props[0].type;
    // The common triangle layout writes its three entries directly, without growing the list.
    if (k == 3 && type == PlyType::I32) {  // triangles with int indices
      f.vertexNos.resize(3);
      for (int j = 0; j < 3; j++, p += 4)
        f.vertexNos.inl[j] = vertexNumber(e, i, B::template load<int32_t>(p));
      return p;
    }
    for (int64_t j = 0; j < k; j++, p += is)
      f.vertexNos.push_back(vertexNumber(e, i, B::integer(type, p)));
    return p;
  }

  // ---------------------------------------------------------------- binary

  template <bool kBig>
  void readBinary(const PlyElement& e) {
    const size_t minItem = e.minItemBytes();
    // This is the same bound as the range path. It also makes the full reservation below safe:
    // count <= left()/minItem.
    if (minItem && e.count > left() / minItem)
      throw Failure(format("PLY file %s: truncated: %llu %s items need at least %llu bytes, %zu are "
                           "left",
                           path_, (unsigned long long)e.count, e.name.c_str(),
                           (unsigned long long)(e.count * minItem), left()));
    reserveFor(e, size_t(e.count));
    // stride is minItem, the exact item size of a fixed element.
    if (e.name == "vertex" && e.fixedSize()) return readFixedVertices<kBig>(e, minItem);
    // A face with one property has it as the index list, because finishElement requires one.
    if (e.name == "face" && e.props.size() == 1) return readPlainFaces<kBig>(e);
    for (uint64_t i = 0; i < e.count; i++) readBinaryItem<kBig>(e, i);
  }

  template <bool kBig>
  void readFixedVertices(const PlyElement& e, size_t stride) {
    size_t off[3];
    const int ids[3] = {e.x, e.y, e.z};
    for (int k = 0; k < 3; k++) {
      off[k] = 0;
      for (int j = 0; j < ids[k]; j++) off[k] += typeSize(e.props[size_t(j)].type);
    }
    const PlyType tx = e.props[size_t(e.x)].type, ty = e.props[size_t(e.y)].type,
                  tz = e.props[size_t(e.z)].type;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(p_);
    using B = Bytes<kBig>;
    // Specialised loops for all-float and all-double coordinates. Mixed types fall back to real()
    // for each value.
    if (tx == PlyType::F32 && ty == PlyType::F32 && tz == PlyType::F32) {
      for (uint64_t i = 0; i < e.count; i++, p += stride)
        addVertex(e, i, B::template load<float>(p + off[0]), B::template load<float>(p + off[1]),
                  B::template load<float>(p + off[2]));
    } else if (tx == PlyType::F64 && ty == PlyType::F64 && tz == PlyType::F64) {
      for (uint64_t i = 0; i < e.count; i++, p += stride)
        addVertex(e, i, B::template load<double>(p + off[0]), B::template load<double>(p + off[1]),
                  B::template load<double>(p + off[2]));
    } else {
      for (uint64_t i = 0; i < e.count; i++, p += stride)
        addVertex(e, i, B::real(tx, p + off[0]), B::real(ty, p + off[1]), B::real(tz, p + off[2]));
    }
    p_ = reinterpret_cast<const char*>(p);
  }

  // Faces whose only property is the index list: the common layout.
  template <bool kBig>
  void readPlainFaces(const PlyElement& e) {
    const PlyProperty& list = e.props[0];
    const size_t cs = typeSize(list.countType), is = typeSize(list.type);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(this->end());
    using B = Bytes<kBig>;
    for (uint64_t i = 0; i < e.count; i++) {
      if (size_t(end - p) < cs) truncated(e, i);
      const int64_t k = B::integer(list.countType, p);
      p += cs;
      // newFacet rejects a negative k before it is cast below. A facet appended before a
      // truncation failure is left behind. parsePLY disarms its rollback only when run returns
      // normally.
      Facet& f = newFacet(e, i, k);
      // Dividing by the entry size avoids overflowing k * is.
      if (uint64_t(k) > uint64_t(end - p) / is) truncated(e, i);
      p = readFaceIndices<kBig>(e, i, k, is, p, f);
    }
    p_ = reinterpret_cast<const char*>(p);
  }

  [[noreturn]] void truncated(const PlyElement& e, uint64_t i) const {
    // A wrong byte order usually shows up here, as a huge list count.
    fail(e, i, "the file ends inside the item (truncated, or the wrong byte order)");
  }

  template <bool kBig>
  void readBinaryItem(const PlyElement& e, uint64_t i) {
    using B = Bytes<kBig>;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(this->end());
    // The zeros are always overwritten for vertices, because finishElement requires x, y and z.
    double xyz[3] = {0, 0, 0};
    Facet* facet = nullptr;
    for (size_t j = 0; j < e.props.size(); j++) {
      const PlyProperty& prop = e.props[j];
      if (!prop.list) {
        const size_t s = typeSize(prop.type);
        if (size_t(end - p) < s) truncated(e, i);
        // Maps the property number to its coordinate slot: 0 for x, 1 for y, 2 for z.
        if (int(j) == e.x || int(j) == e.y || int(j) == e.z)
          xyz[int(j) == e.x ? 0 : int(j) == e.y ? 1 : 2] = B::real(prop.type, p);
        p += s;
        continue;
      }
      const size_t cs = typeSize(prop.countType), is = typeSize(prop.type);
      if (size_t(end - p) < cs) truncated(e, i);
      const int64_t k = B::integer(prop.countType, p);
      p += cs;
      // Rejects a negative length before it is cast to uint64_t, where it would become huge.
      if (k < 0) fail(e, i, format("negative list length %lld", (long long)k));
      if (uint64_t(k) > uint64_t(end - p) / is) truncated(e, i);
      // Only the face index list becomes a facet. Lists in other elements, or other lists in
      // faces, are skipped by their byte length.
      if (int(j) == e.indices) {
        facet = &newFacet(e, i, k);
        for (int64_t m = 0; m < k; m++, p += is)
          facet->vertexNos.push_back(vertexNumber(e, i, B::integer(prop.type, p)));
      } else {
        p += size_t(k) * is;
      }
    }
    // The vertex is added only after all its properties are read, so a truncated item adds
    // nothing.
    if (e.name == "vertex") addVertex(e, i, xyz[0], xyz[1], xyz[2]);
    // p_ advances once per item, after all of it has been read.
    p_ = reinterpret_cast<const char*>(p);
  }

  // ---------------------------------------------------------------- ASCII

  void readAscii(const PlyElement& e) {
    // Each value takes at least two characters (a digit and a separator).
    const size_t minItem = 2 * std::max<size_t>(e.props.size(), 1);
    // The reservation is bounded by both the header count and what the remaining characters could
    // hold, as in plannedCount.
    reserveFor(e, std::min<size_t>(size_t(std::min<uint64_t>(e.count, SIZE_MAX)), left() / minItem + 1));
    const bool vertex = e.name == "vertex";
    // The fast path applies only when x, y and z are the only properties, in that order.
    if (vertex && e.props.size() == 3 && e.x == 0 && e.y == 1 && e.z == 2) return readAsciiPoints(e);
    // Only face elements have indices >= 0, so this picks faces whose sole property is the index
    // list.
    if (e.indices == 0 && e.props.size() == 1) return readAsciiFaces(e);
    for (uint64_t i = 0; i < e.count; i++) readAsciiItem(e, i, vertex);
  }

  // The common layouts, without the per-property dispatch: vertices of x y z
  // only, faces of the index list only.
  void readAsciiPoints(const PlyElement& e) {
    for (uint64_t i = 0; i < e.count; i++) {
      const double x = asciiReal(e, i, e.props[0]);
      const double y = asciiReal(e, i, e.props[1]);
      const double z = asciiReal(e, i, e.props[2]);
      addVertex(e, i, x, y, z);
    }
  }

  void readAsciiFaces(const PlyElement& e) {
    const PlyProperty& list = e.props[0];
    for (uint64_t i = 0; i < e.count; i++) {
      // The list length is read with the list's own property name for messages.
      const int64_t k = asciiInteger(e, i, list);
      if (k < 0) fail(e, i, format("negative list length %lld", (long long)k));
      Facet& f = newFacet(e, i, k);
      // Lists of up to 4 entries are sized once and then filled. Longer lists grow as entries are
      // read.
      if (k <= 4) {  // inline, no growth
        f.vertexNos.resize(uint64_t(k));
        for (int64_t m = 0; m < k; m++) f.vertexNos[size_t(m)] = vertexNumber(e, i, asciiInteger(e, i, list));
      } else {
        for (int64_t m = 0; m < k; m++) f.vertexNos.push_back(vertexNumber(e, i, asciiInteger(e, i, list)));
      }
    }
  }

  int64_t asciiInteger(const PlyElement& e, uint64_t i, const PlyProperty& prop) {
    int32_t v = 0;
    // Values are scanned into int32_t, so a uint32 value above 2147483647 fails as out of range.
    const IntScan st = scanIntWide<false>(p_, end(), v);
    if (st == IntScan::ok) return v;
    // Distinguishes data that ended early from text that is not an integer.
    if (p_ >= end()) fail(e, i, "the file ends inside the item");
    fail(e, i, format("property %s: %s", prop.name.c_str(),
                      st == IntScan::bad ? "integer expected" : "integer out of range"));
  }

  double asciiReal(const PlyElement& e, uint64_t i, const PlyProperty& prop) {
    double v;
    if (scanReal<double, false>(p_, v, end())) return v;
    if (p_ >= end()) fail(e, i, "the file ends inside the item");
    fail(e, i, format("property %s: number expected", prop.name.c_str()));
  }

  void skipAsciiValue(const PlyElement& e, uint64_t i, const PlyProperty& prop, PlyType t) {
    // Skipped values are still parsed by their declared type, so malformed text in an ignored
    // property still fails.
    if (isInteger(t))
      (void)asciiInteger(e, i, prop);
    else
      (void)asciiReal(e, i, prop);
  }

  void readAsciiItem(const PlyElement& e, uint64_t i, bool vertex) {
    double xyz[3] = {0, 0, 0};
    for (size_t j = 0; j < e.props.size(); j++) {
      const PlyProperty& prop = e.props[j];
      if (!prop.list) {
        if (int(j) == e.x || int(j) == e.y || int(j) == e.z)
          xyz[int(j) == e.x ? 0 : int(j) == e.y ? 1 : 2] = asciiReal(e, i, prop);
        else
          skipAsciiValue(e, i, prop, prop.type);
        continue;
      }
      const int64_t k = asciiInteger(e, i, prop);
      if (k < 0) fail(e, i, format("negative list length %lld", (long long)k));
      // Only the face index list becomes a facet. Other lists are read and discarded value by
      // value.
      if (int(j) == e.indices) {
        Facet& f = newFacet(e, i, k);
        for (int64_t m = 0; m < k; m++) f.vertexNos.push_back(vertexNumber(e, i, asciiInteger(e, i, prop)));
      } else {
        for (int64_t m = 0; m < k; m++) skipAsciiValue(e, i, prop, prop.type);
      }
    }
    // The vertex is added only after every property of the item has been parsed.
    if (vertex) addVertex(e, i, xyz[0], xyz[1], xyz[2]);
  }

  CSG& csg_;
  const Text& text_;
  const char* const path_;
  const int32_t base_;
  const char* p_ = nullptr;
  PlyFormat format_ = PlyFormat::Ascii;
  uint64_t nvFile_ = 0;
};

void parsePLY(CSG& csg, const Text& text, const char* path) {
  // If run throws, disarm is never reached and the rollback is still armed as it unwinds.
  TableRollback rollback(csg);
  PlyParser(csg, text, path).run();
  rollback.disarm();
}

void checkPLYStream(const char* bytes, size_t from, size_t size, const char* path) {
  // Only the first three bytes matter. Once from reaches 3, they have already been checked.
  if (from >= 3) return;
  // With fewer than three bytes, only those present are compared, and with size 0 the check
  // passes. The header parse then rejects data that lacks a "ply" line.
  if (std::memcmp(bytes, "ply", std::min<size_t>(size, 3)) != 0)
    throw Failure(format("%s: not a PLY file (no \"ply\" line first)", path));
}

}  // namespace

void loadPLY(CSG& csg, const char* path) {
  checkMeshRoom(csg, path);
  // The stream check runs while the file is read, before the whole text is parsed.
  parsePLY(csg, readWholeFile(path, checkPLYStream), path);
}

Text readPLYText(const char* path) { return readWholeFile(path, checkPLYStream); }
void parsePLYText(CSG& csg, const Text& text, const char* path) { parsePLY(csg, text, path); }

// Same as loadPLY, but the text comes from a caller buffer. name is used only in messages.
void loadPLYFromMemory(CSG& csg, const char* data, size_t size, const char* name) {
  checkMeshRoom(csg, name);
  parsePLY(csg, copyText(data, size), name);
}

}  // namespace solx
