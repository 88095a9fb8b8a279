// Boolean operations on inside/outside bit vectors.
//
// Notation: K = known word, I = inside word of the meshpos, all = mask of
// the run's meshes. Values: 1 inside the result, 0 outside, -1 undecided.
// Every evaluate() is a handful of word operations and allocates nothing.
#include "core/bitvectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/Failure.h"

namespace solx {

namespace {

// Mask of meshes 0..k-1 among the run's meshes: k is clamped so that no shift
// overflows, and a k beyond nmesh takes every mesh (a mask bit that is never
// known would leave the value undecided everywhere).
uint64_t lowMask(int k, int nmesh) { return k <= 0 ? 0 : allMeshesMask(k < nmesh ? k : nmesh); }

int popcount(uint64_t w) { return __builtin_popcountll(w); }

// Kleene's strong three-valued connectives on 1 / 0 / -1.
int and3(int l, int h) {
  if (l == 0 || h == 0) return 0;
  return (l == 1 && h == 1) ? 1 : -1;
}
int or3(int l, int h) {
  if (l == 1 || h == 1) return 1;
  return (l == 0 && h == 0) ? 0 : -1;
}
int not3(int v) { return v < 0 ? -1 : 1 - v; }

// Appends one 4-bit digit to a code; a -1 value sets every higher bit, so
// the code turns negative and stays so. Done on unsigned words to keep the
// shift of a negative code well defined.
int32_t appendDigit(int32_t code, int value) {
  return int32_t((uint32_t(code) << 4) | uint32_t(int32_t(value)));
}

}  // namespace

// ---------------------------------------------------------------- codes

int CSGOperation::in2(const MeshPos& mp, int a) const {
  MeshPos m = mp;
  m.set(a, 0);
  int32_t code = evaluate(m);
  m.set(a, 1);
  return appendDigit(code, evaluate(m));
}

int CSGOperation::in4(const MeshPos& mp, int a, int b) const {
  MeshPos m = mp;
  int32_t code = 0;
  for (int i = 0; i < 4; i++) {  // (a out, b out) first, (a in, b in) last
    m.set(a, i >> 1);
    m.set(b, i & 1);
    int v = evaluate(m);
    code = i == 0 ? v : appendDigit(code, v);
  }
  return code;
}

int CSGOperation::in8(const MeshPos& mp, int a, int b, int c) const {
  MeshPos m = mp;
  int32_t code = 0;
  for (int i = 0; i < 8; i++) {  // (a, b, c) = 000 ... 111, 1 = inside
    m.set(a, (i >> 2) & 1);
    m.set(b, (i >> 1) & 1);
    m.set(c, i & 1);
    int v = evaluate(m);
    code = i == 0 ? v : appendDigit(code, v);
  }
  return code;
}

int keepFromIn2(int code) {
  if (code < 0) return -1;
  return ((code >> 4) ^ code) & 1;
}

int keepFromIn4(int code) {
  if (code < 0) return -1;
  bool bChanges = ((code ^ (code >> 4)) & 0x101) != 0;
  bool aChanges = ((code ^ (code >> 8)) & 0x11) != 0;
  return bChanges && aChanges;
}

int keepFromIn8(int code) {
  if (code < 0) return -1;
  bool cChanges = ((code ^ (code >> 4)) & 0x1010101) != 0;
  bool bChanges = ((code ^ (code >> 8)) & 0x110011) != 0;
  bool aChanges = ((code ^ (code >> 16)) & 0x1111) != 0;
  return cChanges && bChanges && aChanges;
}

int CSGOperation::keep(const MeshPos& mp, int a, int b, int c, int& code) const {
  if (b < 0) {
    code = in2(mp, a);
    return keepFromIn2(code);
  }
  if (c < 0) {
    code = in4(mp, a, b);
    return keepFromIn4(code);
  }
  code = in8(mp, a, b, c);
  return keepFromIn8(code);
}

// ---------------------------------------------------------------- counting operations

int CSGIntersection::evaluate(const MeshPos& mp) const {
  uint64_t all = allMeshesMask(nmesh);
  if (mp.inside == all) return 1;
  // -1 while no known mesh is outside.
  return (mp.inside | (mp.known ^ all)) == all ? -1 : 0;
}

int CSGUnion::evaluate(const MeshPos& mp) const {
  if (mp.inside != 0) return 1;
  return mp.known == allMeshesMask(nmesh) ? 0 : -1;
}

int CSGXOR::evaluate(const MeshPos& mp) const {
  if (mp.known != allMeshesMask(nmesh)) return -1;
  return popcount(mp.inside) & 1;
}

namespace {

// The codes of XOR once the meshes other than `own` are all known: the
// parity of the others flips every digit. Digits run from every mesh of
// `own` outside (highest) to all inside (lowest), so with the others even
// the digit of an assignment is the parity of its inside count. -1 (every
// digit undecided, as the evaluations give) while another mesh is unknown.
int xorCode(const MeshPos& mp, uint64_t own, int nmesh, int32_t even, int32_t odd) {
  if ((mp.known | own) != allMeshesMask(nmesh)) return -1;
  return popcount(mp.inside & ~own) & 1 ? odd : even;
}

uint64_t bitOf(int m) { return uint64_t(1) << m; }

}  // namespace

int CSGXOR::in2(const MeshPos& mp, int a) const { return xorCode(mp, bitOf(a), nmesh, 0x01, 0x10); }

int CSGXOR::in4(const MeshPos& mp, int a, int b) const {
  return xorCode(mp, bitOf(a) | bitOf(b), nmesh, 0x0110, 0x1001);
}

int CSGXOR::in8(const MeshPos& mp, int a, int b, int c) const {
  return xorCode(mp, bitOf(a) | bitOf(b) | bitOf(c), nmesh, 0x01101001, 0x10010110);
}

int CSGMinMesh::evaluate(const MeshPos& mp) const {
  int sure = popcount(mp.known & mp.inside);
  if (sure >= k) return 1;
  int possible = popcount(mp.inside | (~mp.known & allMeshesMask(nmesh)));
  return possible < k ? 0 : -1;
}

int CSGMinMaxMesh::evaluate(const MeshPos& mp) const {
  int sure = popcount(mp.known & mp.inside);
  if (sure > nmax) return 0;
  int possible = popcount((~mp.known & allMeshesMask(nmesh)) | mp.inside);
  if (possible < nmin) return 0;
  return (nmin <= sure && possible <= nmax) ? 1 : -1;
}

int CSGDiff::evaluate(const MeshPos& mp) const {
  uint64_t A = lowMask(k, nmesh), B = allMeshesMask(nmesh) & ~A;
  uint64_t K = mp.known, S = mp.inside & mp.known;
  if ((K & A) == A && (S & A) == 0) return 0;  // outside every added mesh
  if ((S & B) != 0) return 0;                  // inside a subtracted mesh
  if ((K & B) == B && (S & A) != 0) return 1;
  return -1;
}

int CSGInter2Union::evaluate(const MeshPos& mp) const {
  uint64_t A = lowMask(k, nmesh), B = allMeshesMask(nmesh) ^ A;
  uint64_t K = mp.known, I = mp.inside;
  if ((I & A) != 0 && (I & B) != 0) return 1;
  if (((K & A) == A && (I & A) == 0) || ((K & B) == B && (I & B) == 0)) return 0;
  return -1;
}

// ---------------------------------------------------------------- tables

int CSGTable::evaluate(const MeshPos& mp) const {
  if (mp.known != allMeshesMask(nmesh)) return -1;
  // The driver refuses more than 5 meshes; a wider pattern reads 0.
  return mp.inside < 32 ? int((uint32_t(table) >> mp.inside) & 1) : 0;
}

CSGLargeTable::CSGLargeTable(int nmesh_, const char* path) : nmesh(nmesh_) {
  if (nmesh < 0 || nmesh > 31)
    throw Failure(format("cannot use a truth table file with %d meshes (at most 31)", nmesh));
  // Whole bytes covering all 2^nmesh patterns (one byte below 3 meshes).
  size_t nbytes = ((size_t(1) << nmesh) + 7) / 8;
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
  if (!f) throw Failure(format("cannot open truth table file %s", path));
  // The size first: a short file must not cost the table (256 MiB at 31
  // meshes). Pipes give no size; their bytes are taken as they come.
  struct stat st;
  size_t got = 0;
  if (fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode)) {
    if (size_t(st.st_size) < nbytes) {
      got = size_t(st.st_size);
    } else {
      table.resize(nbytes);
      got = fread(table.data(), 1, nbytes, f.get());
    }
  } else {
    while (got < nbytes) {
      if (got == table.size()) table.resize(std::min(nbytes, std::max<size_t>(2 * got, 4096)));
      const size_t n = fread(table.data() + got, 1, table.size() - got, f.get());
      if (n == 0) break;
      got += n;
    }
  }
  if (got != nbytes)
    throw Failure(format("truth table file %s is too short: %zu bytes needed for %d meshes, %zu read",
                         path, nbytes, nmesh, got));
}

int CSGLargeTable::evaluate(const MeshPos& mp) const {
  if (mp.known != allMeshesMask(nmesh)) return -1;
  uint32_t p = uint32_t(mp.inside);
  return (table[p >> 3] >> (p & 7)) & 1;
}

// ---------------------------------------------------------------- program

namespace {
constexpr int kProgramStack = 64;
bool isMeshChar(char ch) { return ch >= '0' && ch <= 'o'; }
bool isBinaryOp(char ch) { return ch == '&' || ch == '|' || ch == '*' || ch == '-'; }
}  // namespace

CSGProgram::CSGProgram(const char* text) : program(text ? text : "") {
  auto reject = [&](const std::string& why) {
    throw Failure(format("malformed CSG program \"%s\": %s", program.c_str(), why.c_str()));
  };
  if (program.empty()) reject("empty program");
  int sp = 0;
  for (size_t i = 0; i < program.size(); i++) {
    char ch = program[i];
    if (isMeshChar(ch)) {
      if (sp == kProgramStack) reject(format("more than %d stack entries at position %zu", kProgramStack, i));
      sp++;
    } else if (isBinaryOp(ch)) {
      if (sp < 2) reject(format("operator '%c' at position %zu needs two operands", ch, i));
      sp--;
    } else if (ch == '+') {
      sp = 1;
    } else {
      reject(format("unknown op '%c' at position %zu", ch, i));
    }
  }
  if (sp != 1) reject(format("%d entries left on the stack instead of 1", sp));
}

// The text was validated by the constructor: no stack check here.
int CSGProgram::evaluate(const MeshPos& mp) const {
  int8_t stack[kProgramStack];
  int sp = 0;
  for (char ch : program) {
    if (ch >= '0' && ch <= 'o') {
      stack[sp++] = int8_t(mp.state(ch - '0'));
      continue;
    }
    if (ch == '+') {
      int v = 0;
      for (int i = 0; i < sp; i++) v = or3(v, stack[i]);
      stack[0] = int8_t(v);
      sp = 1;
      continue;
    }
    int h = stack[--sp], l = stack[sp - 1], v;
    switch (ch) {
      case '&': v = and3(l, h); break;
      case '|': v = or3(l, h); break;
      case '*': v = (l < 0 || h < 0) ? -1 : (l ^ h); break;
      default: v = and3(l, not3(h)); break;  // '-'
    }
    stack[sp - 1] = int8_t(v);
  }
  return stack[0];
}

// ---------------------------------------------------------------- fixed functions

int ThreeMeshOp::evaluate(const MeshPos& mp) const {
  if (mp.known != 7) return -1;
  return apply(mp.inside & 1, (mp.inside >> 1) & 1, (mp.inside >> 2) & 1);
}

bool CSGAuBmC::apply(bool a, bool b, bool c) const { return (a || b) && !c; }
bool CSGBuCmA::apply(bool a, bool b, bool c) const { return (b || c) && !a; }
bool CSGAmBiC::apply(bool a, bool b, bool c) const { return a && !b && c; }

int CSGDither::evaluate(const MeshPos& mp) const {
  int x = or3(mp.state(2), and3(mp.state(3), and3(mp.state(4), mp.state(5))));
  return or3(and3(mp.state(0), x), and3(mp.state(1), not3(x)));
}

}  // namespace solx
