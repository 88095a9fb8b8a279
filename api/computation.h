// The stages from loaded input to the result in the store, in pipeline
// order: the one sequence behind the library's entry points and the command
// line, so that a stage added here serves both.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CSG.h"
#include "perturbation/random_perturbation.h"

namespace solx {

// Stages of the verbosity string: each stage reads its own digit.
enum class Stage {
  Load = 0,
  Topology = 1,
  Dump = 2,
  Tree = 3,
  Vertices = 4,
  Facets = 6,
  Output = 7
};
constexpr int kStageCount = 8;

struct ComputeOptions {
  // The operation option ("-inter", "-diff", ...), its integer arguments and
  // its text (the -csgprog program or the -csglargetable file).
  const char* operation = "-inter";
  int k = 0;
  int k2 = 0;
  const char* operationText = "";

  // Cones come with their planes and topology, and are triangles already.
  bool cones = false;
  // An intersection of cones is computed in the cameras' images rather than
  // with the kd-tree, when the cones allow it (see intersectCones).
  bool coneImages = false;
  // Applied when active, reverted by revertFlags (1 rotation, 2 translation,
  // 4 merge vertices); its translation follows the input's scaling.
  RandomPerturbation perturbation;
  int revertFlags = 0;
  // Names the translation amplitude in the message that refuses one far
  // beyond the scene.
  const char* translationName = "-random.translation";

  bool expand4inter = false;
  bool crop = false;
  double cropBox[6] = {0, 0, 0, 0, 0, 0};  // min x, y, z, max x, y, z, at input scale

  // Diagnostic files written between the stages, null for none.
  const char* combinedFile = nullptr;  // the meshes after the topology
  const char* verticesFile = nullptr;  // the result's vertices
  // The caller reads the kd-tree after the run (tree logs); otherwise its
  // cells, pieces and facet boxes go as soon as the vertices are found, so
  // that the facet and output stages do not add to the largest footprint.
  bool keepTree = false;

  // Verbosity of each stage (the store's verbosity while it runs).
  int verbosity[kStageCount] = {0, 0, 0, 0, 0, 0, 0, 0};

  // When given and non-convex facets were split: the input facet of each
  // facet of the store.
  std::vector<int32_t>* facetOrigin = nullptr;
};

// Runs every stage after loading on the store: non-convex facets to
// triangles, scaling of input far from unit size, perturbation, topology,
// kd-tree, vertices, facets, revert and the scaling back. The store then
// holds the result at input scale, with the Output stage's verbosity.
// Stage messages go to the store's trace. Returns the number of errors
// registered before the kd-tree (they describe the input). Throws Failure.
int computeStages(CSG& csg, ComputeOptions& options);

}  // namespace solx
