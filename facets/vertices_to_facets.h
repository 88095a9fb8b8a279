// Half-edge pairs at the kept vertices and the loops they form in each facet.
//
// Key to the notation:
//   - F: the input facet being built; V: a kept vertex on it.
//   - A half-edge lies on the line where F meets facet `fno`; `sense` true
//     ("+") travels along the line's reference direction (edgeDirection),
//     false ("-") against it; `t` is the position along that line.
//   - A pair is one corner: the boundary reaches V along `in`, leaves along
//     `out`. Table 0 ("same") holds corners of parts of F that keep F's
//     orientation, table 1 ("diff") those with the opposite orientation.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/CSG.h"
#include "core/bitvectors.h"

namespace solx {

struct HalfEdge {
  int32_t fno;
  bool sense;
  double t;
};

struct HEPair {
  int32_t vertexNo;
  bool used;
  HalfEdge in;
  HalfEdge out;
};

struct HETable {
  std::vector<HEPair> pairs;
  int32_t cursor = 0;
  bool sorted = false;
  int32_t verbosity = 0;
  int32_t n_sense_neg = 0;
  Trace trace;
  std::vector<int32_t> perm;  // scratch of the sorted offsets
  // Scratch of one line's offsets: its half-edges, their vertices, and
  // (vertex, offset) records.
  std::vector<HalfEdge*> lineHalfEdges;
  std::vector<int32_t> lineVertices;
  std::vector<std::pair<int32_t, double>> linePoints;
};

// The store's facet scratch: the two tables of the facet being built.
struct FacetScratchTables {
  HETable tables[2];
};

void addHEPairs(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno, const CSGOperation& op,
                HETable* tables);
void addHEPairsFromCode(int code, int mask, int value, int vno, int f0, bool s0, int f1, bool s1,
                        HETable* tables);
void addHEPairsPrimary(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno,
                       const CSGOperation& op, HETable* tables);
void addHEPairsDouble(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno,
                      const CSGOperation& op, HETable* tables);
void addHEPairsDouble1(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno, int G1, int G2,
                       const CSGOperation& op, HETable* tables);
void addHEPairsDouble2(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno, int G, int H,
                       const CSGOperation& op, HETable* tables);
void addHEPairsTriple(CSG& csg, const Facet& F, int fno, const Vertex& V, int vno,
                      const CSGOperation& op, HETable* tables);
void addHEPairsFromQuadrant(int code, int q, int qa, int qb, int vno, int d, bool sd, int e, bool se,
                            HETable* tables);

void sortHETable(HETable& table);
void computeOffsets(CSG& csg, HETable& table, int fno);
int findNextHEPair(const HETable& table, int g);

}  // namespace solx
