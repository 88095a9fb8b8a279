#include "driver/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cones/cones.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "core/bitvectors.h"
#include "core/clock.h"
#include "core/coordinate_scale.h"
#include "core/operation_factory.h"
#include "driver/cmdline.h"
#include "kdtree/kdtree.h"
#include "load/convex_facets.h"
#include "load/load.h"
#include "output/output.h"
#include "perturbation/random_perturbation.h"

namespace solx {

namespace {

// Stages of the verbosity string: each stage reads its own digit.
enum Stage {
  kLoadStage = 0,
  kTopologyStage = 1,
  kDumpStage = 2,
  kTreeStage = 3,
  kVerticesStage = 4,
  kFacetsStage = 6,
  kOutputStage = 7,
};

const char* inputModeLabel(InputMode mode) {
  switch (mode) {
    case InputMode::CombinedOff: return "(combined off)";
    case InputMode::Obj: return "(obj)";
    default: return "(off)";
  }
}

// The meshes as loaded, before any perturbation or topology: what a rerun
// starts from without reading the files again.
struct LoadedInput {
  std::vector<Vertex> vertices;
  std::vector<Facet> facets;
  int32_t nmesh = 0;
  int32_t nInputVertices = 0;
  std::vector<int32_t> meshVertexEnd;
};

int totalCount(const ErrorRegistry& errors) {
  int n = 0;
  for (const ErrorRegistry::Entry& e : errors.entries()) n += e.count;
  return n;
}

// What the closing lines say about a result whose computation registered
// errors (they leave loops open or vertices missing).
enum class OpenNote { None, SuggestAuto, RemainAfterRetry };

// One run: the store lives from construction to the end of the object;
// stages communicate only through it. compute() runs the stages up to the
// revert, finish() the logs, the error summary and the outputs, so that a
// caller can look at the errors in between.
class Run {
 public:
  // With `input`, the meshes are taken from it instead of the files (not
  // in contours mode, where the jitter acts while the files are read).
  Run(const CSGParameters& params, RunSettings& settings, const LoadedInput* input = nullptr)
      : csg_(params), s_(settings), input_(input) {
    installDiagnosticHooks(csg_);
  }

  void compute() {
    checkNumericOptions();
    setStage(kLoadStage);
    double t0 = getMilliseconds();
    load(t0);
    splitNonConvex();
    checkTranslationScale();
    scaleInput();
    perturb();
    setStage(kTopologyStage);
    topology();
    writeCombined();
    setStage(kDumpStage);
    dumpStore();
    op_ = makeOperation(s_.operation, s_.k, s_.k2, s_.operationText, csg_.nmesh);
    inputErrors_ = totalCount(csg_.errors);
    setStage(kTreeStage);
    buildTree();
    setStage(kVerticesStage);
    findVertices();
    setStage(kFacetsStage);
    buildFacets();
    setStage(kOutputStage);
    revert();
    scaleVertices(csg_, scaleExponent_);
  }

  void finish(OpenNote note) {
    writeLogs();
    reportErrors(note);
    writeOutputs();
  }

  // Errors registered from the kd-tree on: topology errors describe the
  // input, which a perturbation does not mend.
  int computationErrors() const { return totalCount(csg_.errors) - inputErrors_; }

  LoadedInput takeLoadedInput() { return std::move(loaded_); }
  double inputDiagonal() const { return inputDiagonal_; }

 private:
  void setStage(int stage) { csg_.verbosity = s_.stageVerbosity(stage); }
  int v() const { return csg_.verbosity; }
  bool contours() const { return s_.inputMode == InputMode::Contours; }
  bool perturbed() const { return s_.perturbation.active(); }

  // Values that parse but cannot serve the geometry (nan, inf) would give an
  // empty or invalid result reported as a success.
  void checkNumericOptions() const {
    const struct {
      const char* option;
      double value;
    } values[] = {{"-random.translation", s_.perturbation.translation},
                  {"-random.jitter", s_.jitter},
                  {"-contourdepth", s_.contourDepth}};
    for (const auto& v : values)
      if (!std::isfinite(v.value))
        throw Failure(format("%s %g: the value must be a finite number", v.option, v.value));
    if (s_.precision < 1 || s_.precision > 17)
      throw Failure(format("-precision %d: the value must be between 1 and 17", s_.precision));
    const MeshFormat out = s_.outputFile ? meshFormatOf(s_.outputFile) : MeshFormat::Other;
    if (s_.outputMode == OutputMode::Shrink && out != MeshFormat::Other && out != MeshFormat::Off)
      throw Failure(format("-shrink writes OFF only, not %s", s_.outputFile));
  }

  // A translation amplitude far beyond the size of the scene moves the
  // meshes so far that rounding erases their shape (at 1e308 the
  // coordinates overflow). Allowed: up to 2^20 times the largest extent.
  void checkTranslationScale() const {
    const double r = std::fabs(s_.perturbation.translation);
    if (r == 0 || csg_.vertices.empty()) return;
    Box box;
    for (const Vertex& v : csg_.vertices) box.extend(v.coords);
    const double extent = std::max({box.extent(0), box.extent(1), box.extent(2)});
    const double far = std::max({std::fabs(box.min.x), std::fabs(box.min.y), std::fabs(box.min.z),
                                 std::fabs(box.max.x), std::fabs(box.max.y), std::fabs(box.max.z)});
    const double limit = std::ldexp(extent, 20);
    if ((r <= limit || extent == 0) && std::isfinite(far + r)) return;
    throw Failure(format("-random.translation %g is too large for meshes %g across (at most %g)",
                         s_.perturbation.translation, extent, limit));
  }

  void load(double t0) {
    if (!contours() && s_.infiles.size() > size_t(kMaxMeshes))
      throw Failure(format("cannot combine more than %d meshes (%zu input files)", kMaxMeshes,
                           s_.infiles.size()));
    if (input_ && !contours()) {
      restoreInput();
    } else if (contours()) {
      loadContourFiles();
      if (v() > 0) printf("  Load contours %.3f ms\n", getMilliseconds() - t0);
    } else {
      if (s_.inputMode != InputMode::Obj) reserveForOFFFiles(csg_, s_.infiles);
      for (const char* path : s_.infiles) loadMeshFile(path);
      if (v() > 0) printf("  Load input %.3f ms\n", getMilliseconds() - t0);
    }
    if (v() > 0)
      printf("  %d meshes, %zd vertices, %zd facets\n", csg_.nmesh, csg_.vertices.size(),
             csg_.facets.size());
    if (s_.randomAuto) keepLoadedInput();
  }

  // The kd-tree cuts facets as convex polygons: CAD caps that are not
  // convex (L, U or star shapes) become triangles first.
  void splitNonConvex() {
    if (contours()) return;  // cones are made of triangles
    int n = splitNonConvexFacets(csg_);
    if (n > 0 && v() > 0) printf("  %d non-convex facets split into triangles\n", n);
  }

  void restoreInput() {
    csg_.vertices = input_->vertices;
    csg_.facets = input_->facets;
    csg_.nmesh = input_->nmesh;
    csg_.nInputVertices = input_->nInputVertices;
    csg_.meshVertexEnd = input_->meshVertexEnd;
  }

  // The fallback's translation is scaled by the input's size; mesh input is
  // kept for the rerun (contours are read again, with the jitter).
  void keepLoadedInput() {
    Box box;
    for (const Vertex& vx : csg_.vertices) box.extend(vx.coords);
    inputDiagonal_ = csg_.vertices.empty() ? 0 : length(box.max - box.min);
    if (contours() || input_) return;
    loaded_.vertices = csg_.vertices;
    loaded_.facets = csg_.facets;
    loaded_.nmesh = csg_.nmesh;
    loaded_.nInputVertices = csg_.nInputVertices;
    loaded_.meshVertexEnd = csg_.meshVertexEnd;
  }

  void loadContourFiles() {
    if (s_.infiles.size() != 2)
      throw Failure("contours requires 2 input files: contour file and calib file");
    const std::vector<int>* cams = s_.contourCams.empty() ? nullptr : &s_.contourCams;
    loadContours(csg_, s_.infiles[0], s_.infiles[1], s_.contourDepth, s_.jitter, s_.contourFirst,
                 s_.contourEnd, cams);
  }

  // STL and PLY files are told by their extension in every mesh input
  // mode but the combined one, whose meshes are told apart by OFF colours.
  void loadMeshFile(const char* path) {
    const MeshFormat kind = meshFormatOf(path);
    const bool stl = kind == MeshFormat::Stl, ply = kind == MeshFormat::Ply;
    if ((stl || ply) && s_.inputMode == InputMode::CombinedOff)
      throw Failure(format("%s: -incombined reads combined OFF files only, not %s", path,
                           stl ? "STL" : "PLY"));
    if (v() > 0)
      printf("Loading %s %s\n", path, stl ? "(stl)" : ply ? "(ply)" : inputModeLabel(s_.inputMode));
    if (stl)
      loadSTL(csg_, path);
    else if (ply)
      loadPLY(csg_, path);
    else if (s_.inputMode == InputMode::Obj)
      addMeshFromObj(csg_, path);
    else
      loadOFF(csg_, path, s_.inputMode == InputMode::CombinedOff);
  }

  // Input far from unit size is computed at unit size and scaled back before
  // the output; lengths given on the command line follow the input.
  void scaleInput() {
    if (contours()) return;
    int e = chooseScaleExponent(csg_);
    if (e == 0) return;
    scaleExponent_ = e;
    if (v() > 0) printf("  coordinates scaled by 2^%d for the computation\n", -e);
    scaleVertices(csg_, -e);
    RandomPerturbation& p = s_.perturbation;
    p.translation = std::ldexp(p.translation, -e);
    for (double& c : s_.cropBox) c = std::ldexp(c, -e);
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
    if (v() > 0) printf("Applying random perturbation\n");
    double t = getMilliseconds();
    // The cone builder has already computed the planes; mesh files get
    // theirs from the topology stage, after the move.
    s_.perturbation.apply(csg_, contours());
    if (v() > 0) printf("  Preprocessing time: %.3f ms\n", getMilliseconds() - t);
  }

  void topology() {
    if (contours()) return;  // the cone builder made the topology itself
    if (v() > 0) printf("Register edge-facet links\n");
    double t = getMilliseconds();
    csg_.afterLoad();
    if (v() > 0) printf("  topology time %.3f ms\n", getMilliseconds() - t);
  }

  void writeCombined() {
    if (!s_.combinedFile) return;
    if (v() > 0) printf("storing combined meshes to %s\n", s_.combinedFile);
    atInputScale([&] { writeCombinedOFF(csg_, s_.combinedFile); });
  }

  void dumpStore() {
    if (v() <= 1) return;
    printf("intial edges:\n");
    csg_.dump();
  }

  void buildTree() {
    csg_.buildRoot();
    if (s_.expand4inter) {
      if (v() > 0) printf("Expanding kdtree for intersection\n");
      double t = getMilliseconds();
      expandForIntersection(csg_);
      if (v() > 0) {
        printf("  time %.3f ms\n", getMilliseconds() - t);
        printTreeStats(csg_);
      }
    }
    if (s_.crop) {
      if (v() > 0) printf("Cropping root node to provided bbox\n");
      double t = getMilliseconds();
      cropRoot(csg_, cropBox());
      if (v() > 0) printf("  time %.3f ms\n", getMilliseconds() - t);
    }
  }

  Box cropBox() const {
    const double* b = s_.cropBox;
    Box box;
    box.min = Vec3(b[0], b[1], b[2]);
    box.max = Vec3(b[3], b[4], b[5]);
    return box;
  }

  void findVertices() {
    if (v() > 0) printf("KDTree to vertices\n");
    double t = getMilliseconds();
    csg_.exploreTree(*op_);
    if (v() > 0) printf("  exploration in %.3f ms\n", getMilliseconds() - t);
    if (v() > 1) {
      csg_.printStats();
      printTreeStats(csg_);
    }
    if (s_.verticesFile) {
      printf("Storing vertices %s\n", s_.verticesFile);
      atInputScale([&] { writeVertices(csg_, s_.verticesFile); });
    }
  }

  void buildFacets() {
    if (v() > 0) printf("Building output facets\n");
    double t = getMilliseconds();
    csg_.makeFacets(*op_, 0, -1);
    if (v() > 0) printf("  facet time %.3f ms\n", getMilliseconds() - t);
  }

  void revert() {
    if (s_.revertFlags == 0 || !perturbed()) return;
    if (v() > 0) printf("Reverting random perturbation flags %d\n", s_.revertFlags);
    double t = getMilliseconds();
    s_.perturbation.revert(csg_, s_.revertFlags);
    if (v() > 0) printf("  revert: %.3f ms\n", getMilliseconds() - t);
  }

  void writeLogs() {
    if (s_.treeLogFile) {
      printf("logging kdtree stats to %s (format %d)\n", s_.treeLogFile, s_.treeLogFormat);
      logTree(csg_, s_.treeLogFile, s_.treeLogFormat);
    }
    if (s_.treeOffFile) {
      printf("saving kdtree to %s\n", s_.treeOffFile);
      saveTreeOFF(csg_, s_.treeOffFile);
    }
    if (s_.facetLogFile) {
      printf("logging facet stats to %s\n", s_.facetLogFile);
      csg_.logFacetStats(s_.facetLogFile);
    }
  }

  void reportErrors(OpenNote note) {
    if (csg_.errors.empty()) return;
    printf("Encountered errors during CSG computation:\n");
    csg_.printErrors();
    if (computationErrors() == 0) return;
    if (note == OpenNote::SuggestAuto)
      printf("The result may be open: -random.auto reruns with a random perturbation when this happens\n");
    else if (note == OpenNote::RemainAfterRetry)
      printf("The result may be open: errors remain after the perturbed run\n");
  }

  void writeOutputs() {
    if (s_.trimeshFile) {
      printf("Storing triplet mesh %s\n", s_.trimeshFile);
      writeTrimesh(csg_, s_.trimeshFile);
    }
    if (s_.outputFile) writeResult();
  }

  void writeResult() {
    printf("Storing output %s\n", s_.outputFile);
    double t = getMilliseconds();
    if (s_.outputMode == OutputMode::Shrink) {
      writeShrunkOFF(csg_, s_.outputFile, 0.1);
    } else {
      // A negative (or NaN) red component means no border colour.
      const float* border = s_.borderColor[0] >= 0 ? s_.borderColor : nullptr;
      const bool keepAll = s_.outputMode == OutputMode::KeepAllVertices;
      switch (meshFormatOf(s_.outputFile)) {
        case MeshFormat::Obj: writeResultOBJ(csg_, s_.outputFile, keepAll, s_.precision); break;
        case MeshFormat::Stl: writeResultSTL(csg_, s_.outputFile); break;
        case MeshFormat::Ply: writeResultPLY(csg_, s_.outputFile, keepAll, border); break;
        default: writeResultOFF(csg_, s_.outputFile, keepAll, border, s_.precision);
      }
    }
    if (v() > 0) printf("  output time %.3f ms\n", getMilliseconds() - t);
  }

  CSG csg_;
  RunSettings& s_;
  const LoadedInput* input_;
  std::unique_ptr<CSGOperation> op_;
  int scaleExponent_ = 0;  // the computation ran on coordinates divided by 2^scaleExponent_
  int inputErrors_ = 0;
  LoadedInput loaded_;
  double inputDiagonal_ = 0;
};

// With "-random.auto" the perturbation options describe the fallback run;
// the first run is exact.
RunSettings exactSettings(const RunSettings& given) {
  RunSettings s = given;
  s.perturbation.rotation = false;
  s.perturbation.translation = 0;
  s.jitter = 0;
  return s;
}

// Settings of the fallback run: a random rotation and translations of the
// given amplitude or else a small one. Contours get no jitter of their own:
// the revert undoes rotation and translations exactly, whereas a jitter
// changes the cones for good, and the merge of the revert then cuts up the
// tiny facets the jitter makes where several cones' sides meet in a line
// (the hull comes out open). A jitter given with "-random.auto" is used.
RunSettings perturbedSettings(const RunSettings& given, double inputDiagonal) {
  RunSettings s = given;
  s.perturbation.rotation = true;
  if (s.perturbation.translation == 0) s.perturbation.translation = 1e-6 * inputDiagonal;
  return s;
}

void reportFallback(const RunSettings& s, int exactErrors) {
  char jitter[64] = "";
  if (s.inputMode == InputMode::Contours && s.jitter != 0)
    snprintf(jitter, sizeof jitter, " -random.jitter %g", s.jitter);
  printf("Used the perturbed run (-random.rotation -random.translation %g%s): the exact run "
         "registered %d errors that can leave the result open\n",
         s.perturbation.translation, jitter, exactErrors);
}

// "-random.auto": the exact run, and when its computation registered errors
// a second run from the same input with the perturbation, whose result is
// the one written. The first store is released before the second is built.
void runWithFallback(const CSGParameters& params, const RunSettings& settings) {
  RunSettings exactRun = exactSettings(settings);
  auto exact = std::make_unique<Run>(params, exactRun);
  exact->compute();
  int exactErrors = exact->computationErrors();
  if (exactErrors == 0) {
    exact->finish(OpenNote::None);
    return;
  }
  RunSettings perturbed = perturbedSettings(settings, exact->inputDiagonal());
  LoadedInput input = exact->takeLoadedInput();
  exact.reset();
  // The rerun's store starts its generator afresh, as a manual run with
  // these options would: same contour jitter, same result.
  // The run scales its settings with the input: report them as given.
  RunSettings shown = perturbed;
  Run retry(params, perturbed, &input);
  retry.compute();
  reportFallback(shown, exactErrors);
  retry.finish(OpenNote::RemainAfterRetry);
}

// Fatal messages go to standard error after everything already printed on
// standard output, so that a combined log reads in order.
int fail(const char* message) {
  fflush(stdout);
  fprintf(stderr, "%s\n", message);
  return 1;
}

}  // namespace

int runSolimix(int argc, char** argv) {
  try {
    CSGParameters params;
    RunSettings settings;
    ParseResult parsed = parseCommandLine(argc, argv, params, settings);
    if (parsed.status != ParseStatus::Ok) return reportParseFailure(parsed);
    if (settings.randomAuto) {
      runWithFallback(params, settings);
    } else {
      Run run(params, settings);
      run.compute();
      run.finish(OpenNote::SuggestAuto);
    }
    return 0;
  } catch (const Failure& f) {
    return fail(f.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory: the input is too large for this machine");
  } catch (const std::length_error& e) {
    return fail(format("out of memory: a table would exceed its maximum size (%s)", e.what()).c_str());
  }
}

}  // namespace solx
