// Boolean operations on inside/outside bit vectors, in Kleene's strong
// three-valued logic: 1 inside the result, 0 outside, -1 not decided yet.
//
// Key to the result codes (signed 32-bit, 4-bit digits, flag 1 = outside):
//   in2(a):       digit p = (a outside)                     printed %02x
//   in4(a, b):    digit p = 2(a out) + (b out)              printed %04x
//   in8(a, b, c): digit p = 4(a out) + 2(b out) + (c out)   printed %08x
// The all-inside value is the lowest digit. A -1 evaluation makes the whole
// code negative (it is OR-ed in after shifting), meaning "cannot tell yet".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/MeshPos.h"

namespace solx {

class CSGOperation {
 public:
  virtual int evaluate(const MeshPos& mp) const = 0;
  virtual ~CSGOperation() = default;

  // Every assignment evaluated in turn; an operation may give the same
  // codes faster.
  virtual int in2(const MeshPos& mp, int a) const;
  virtual int in4(const MeshPos& mp, int a, int b) const;
  virtual int in8(const MeshPos& mp, int a, int b, int c) const;
  // 1 keep (the vertex is on the result's boundary), 0 skip, -1 cannot tell.
  // b, c < 0 when unused. The code is stored in `code`.
  int keep(const MeshPos& mp, int a, int b, int c, int& code) const;
};

// The keep tests on a code, shared with the facet builder.
int keepFromIn2(int code);
int keepFromIn4(int code);
int keepFromIn8(int code);

struct CSGIntersection : CSGOperation {
  int nmesh;
  explicit CSGIntersection(int nmesh_) : nmesh(nmesh_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGUnion : CSGOperation {
  int nmesh;
  explicit CSGUnion(int nmesh_) : nmesh(nmesh_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGXOR : CSGOperation {
  int nmesh;
  explicit CSGXOR(int nmesh_) : nmesh(nmesh_) {}
  int evaluate(const MeshPos& mp) const override;
  // A vertex of many meshes asks for its codes once per mesh it settles:
  // the parity of the others gives them without eight evaluations.
  int in2(const MeshPos& mp, int a) const override;
  int in4(const MeshPos& mp, int a, int b) const override;
  int in8(const MeshPos& mp, int a, int b, int c) const override;
};

struct CSGMinMesh : CSGOperation {  // inside at least k meshes
  int nmesh, k;
  CSGMinMesh(int nmesh_, int k_) : nmesh(nmesh_), k(k_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGMinMaxMesh : CSGOperation {  // inside between nmin and nmax meshes
  int nmesh, nmin, nmax;
  CSGMinMaxMesh(int nmesh_, int nmin_, int nmax_) : nmesh(nmesh_), nmin(nmin_), nmax(nmax_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGDiff : CSGOperation {  // union of 0..k-1 minus union of k..nmesh-1
  int nmesh, k;
  CSGDiff(int nmesh_, int k_) : nmesh(nmesh_), k(k_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGInter2Union : CSGOperation {  // (union 0..k-1) AND (union k..nmesh-1)
  int nmesh, k;
  CSGInter2Union(int nmesh_, int k_) : nmesh(nmesh_), k(k_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGTable : CSGOperation {  // bit I of a 32-bit table, up to 5 meshes
  int nmesh;
  int32_t table;
  CSGTable(int nmesh_, int32_t table_) : nmesh(nmesh_), table(table_) {}
  int evaluate(const MeshPos& mp) const override;
};

struct CSGLargeTable : CSGOperation {  // one bit per inside pattern, from a file
  int nmesh;
  std::vector<uint8_t> table;
  // Throws Failure when the file cannot be read or is too short.
  CSGLargeTable(int nmesh_, const char* path);
  int evaluate(const MeshPos& mp) const override;
};

struct CSGProgram : CSGOperation {  // postfix program over mesh states
  std::string program;
  // Validates the text once; throws Failure naming the program when malformed.
  explicit CSGProgram(const char* text);
  int evaluate(const MeshPos& mp) const override;
};

struct ThreeMeshOp : CSGOperation {
  int evaluate(const MeshPos& mp) const override;
  virtual bool apply(bool a, bool b, bool c) const = 0;
};

struct CSGAuBmC : ThreeMeshOp {
  bool apply(bool a, bool b, bool c) const override;
};
struct CSGBuCmA : ThreeMeshOp {
  bool apply(bool a, bool b, bool c) const override;
};
struct CSGAmBiC : ThreeMeshOp {
  bool apply(bool a, bool b, bool c) const override;
};

struct CSGDither : CSGOperation {
  int evaluate(const MeshPos& mp) const override;
};

}  // namespace solx
