// What every mesh reader shares: the whole file in memory with a '\0'
// sentinel, appending records to the store's tables, and undoing a failed
// read so that the store stays consistent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fast_float/fast_float.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/CSG.h"

namespace solx {

// A file mapped into memory, unmapped when the owner goes.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(void* p, size_t length) : p_(p), length_(length) {}
  FileMapping(FileMapping&& o) noexcept : p_(o.p_), length_(o.length_) { o.p_ = nullptr; }
  FileMapping& operator=(FileMapping&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      length_ = o.length_;
      o.p_ = nullptr;
    }
    return *this;
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { release(); }

 private:
  void release();
  void* p_ = nullptr;
  size_t length_ = 0;
};

// A file's bytes followed by a '\0' sentinel: a copy on the heap, or a
// regular file mapped from the page cache (no fresh pages to clear, no copy).
struct Text {
  std::unique_ptr<char[]> bytes;  // the copy, or null when mapped
  FileMapping mapping;
  const char* mapped = nullptr;
  size_t size = 0;
  const char* begin() const { return mapped ? mapped : bytes.get(); }
  const char* end() const { return begin() + size; }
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

// Runs `parse`, which appends about `nv` vertices and `nf` facets to the
// store's tables (reserved already), while another thread of the store
// faults in the pages those records will take: the kernel's clearing of
// fresh pages costs about as much as the parsing, and is then done beside
// it. With one thread, or small tables, `parse` just runs. The tables and
// any failure of `parse` are the same either way.
void parseWhilePopulating(CSG& csg, size_t nv, size_t nf, const std::function<void()>& parse);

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

// ---------------------------------------------------------------- numbers
//
// The text readers' number scanning, shared so that every format parses
// numbers alike. It accepts exactly what the stdio formats accept ("%d",
// "%lf", "%f") and gives the same values, bit for bit.
//   - every text handed to a scanner ends with a readable '\0' sentinel, so
//     the loops need no bounds checks: '\0' is neither blank, digit, sign nor
//     letter.
//   - "stream" scanning skips all of scanf's white space (' ', \t, \n, \v,
//     \f, \r); "line" scanning (kInLine) stops at '\n', which ends the line.
//   - a number token is delimited by glibc's scanf rules (e.g. "1e+" is read
//     as 1 and consumes the "e+"); a decimal value comes from fast_float
//     (correctly rounded, so equal to strtod's), hexadecimal, infinite and
//     NaN values from strtod/strtof on a copy of the token.

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// scanf's white space; inside a line the line feed is the end, not a blank.
template <bool kInLine>
inline bool isBlank(char c) {
  if (c == ' ') return true;
  if (static_cast<unsigned char>(c - '\t') > '\r' - '\t') return false;
  return !kInLine || c != '\n';
}

template <bool kInLine>
inline const char* skipBlanks(const char* p) {
  while (isBlank<kInLine>(*p)) ++p;
  return p;
}

inline char lower(char c) { return static_cast<char>(c | 0x20); }

enum class IntScan { ok, bad, overflow };

// The digits part of %d at p: optional sign, decimal digits. Like scanf, a
// sign without digits is consumed and the conversion fails.
inline IntScan parseIntAt(const char*& p, int32_t& value) {
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!isDigit(*p)) return IntScan::bad;
  uint64_t x = 0;
  do {
    if (x < (uint64_t(1) << 40)) x = x * 10 + uint64_t(*p - '0');
    ++p;
  } while (isDigit(*p));
  if (x > (neg ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1)) return IntScan::overflow;
  value = neg ? int32_t(-int64_t(x)) : int32_t(x);
  return IntScan::ok;
}

// The number of decimal digits that begin the 8 bytes of w (8: all digits),
// the first byte in memory being w's lowest (little endian). A byte is a
// digit when neither b - '0' wraps nor b + (0x7f - '9') passes 0x7f; borrows
// and carries travel only upwards, past the first byte that is no digit.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wide scans read bytes as little endian");
inline int leadingDigits(uint64_t w) {
  const uint64_t high = 0x8080808080808080ull;
  const uint64_t nonDigit = ((w - 0x3030303030303030ull) | (w + 0x4646464646464646ull)) & high;
  return nonDigit ? __builtin_ctzll(nonDigit) / 8 : 8;
}

// The value of the n (1..8) digits that begin w, eight at once: shifted to
// the top so that the missing ones read as leading zeros, then pairs,
// quadruples and the whole combined by multiplications.
inline uint32_t digitsValue(uint64_t w, int n) {
  uint64_t v = (w << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0Full;
  v = (v * (1 + (10 << 8))) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * (1 + (100 << 16))) >> 16;
  return uint32_t(((v & 0x0000FFFF0000FFFFull) * (1 + (10000ull << 32))) >> 32);
}

// parseIntAt for text with at least 8 readable bytes at p past the sign's
// place (the caller knows the end): numbers of up to 7 digits, all indices
// of meshes below ten million vertices, are read 8 bytes at a time; the
// rest, and every failure, by parseIntAt itself.
inline IntScan parseIntAtWide(const char*& p, const char* end, int32_t& value) {
  const char* q = p;
  const bool neg = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  if (__builtin_expect(end - q >= 8, 1)) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const int n = leadingDigits(w);
    if (n > 0 && n < 8) {
      const int64_t x = digitsValue(w, n);  // below 10^7: no overflow
      value = int32_t(neg ? -x : x);
      p = q + n;
      return IntScan::ok;
    }
  }
  return parseIntAt(p, value);
}

// A line of small integers separated by blanks (' ', '\t', '\r') and
// nothing else, its '\n' within its first 32 bytes, with at least 40 bytes
// from `line` to `end`: the common OFF facet line. Its tokens are found by
// comparing 32 bytes at once, so the reading of one number no longer waits
// on the scan of the one before. Writes up to `most` values to `out` and
// returns how many the line holds, `nl` its '\n'; -1 when the line is not
// of that form or holds a number of 8 digits or more (callers then read it
// the general way, which gives the same values).
inline int scanSmallIntLine(const char* line, const char* end, int32_t* out, int most,
                            const char*& nl) {
#if defined(__SSE2__)
  if (end - line < 40) return -1;
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16));
  auto mask = [&](auto test) {
    return uint32_t(_mm_movemask_epi8(test(lo))) | uint32_t(_mm_movemask_epi8(test(hi))) << 16;
  };
  const uint32_t newline = mask([](__m128i c) { return _mm_cmpeq_epi8(c, _mm_set1_epi8('\n')); });
  if (!newline) return -1;
  const int length = __builtin_ctz(newline);
  const uint32_t inLine = (uint32_t(1) << length) - 1;
  // Digits: c - '0' below 10, compared signed after a shift by 0x80.
  const uint32_t digits = inLine & mask([](__m128i c) {
                            const __m128i d = _mm_xor_si128(_mm_sub_epi8(c, _mm_set1_epi8('0')),
                                                            _mm_set1_epi8(char(0x80)));
                            return _mm_cmplt_epi8(d, _mm_set1_epi8(char(0x80 + 10)));
                          });
  const uint32_t blanks = mask([](__m128i c) {
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\t'))),
        _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')));
  });
  if (((digits | blanks) & inLine) != inLine) return -1;
  uint64_t starts = digits & ~(uint64_t(digits) << 1);
  uint64_t ends = ~uint64_t(digits) & (uint64_t(digits) << 1);
  int count = 0;
  for (; starts; count++) {
    const int s = __builtin_ctzll(starts), e = __builtin_ctzll(ends);
    starts &= starts - 1;
    ends &= ends - 1;
    if (count >= most) continue;  // counted, not stored
    if (e - s >= 8) return -1;
    uint64_t w;
    std::memcpy(&w, line + s, 8);  // within `end`: s < 32
    out[count] = int32_t(digitsValue(w, e - s));
  }
  nl = line + length;
  return count;
#else
  (void)line, (void)end, (void)out, (void)most, (void)nl;
  return -1;
#endif
}

// %d: white space, then the integer.
template <bool kInLine>
inline IntScan scanInt(const char*& p, int32_t& value) {
  p = skipBlanks<kInLine>(p);
  return parseIntAt(p, value);
}
template <bool kInLine>
inline IntScan scanIntWide(const char*& p, const char* end, int32_t& value) {
  p = skipBlanks<kInLine>(p);
  return parseIntAtWide(p, end, value);
}

template <class T>
struct RealTraits;
template <>
struct RealTraits<double> {
  static double convert(const char* s) {
    char* end;
    double v = std::strtod(s, &end);
    return end == s ? std::numeric_limits<double>::quiet_NaN() : v;
  }
  static bool converts(const char* s) {
    char* end;
    (void)std::strtod(s, &end);
    return end != s;
  }
};
template <>
struct RealTraits<float> {
  static float convert(const char* s) {
    char* end;
    float v = std::strtof(s, &end);
    return end == s ? std::numeric_limits<float>::quiet_NaN() : v;
  }
  static bool converts(const char* s) {
    char* end;
    (void)std::strtof(s, &end);
    return end != s;
  }
};

// Converts the token [s, e) with the C library (correctly rounded, as
// scanf). Returns false when the library reads no character of it.
template <class T>
bool convertSlow(const char* s, const char* e, T& value) {
  char small[128];
  std::string big;
  const size_t len = size_t(e - s);
  const char* text;
  if (len < sizeof small) {
    std::memcpy(small, s, len);
    small[len] = '\0';
    text = small;
  } else {
    big.assign(s, len);
    text = big.c_str();
  }
  if (!RealTraits<T>::converts(text)) return false;
  value = RealTraits<T>::convert(text);
  return true;
}

// "inf", "infinity" or "nan" in any case, after the sign; glibc's scanf
// takes no "(chars)" after nan. Fails on a partial word.
template <class T>
bool scanInfNan(const char*& p, const char* s, const char* q, T& value) {
  if (lower(*q) == 'n') {
    if (lower(q[1]) != 'a' || lower(q[2]) != 'n') return false;
    q += 3;
  } else {
    if (lower(q[1]) != 'n' || lower(q[2]) != 'f') return false;
    q += 3;
    if (lower(*q) == 'i') {
      if (lower(q[1]) != 'n' || lower(q[2]) != 'i' || lower(q[3]) != 't' || lower(q[4]) != 'y')
        return false;
      q += 5;
    }
  }
  p = q;
  return convertSlow(s, q, value);
}

// Hexadecimal float after "0x": hex digits, one '.', 'p' exponent with sign
// and decimal digits, as far as scanf's character rules take it.
template <class T>
bool scanHex(const char*& p, const char* s, const char* q, bool gotSign, T& value) {
  q += 2;
  bool gotDigit = false, gotDot = false, gotExp = false, justExp = false;
  for (;; ++q) {
    const char c = *q;
    bool exp = false;
    if (isDigit(c) || (!gotExp && std::isxdigit(static_cast<unsigned char>(c)))) {
      gotDigit = true;
    } else if (justExp && (c == '+' || c == '-')) {
    } else if (gotDigit && !gotExp && lower(c) == 'p') {
      gotExp = gotDot = exp = true;
    } else if (!gotDot && c == '.') {
      gotDot = true;
    } else {
      break;
    }
    justExp = exp;
  }
  p = q;
  if (q - s == 2 + (gotSign ? 1 : 0)) return false;
  return convertSlow(s, q, value);
}

// The extent of a decimal number token at q (after its sign), by scanf's
// rules: q goes past the token, numberEnd past the part that is the number
// (an 'e' without digits, and its sign, belong to the token but not to the
// number). False when the mantissa holds no digit (q is then past what was
// consumed).
inline bool scanDecimalExtent(const char*& q, const char*& numberEnd) {
  const char* const m0 = q;
  while (isDigit(*q)) ++q;
  bool digits = q != m0;
  if (*q == '.') {
    const char* const f0 = ++q;
    while (isDigit(*q)) ++q;
    digits = digits || q != f0;
  }
  if (!digits) return false;
  numberEnd = q;
  if (lower(*q) == 'e') {
    ++q;
    if (*q == '-' || *q == '+') ++q;
    if (isDigit(*q)) {
      while (isDigit(*q)) ++q;
      numberEnd = q;
    }
  }
  return true;
}

// A decimal token at q (after its sign) of at most 19 digits, its extent
// taken as scanDecimalExtent does and its digits gathered in the same pass:
// the first scan is the only one for nearly every coordinate. Up to 2^53
// times a power of ten within 10^22 the value is one exact multiplication
// or division (both operands exact, one rounding); other values go through
// fast_float's exact decimal-to-binary step, whose result is correctly
// rounded whenever it reports success. False (q unmoved) for what this does
// not cover (no digit, more than 19 digits, the rare inputs fast_float's
// step cannot settle): the general path takes it.
// A run of digits at q appended to m (which wraps past 19 digits: callers
// count the digits). With `end`, 8 bytes at a time while that many are left
// before it.
inline const char* gatherDigits(const char* q, const char* end, uint64_t& m) {
  static const uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (end) {
    while (end - q >= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      const int n = leadingDigits(w);
      if (n) m = m * kPow10[n] + digitsValue(w, n);
      q += n;
      if (n < 8) return q;
    }
  }
  while (isDigit(*q)) m = m * 10 + uint64_t(*q++ - '0');
  return q;
}

inline bool scanShortDecimal(const char*& q0, double& value, const char* end = nullptr) {
  static const double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = q0;
  const char* const i0 = q;
  uint64_t m = 0;
  q = gatherDigits(q, end, m);
  int64_t digits = q - i0, frac = 0;
  if (*q == '.') {
    const char* const f0 = ++q;
    // Past 19 digits m wraps, but the digit count sends the token elsewhere.
    q = gatherDigits(q, end, m);
    frac = q - f0;
    digits += frac;
  }
  if (digits == 0 || digits > 19) return false;  // 19 digits cannot overflow m
  int64_t e10 = -frac;
  if (lower(*q) == 'e') {
    ++q;
    bool negExp = false;
    if (*q == '-' || *q == '+') negExp = *q++ == '-';
    int64_t x = 0;
    // Past 10^5 every exponent gives zero or infinity alike.
    while (isDigit(*q)) {
      if (x < 100000) x = x * 10 + (*q - '0');
      ++q;
    }
    e10 += negExp ? -x : x;  // "1e" and "1e+" read as 1 (x = 0), as scanf does
  }
  double v;
  if (m == 0) {
    v = 0;
  } else if (m <= (uint64_t(1) << 53) && e10 >= -22 && e10 <= 22) {
    v = e10 < 0 ? double(m) / kExact[-e10] : double(m) * kExact[e10];
  } else {
    const fast_float::adjusted_mantissa am =
        fast_float::compute_float<fast_float::binary_format<double>>(e10, m);
    if (am.power2 < 0) return false;
    fast_float::to_float(false, am, v);
  }
  q0 = q;
  value = v;
  return true;
}

// %lf (T = double) or %f (T = float): white space, then a number token.
// On success p is past the token and value is exactly what scanf stores
// (possibly infinite or NaN: callers decide).
// `end`, when given, lets the scan read 8 bytes at a time where that many
// are left before it.
template <class T, bool kInLine>
bool scanReal(const char*& p, T& value, const char* end = nullptr) {
  p = skipBlanks<kInLine>(p);
  const char* const s = p;
  const char* q = p;
  bool neg = false;
  if (*q == '-' || *q == '+') neg = *q++ == '-';
  const char c0 = lower(*q);
  if (c0 == 'i' || c0 == 'n') return scanInfNan(p, s, q, value);
  if (*q == '0' && lower(q[1]) == 'x') return scanHex(p, s, q, q != s, value);

  if constexpr (std::is_same<T, double>::value) {
    double v;
    if (__builtin_expect(scanShortDecimal(q, v, end), 1)) {
      p = q;
      value = neg ? -v : v;
      return true;
    }
  }
  // Decimal: the token's extent follows scanf's rules; its value comes from
  // fast_float, which rounds correctly like strtod.
  const char* const m0 = q;
  const char* numberEnd = q;
  const bool digits = scanDecimalExtent(q, numberEnd);
  p = q;
  if (!digits) return false;
  T v;
  const fast_float::from_chars_result r = fast_float::from_chars(m0, numberEnd, v);
  if (__builtin_expect(r.ec != std::errc() || r.ptr != numberEnd, 0)) return convertSlow(s, q, value);
  value = neg ? -v : v;
  return true;
}

// Consumes what scanReal<double, kInLine> would and tells whether it would
// succeed, without converting decimal tokens: for numbers that are read
// only to be checked (an STL facet normal).
template <bool kInLine>
bool skipReal(const char*& p) {
  const char* q = skipBlanks<kInLine>(p);
  const char* const s = q;
  if (*q == '-' || *q == '+') ++q;
  if (isDigit(*q) || *q == '.') {
    if (*q == '0' && lower(q[1]) == 'x') {
      double unused;
      p = s;
      return scanReal<double, kInLine>(p, unused);
    }
    const char* numberEnd = q;
    const bool digits = scanDecimalExtent(q, numberEnd);
    p = q;
    return digits;
  }
  double unused;
  p = s;
  return scanReal<double, kInLine>(p, unused);
}

}  // namespace solx
