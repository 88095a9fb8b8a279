// Reproducible random rotation and per-mesh translations applied before the
// computation to take degenerate input out of special position, and their
// revert on the result (double and triple vertices are recomputed from the
// unperturbed planes).
#pragma once

#include <cstdint>
#include <vector>

#include "core/CSG.h"
#include "core/RandomGenerator.h"
#include "core/Vector.h"

namespace solx {

struct RandomPerturbation {
  bool rotation = false;
  double translation = 0;
  double merge_eps = 1e-8;
  int32_t seed = 0;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double Rinv[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<Vec3> translations;

  bool active() const { return translation != 0 || rotation; }  // NaN counts as non-zero
  void apply(CSG& csg, bool planesExist);
  void revert(CSG& csg, int flags);
  void revertTrTriple(Vertex& v, CSG& csg);
  void revertTrAndRrDouble(Vertex& v, CSG& csg, bool rotateBack);
};

}  // namespace solx
