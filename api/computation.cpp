#include "api/computation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "cones/cone_hull.h"
#include "core/Failure.h"
#include "core/bitvectors.h"
#include "core/clock.h"
#include "core/coordinate_scale.h"
#include "core/copies_operation.h"
#include "core/operation_factory.h"
#include "kdtree/kdtree.h"
#include "load/convex_facets.h"
#include "load/load.h"
#include "load/mesh_copies.h"
#include "output/output.h"

namespace solx {

namespace {

int totalCount(const ErrorRegistry& errors) {
  int n = 0;
  for (const ErrorRegistry::Entry& e : errors.entries()) n += e.count;
  return n;
}

class Sequence {
 public:
  Sequence(CSG& csg, ComputeOptions& options) : csg_(csg), o_(options), trace_(csg.trace) {}

  int run() {
    installDiagnosticHooks(csg_);
    setStage(Stage::Load);
    findCopies();
    splitNonConvex();
    checkTranslationScale();
    scaleInput();
    perturb();
    setStage(Stage::Topology);
    topology();
    writeCombined();
    setStage(Stage::Dump);
    dumpStore();
    op_ = withCopies(makeOperation(o_.operation, o_.k, o_.k2, o_.operationText, csg_.nmesh),
                     csg_.meshCopyOf);
    const int inputErrors = totalCount(csg_.errors);
    setStage(Stage::Tree);
    if (!intersectInImages()) {
      buildTree();
      setStage(Stage::Vertices);
      findVertices();
      releaseTree();
      setStage(Stage::Facets);
      buildFacets();
    }
    setStage(Stage::Output);
    revert();
    scaleVertices(csg_, scaleExponent_);
    return inputErrors;
  }

 private:
  void setStage(Stage stage) { csg_.verbosity = o_.verbosity[int(stage)]; }
  int v() const { return csg_.verbosity; }
  bool perturbed() const { return o_.perturbation.active(); }

  // Identical meshes are computed once: their coplanar polygons would crowd
  // every leaf along the surface and defeat the exact run. A perturbed run
  // moves each copy by its own translation: its meshes are no longer
  // copies, and its result (which copy gives which facet) stays its own.
  void findCopies() {
    if (perturbed()) return;
    int n = findMeshCopies(csg_);
    if (n > 0 && v() > 0) trace_.print("  %d meshes are exact copies of earlier ones: computed once\n", n);
  }

  // The kd-tree cuts facets as convex polygons: CAD caps that are not
  // convex (L, U or star shapes) become triangles first.
  void splitNonConvex() {
    if (o_.cones) return;  // cones are made of triangles
    int n = splitNonConvexFacets(csg_, o_.facetOrigin);
    if (n > 0 && v() > 0) trace_.print("  %d non-convex facets split into triangles\n", n);
  }

  // A translation amplitude far beyond the size of the scene moves the
  // meshes so far that rounding erases their shape (at 1e308 the
  // coordinates overflow). Allowed: up to 2^20 times the largest extent.
  void checkTranslationScale() const {
    const double r = std::fabs(o_.perturbation.translation);
    if (r == 0 || csg_.vertices.empty()) return;
    Box box;
    for (const Vertex& vx : csg_.vertices) box.extend(vx.coords);
    const double extent = std::max({box.extent(0), box.extent(1), box.extent(2)});
    const double far = std::max({std::fabs(box.min.x), std::fabs(box.min.y), std::fabs(box.min.z),
                                 std::fabs(box.max.x), std::fabs(box.max.y), std::fabs(box.max.z)});
    const double limit = std::ldexp(extent, 20);
    if ((r <= limit || extent == 0) && std::isfinite(far + r)) return;
    throw Failure(format("%s %g is too large for meshes %g across (at most %g)", o_.translationName,
                         o_.perturbation.translation, extent, limit));
  }

  // Input far from unit size is computed at unit size and scaled back before
  // the output; lengths given with the input follow it.
  void scaleInput() {
    if (o_.cones) return;
    int e = chooseScaleExponent(csg_);
    if (e == 0) return;
    scaleExponent_ = e;
    if (v() > 0) trace_.print("  coordinates scaled by 2^%d for the computation\n", -e);
    scaleVertices(csg_, -e);
    RandomPerturbation& p = o_.perturbation;
    p.translation = std::ldexp(p.translation, -e);
    for (double& c : o_.cropBox) c = std::ldexp(c, -e);
  }

  // Files written during the computation show input coordinates.
  template <class Write>
  void atInputScale(Write write) {
    scaleVertices(csg_, scaleExponent_);
    write();
    scaleVertices(csg_, -scaleExponent_);
  }

  void perturb() {
    if (!perturbed()) return;
    if (v() > 0) trace_.print("Applying random perturbation\n");
    double t = getMilliseconds();
    // The cone builder has already computed the planes; mesh files get
    // theirs from the topology stage, after the move.
    o_.perturbation.apply(csg_, o_.cones);
    if (v() > 0) trace_.print("  Preprocessing time: %.3f ms\n", getMilliseconds() - t);
  }

  void topology() {
    if (o_.cones) return;  // the cone builder made the topology itself
    if (v() > 0) trace_.print("Register edge-facet links\n");
    double t = getMilliseconds();
    csg_.afterLoad();
    if (v() > 0) trace_.print("  topology time %.3f ms\n", getMilliseconds() - t);
  }

  void writeCombined() {
    if (!o_.combinedFile) return;
    if (v() > 0) trace_.print("storing combined meshes to %s\n", o_.combinedFile);
    atInputScale([&] { writeCombinedOFF(csg_, o_.combinedFile); });
  }

  void dumpStore() {
    if (v() <= 1) return;
    trace_.print("intial edges:\n");
    csg_.dump();
  }

  void buildTree() {
    csg_.buildRoot();
    if (o_.expand4inter) {
      if (v() > 0) trace_.print("Expanding kdtree for intersection\n");
      double t = getMilliseconds();
      expandForIntersection(csg_);
      if (v() > 0) {
        trace_.print("  time %.3f ms\n", getMilliseconds() - t);
        printTreeStats(csg_);
      }
    }
    if (o_.crop) {
      if (v() > 0) trace_.print("Cropping root node to provided bbox\n");
      double t = getMilliseconds();
      cropRoot(csg_, cropBox());
      if (v() > 0) trace_.print("  time %.3f ms\n", getMilliseconds() - t);
    }
  }

  Box cropBox() const {
    const double* b = o_.cropBox;
    Box box;
    box.min = Vec3(b[0], b[1], b[2]);
    box.max = Vec3(b[3], b[4], b[5]);
    return box;
  }

  // The intersection of cones without the tree, when asked for and the
  // cones allow it; false leaves the store as it was for the tree.
  bool intersectInImages() {
    if (!o_.coneImages || !o_.cones || std::strcmp(o_.operation, "-inter") != 0) return false;
    for (int32_t m = 0; m < csg_.nmesh; m++)
      if (csg_.isCopyOfEarlierMesh(m)) return false;
    if (v() > 0) trace_.print("Intersecting the cones in the cameras' images\n");
    double t = getMilliseconds();
    const bool done = intersectCones(csg_);
    if (v() > 0) {
      if (done)
        trace_.print("  intersection in %.3f ms\n", getMilliseconds() - t);
      else
        trace_.print("  the cones need the general method\n");
    }
    return done;
  }

  void findVertices() {
    if (v() > 0) trace_.print("KDTree to vertices\n");
    double t = getMilliseconds();
    csg_.exploreTree(*op_);
    if (v() > 0) trace_.print("  exploration in %.3f ms\n", getMilliseconds() - t);
    if (v() > 1) {
      csg_.printStats();
      printTreeStats(csg_);
    }
    if (o_.verticesFile) {
      trace_.print("Storing vertices %s\n", o_.verticesFile);
      atInputScale([&] { writeVertices(csg_, o_.verticesFile); });
    }
  }

  // Above verbosity 6 the release prints its node count: it then stays
  // where it was, when the store goes.
  void releaseTree() {
    if (o_.keepTree || v() > 6 || o_.verbosity[int(Stage::Output)] > 6) return;
    csg_.destroyTree();
    csg_.releasePiecePools();
  }

  void buildFacets() {
    if (v() > 0) trace_.print("Building output facets\n");
    double t = getMilliseconds();
    csg_.makeFacets(*op_, 0, -1);
    if (v() > 0) trace_.print("  facet time %.3f ms\n", getMilliseconds() - t);
  }

  void revert() {
    if (o_.revertFlags == 0 || !perturbed()) return;
    if (v() > 0) trace_.print("Reverting random perturbation flags %d\n", o_.revertFlags);
    double t = getMilliseconds();
    o_.perturbation.revert(csg_, o_.revertFlags);
    if (v() > 0) trace_.print("  revert: %.3f ms\n", getMilliseconds() - t);
  }

  CSG& csg_;
  ComputeOptions& o_;
  const Trace& trace_;
  std::unique_ptr<CSGOperation> op_;
  int scaleExponent_ = 0;  // the computation ran on coordinates divided by 2^scaleExponent_
};

}  // namespace

int computeStages(CSG& csg, ComputeOptions& options) { return Sequence(csg, options).run(); }

}  // namespace solx
