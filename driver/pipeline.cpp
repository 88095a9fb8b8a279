#include "driver/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/computation.h"
#include "cones/cones.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "core/clock.h"
#include "core/parallel.h"
#include "driver/cmdline.h"
#include "kdtree/kdtree.h"
#include "load/load.h"
#include "output/output.h"

namespace solx {

namespace {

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
  Run(const CSGParameters& params, const RunSettings& settings, const LoadedInput* input = nullptr)
      : csg_(params), s_(settings), input_(input) {}

  void compute() {
    checkNumericOptions();
    setStage(Stage::Load);
    double t0 = getMilliseconds();
    load(t0);
    ComputeOptions options = computeOptions();
    inputErrors_ = computeStages(csg_, options);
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
  void setStage(Stage stage) { csg_.verbosity = s_.stageVerbosity(int(stage)); }
  int v() const { return csg_.verbosity; }
  bool contours() const { return s_.inputMode == InputMode::Contours; }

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
      loadMeshFiles();
      if (v() > 0) printf("  Load input %.3f ms\n", getMilliseconds() - t0);
    }
    if (v() > 0)
      printf("  %d meshes, %zd vertices, %zd facets\n", csg_.nmesh, csg_.vertices.size(),
             csg_.facets.size());
    if (s_.randomAuto) keepLoadedInput();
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

  // A file's bytes read ahead of its turn, or what stopped the reading
  // (thrown at the file's turn, after the messages of the files before it).
  // Pipes and devices are not read ahead (`inTurn`): a file after a failing
  // one is never waited for.
  struct ReadAhead {
    Text text;
    std::exception_ptr failure;
    bool inTurn = false;
    // A plain OFF file's counts, when its header can plan its range.
    bool planned = false;
    OffRange range;
  };

  // A run of plain OFF files parsed at once, each into its own range.
  struct OffBatch {
    std::vector<size_t> files;
    std::vector<OffRange> ranges;
    int64_t nv = 0, nf = 0;
  };

  // On several threads the regular files are read at once, and runs of
  // plain OFF files are parsed at once, each into the range of the tables
  // its header plans. The messages come in the files' order and the first
  // failing file stops the run, as one file after another would: the
  // tables, the messages and the failure are the same.
  void loadMeshFiles() {
    const size_t n = s_.infiles.size();
    Workers* workers = n > 1 ? csg_.workers() : nullptr;
    if (!workers) {
      for (const char* path : s_.infiles) loadMeshFile(path, nullptr);
      return;
    }
    std::exception_ptr failure;
    workers->run([&] {
      try {
        std::vector<ReadAhead> ahead(n);
        parallelFor(n, [&](size_t i) { readAhead(s_.infiles[i], ahead[i]); });
        OffBatch batch;
        for (size_t i = 0; i < n; i++) {
          if (addToBatch(i, ahead[i], batch)) continue;
          loadBatch(batch, ahead);
          loadMeshFile(s_.infiles[i], ahead[i].inTurn ? nullptr : &ahead[i]);
          ahead[i] = ReadAhead();
        }
        loadBatch(batch, ahead);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  }

  // Whether file i joins the batch: a plain OFF file, read, whose header
  // plans its range, with room for its vertices and its mesh. Any other
  // file is loaded on its own, which reports what is wrong with it.
  bool addToBatch(size_t i, const ReadAhead& ahead, OffBatch& batch) {
    const char* path = s_.infiles[i];
    const MeshFormat kind = meshFormatOf(path);
    if (s_.inputMode != InputMode::Off || kind == MeshFormat::Stl || kind == MeshFormat::Ply)
      return false;
    if (!ahead.planned) return false;
    OffRange r = ahead.range;
    const int64_t vertices = int64_t(csg_.vertices.size()) + batch.nv + r.nv;
    if (vertices > std::numeric_limits<int32_t>::max()) return false;
    if (csg_.nmesh + int64_t(batch.files.size()) >= kMaxMeshes) return false;
    r.path = path;
    batch.files.push_back(i);
    batch.ranges.push_back(r);
    batch.nv += r.nv;
    batch.nf += r.nf;
    return true;
  }

  void loadBatch(OffBatch& batch, std::vector<ReadAhead>& ahead) {
    if (batch.files.empty()) return;
    const size_t v0 = csg_.vertices.size(), f0 = csg_.facets.size();
    reserveWithHugePages(csg_.vertices, size_t(batch.nv));
    reserveWithHugePages(csg_.facets, size_t(batch.nf));
    populateInParallel(csg_.vertices.data() + v0, size_t(batch.nv) * sizeof(Vertex));
    populateInParallel(csg_.facets.data() + f0, size_t(batch.nf) * sizeof(Facet));
    csg_.vertices.resize(v0 + size_t(batch.nv));
    csg_.facets.resize(f0 + size_t(batch.nf));
    size_t vno = v0, fno = f0;
    for (size_t k = 0; k < batch.files.size(); k++) {
      OffRange& r = batch.ranges[k];
      r.firstVertex = int32_t(vno);
      r.meshno = csg_.nmesh + int32_t(k);
      r.vertices = csg_.vertices.data() + vno;
      r.facets = csg_.facets.data() + fno;
      vno += size_t(r.nv);
      fno += size_t(r.nf);
    }
    std::vector<std::exception_ptr> failures(batch.files.size());
    parallelFor(batch.files.size(), [&](size_t k) {
      try {
        parseOFFTextInRange(csg_, ahead[batch.files[k]].text, batch.ranges[k]);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    });
    for (size_t k = 0; k < batch.files.size(); k++) {
      const OffRange& r = batch.ranges[k];
      ahead[batch.files[k]] = ReadAhead();
      if (v() > 0) printf("Loading %s %s\n", r.path, inputModeLabel(s_.inputMode));
      if (failures[k]) {
        // What the files before it added stays, as after a failed read.
        csg_.vertices.resize(size_t(r.firstVertex));
        csg_.facets.resize(size_t(r.facets - csg_.facets.data()));
        batch = OffBatch();
        std::rethrow_exception(failures[k]);
      }
      csg_.meshVertexEnd.push_back(r.firstVertex + r.nv);
      csg_.nmesh++;
    }
    batch = OffBatch();
  }

  void readAhead(const char* path, ReadAhead& into) {
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      into.inTurn = true;
      return;
    }
    try {
      const MeshFormat kind = meshFormatOf(path);
      if (s_.inputMode != InputMode::CombinedOff && kind == MeshFormat::Stl)
        into.text = readSTLText(path);
      else if (s_.inputMode != InputMode::CombinedOff && kind == MeshFormat::Ply)
        into.text = readPLYText(path);
      else if (s_.inputMode == InputMode::Obj)
        into.text = readOBJText(path);
      else
        into.text = readOFFText(path);
      // Planned here, on the file's thread: the check reads the whole text.
      if (s_.inputMode == InputMode::Off && kind != MeshFormat::Stl && kind != MeshFormat::Ply)
        into.planned = plannedOFFCounts(csg_, into.text, into.range.nv, into.range.nf);
    } catch (...) {
      into.failure = std::current_exception();
    }
  }

  // STL and PLY files are told by their extension in every mesh input
  // mode but the combined one, whose meshes are told apart by OFF colours.
  // `ahead`: the file's bytes already read, or null to read them here.
  void loadMeshFile(const char* path, const ReadAhead* ahead) {
    const MeshFormat kind = meshFormatOf(path);
    const bool stl = kind == MeshFormat::Stl, ply = kind == MeshFormat::Ply;
    if ((stl || ply) && s_.inputMode == InputMode::CombinedOff)
      throw Failure(format("%s: -incombined reads combined OFF files only, not %s", path,
                           stl ? "STL" : "PLY"));
    if (v() > 0)
      printf("Loading %s %s\n", path, stl ? "(stl)" : ply ? "(ply)" : inputModeLabel(s_.inputMode));
    if (!ahead) {
      if (stl)
        loadSTL(csg_, path);
      else if (ply)
        loadPLY(csg_, path);
      else if (s_.inputMode == InputMode::Obj)
        addMeshFromObj(csg_, path);
      else
        loadOFF(csg_, path, s_.inputMode == InputMode::CombinedOff);
      return;
    }
    // As the readers above: the room for a mesh is checked before reading.
    checkMeshRoom(csg_, path);
    if (ahead->failure) std::rethrow_exception(ahead->failure);
    if (stl)
      parseSTLText(csg_, ahead->text, path);
    else if (ply)
      parsePLYText(csg_, ahead->text, path);
    else if (s_.inputMode == InputMode::Obj)
      parseOBJText(csg_, ahead->text, path);
    else
      parseOFFText(csg_, ahead->text, path, s_.inputMode == InputMode::CombinedOff);
  }

  // What the library's stage sequence needs of the command line.
  ComputeOptions computeOptions() const {
    ComputeOptions o;
    o.operation = s_.operation;
    o.k = s_.k;
    o.k2 = s_.k2;
    o.operationText = s_.operationText;
    o.cones = contours();
    o.coneImages = s_.coneImages;
    o.perturbation = s_.perturbation;
    o.revertFlags = s_.revertFlags;
    o.expand4inter = s_.expand4inter;
    o.crop = s_.crop;
    std::copy(s_.cropBox, s_.cropBox + 6, o.cropBox);
    o.combinedFile = s_.combinedFile;
    o.verticesFile = s_.verticesFile;
    o.keepTree = s_.treeLogFile || s_.treeOffFile;
    for (int stage = 0; stage < kStageCount; stage++) o.verbosity[stage] = s_.stageVerbosity(stage);
    return o;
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
  const RunSettings& s_;
  const LoadedInput* input_;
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
