// The library's entry points: meshes or contours in memory to a result in
// memory, through the same stages as the command line, with no file and no
// process-wide state.
#include "solimix/solimix.h"

#include <GL/glu.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <new>
#include <sstream>

#include "api/computation.h"
#include "cones/cones.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "facets/PolygonTesselator.h"
#include "load/load.h"
#include "output/output.h"

namespace solimix {

// Gives this file's code access to an Operation's fields: make is where they are set, and the
// readers hand run() the values ComputeOptions takes. text_ receives the normalized form ("name
// argument"), while argument_ holds the argument only for operations that take text.
struct OperationAccess {
  static Operation make(const std::string& name, int k, int k2, const std::string& argument,
                        const std::string& text) {
    Operation op;
    op.name_ = name;
    op.k_ = k;
    op.k2_ = k2;
    op.argument_ = argument;
    op.text_ = text;
    return op;
  }
  // The c_str() pointers stay valid only while the Operation lives; in run() that covers all of
  // computeStages.
  static const char* name(const Operation& op) { return op.name_.c_str(); }
  static int k(const Operation& op) { return op.k_; }
  static int k2(const Operation& op) { return op.k2_; }
  static const char* argument(const Operation& op) { return op.argument_.c_str(); }
};

namespace {

using solx::format;

// What may follow an operation's name: nothing, one integer, two integers separated by a comma
// ("2,3"), or one word of text.
enum class Argument { None, Int, MinMax, Text };

struct OperationName {
  const char* name;
  Argument argument;
};

// The command line's operation options.
const OperationName kOperations[] = {
    {"-inter", Argument::None},         {"-union", Argument::None},
    {"-xor", Argument::None},           {"-min2", Argument::None},
    {"-min-2", Argument::None},         {"-AuBmC", Argument::None},
    {"-BuCmA", Argument::None},         {"-AmBiC", Argument::None},
    {"-dither", Argument::None},        {"-diff", Argument::Int},
    {"-inter2union", Argument::Int},    {"-csgtable", Argument::Int},
    {"-csgnmesh", Argument::Int},       {"-csgminn", Argument::Int},
    {"-csgminmax", Argument::MinMax},   {"-csgprog", Argument::Text},
    {"-csglargetable", Argument::Text},
};

// strtol alone would accept "" as 0, because end then points at the terminator; hence the explicit
// empty check. "12x" fails because end stops at 'x'. Values outside the int32 range are refused
// even where long is wider.
bool parseInt(const std::string& s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = int(v);
  return true;
}

// The Trace stores a plain function pointer and the address of s.trace as its context, and the
// lambda casts that context back to call the std::function. The Settings must therefore outlive
// every store built with this Trace, as they do within compute and visualHull.
solx::Trace traceOf(const Settings& s) {
  if (!s.trace) return solx::Trace::discard();
  return solx::Trace(
      [](void* context, const char* text, size_t size) {
        (*static_cast<const std::function<void(const char*, size_t)>*>(context))(text, size);
      },
      const_cast<void*>(static_cast<const void*>(&s.trace)));
}

// An empty stageVerbosity applies the single verbosity to every stage. Otherwise each stage reads
// the digit at its own index, and stages past the end get 0. For example, "0120" gives stage 2 the
// value 2 and stage 5 the value 0. Only parametersOf checks that the string holds digits only.
int stageVerbosity(const Settings& s, int stage) {
  if (s.stageVerbosity.empty()) return s.verbosity;
  return s.stageVerbosity.size() > size_t(stage) ? s.stageVerbosity[size_t(stage)] - '0' : 0;
}

// Every check runs before a store exists, so a bad setting fails without any loading. The store is
// built at the Load stage's verbosity because loading runs under it. The tessellation maps Loops
// to 0, ConvexPolygons to 1, and any other value to 3.
solx::CSGParameters parametersOf(const Settings& s) {
  if (s.stageVerbosity.find_first_not_of("0123456789") != std::string::npos)
    throw Error(format("stageVerbosity \"%s\": digits only", s.stageVerbosity.c_str()));
  if (!(s.maxInLeaf > 0)) throw Error(format("maxInLeaf %d: must be positive", s.maxInLeaf));
  if (!std::isfinite(s.splitThreshold) || !std::isfinite(s.minVolume))
    throw Error("splitThreshold and minVolume must be finite numbers");
  if (!std::isfinite(s.randomTranslation)) throw Error("randomTranslation must be a finite number");
  if (!s.cropBox.empty() && s.cropBox.size() != 6)
    throw Error(
        format("cropBox has %zu numbers: 6 are needed (min x y z, max x y z)", s.cropBox.size()));
  for (double c : s.cropBox)
    if (!std::isfinite(c)) throw Error("cropBox must hold finite numbers");
  solx::CSGParameters p;
  p.max_in_leaf = s.maxInLeaf;
  p.split_threshold = s.splitThreshold;
  p.min_volume = s.minVolume;
  p.breadth_depth = s.breadthDepth;
  p.verbosity = stageVerbosity(s, int(solx::Stage::Load));
  p.tess = s.tessellation == Tessellation::Loops ? 0 : (s.tessellation == Tessellation::ConvexPolygons ? 1 : 3);
  p.parallel_nt = s.threads;
  return p;
}

// Checks that the coordinates come in x, y, z triples and are finite, that there is at least one
// facet, and that each facet has at least 3 vertex numbers, each in [0, vertex count).
void checkMesh(const Mesh& mesh, size_t m) {
  if (mesh.coords.size() % 3 != 0)
    throw Error(format("mesh %zu: %zu coordinates, not a multiple of 3", m, mesh.coords.size()));
  for (size_t i = 0; i < mesh.coords.size(); i++)
    if (!std::isfinite(mesh.coords[i]))
      throw Error(format("mesh %zu: coordinate %zu of vertex %zu is not a finite number", m, i % 3, i / 3));
  const size_t nv = mesh.coords.size() / 3;
  if (mesh.facets.empty()) throw Error(format("mesh %zu has no facets", m));
  for (size_t f = 0; f < mesh.facets.size(); f++) {
    const std::vector<int32_t>& facet = mesh.facets[f];
    if (facet.size() < 3)
      throw Error(format("mesh %zu: facet %zu has %zu vertices, at least 3 are needed", m, f, facet.size()));
    for (int32_t v : facet)
      if (v < 0 || size_t(v) >= nv)
        throw Error(format("mesh %zu: facet %zu refers to vertex %d, the mesh has %zu vertices", m, f, int(v), nv));
  }
}

// Every mesh is checked before any is added. Each mesh's local vertex numbers are shifted by the
// number of vertices already stored: if mesh 0 has 4 vertices, vertex 2 of mesh 1 becomes 6.
// meshVertexEnd records where each mesh's vertices end.
void loadMeshes(solx::CSG& csg, const std::vector<Mesh>& meshes) {
  if (meshes.empty()) throw Error("no mesh to combine");
  if (meshes.size() > size_t(solx::kMaxMeshes))
    throw Error(format("cannot combine more than %d meshes (%zu given)", solx::kMaxMeshes, meshes.size()));
  for (size_t m = 0; m < meshes.size(); m++) checkMesh(meshes[m], m);
  for (size_t m = 0; m < meshes.size(); m++) {
    const Mesh& mesh = meshes[m];
    const int32_t base = int32_t(csg.vertices.size());
    for (size_t i = 0; i + 2 < mesh.coords.size(); i += 3) {
      solx::Vertex v;
      v.coords = solx::Vec3(mesh.coords[i], mesh.coords[i + 1], mesh.coords[i + 2]);
      csg.vertices.push_back(v);
    }
    for (const std::vector<int32_t>& f : mesh.facets) {
      solx::Facet facet;
      facet.meshno = int32_t(m);
      for (int32_t v : f) facet.vertexNos.push_back(base + v);
      csg.facets.push_back(facet);
    }
    csg.meshVertexEnd.push_back(int32_t(csg.vertices.size()));
    csg.nmesh++;
  }
}

// The cones of one camera's contours, one mesh per camera that has some.
void loadCones(solx::CSG& csg, const std::vector<Contour>& contours, const std::vector<Camera>& cameras,
               double depth) {
  // Camera matrices are checked up front, because makeCone receives them directly.
  if (!std::isfinite(depth) || depth <= 0) throw Error(format("cone depth %g: must be a positive number", depth));
  for (const Camera& c : cameras)
    for (double x : c.P)
      if (!std::isfinite(x)) throw Error("a camera matrix holds a number that is not finite");
  std::vector<std::vector<double>> perCamera(cameras.size());
  for (size_t i = 0; i < contours.size(); i++) {
    const Contour& c = contours[i];
    if (c.camera < 0 || size_t(c.camera) >= cameras.size())
      throw Error(format("contour %zu: camera %d does not exist (%zu cameras)", i, c.camera, cameras.size()));
    if (c.points.size() % 2 != 0 || c.points.size() < 6)
      throw Error(format("contour %zu: %zu numbers, at least 3 x y pairs are needed", i, c.points.size()));
    for (double x : c.points)
      if (!std::isfinite(x)) throw Error(format("contour %zu holds a number that is not finite", i));
    // A point equal to the one before it, or a last point equal to the
    // first, would give a cone side of zero width.
    std::vector<double> loop;
    // Skips each point that repeats the one before it. For (0,0),(1,0),(1,0),(1,1),(0,0), this
    // loop gives (0,0),(1,0),(1,1),(0,0), and the trim below drops the last pair.
    for (size_t k = 0; k + 1 < c.points.size(); k += 2) {
      const size_t n = loop.size();
      if (n >= 2 && loop[n - 2] == c.points[k] && loop[n - 1] == c.points[k + 1]) continue;
      loop.insert(loop.end(), {c.points[k], c.points[k + 1]});
    }
    while (loop.size() > 2 && loop[loop.size() - 2] == loop[0] && loop.back() == loop[1]) loop.resize(loop.size() - 2);
    // The count is rechecked after removing duplicates: (0,0),(1,0),(0,0) passes the earlier check
    // but leaves only 2 distinct points.
    if (loop.size() < 6) throw Error(format("contour %zu has fewer than 3 distinct points", i));
    // All contours of one camera are joined into one array, each closed by its own first point.
    // makeCone then receives the point count including those repeats.
    std::vector<double>& pts = perCamera[size_t(c.camera)];
    pts.insert(pts.end(), loop.begin(), loop.end());
    // Closed by a repeat of its first point, as the contour files are.
    pts.push_back(loop[0]);
    pts.push_back(loop[1]);
  }
  // Cameras without contours add no mesh, so mesh numbers follow only the cameras that have some.
  // The mesh limit is checked before each cone is added.
  for (size_t cam = 0; cam < cameras.size(); cam++) {
    if (perCamera[cam].empty()) continue;
    if (csg.nmesh >= solx::kMaxMeshes)
      throw Error(format("cannot combine more than %d meshes (cones)", solx::kMaxMeshes));
    solx::makeCone(csg, int(perCamera[cam].size() / 2), perCamera[cam].data(), cameras[cam].P, depth);
  }
  // This is reached only when the contour list is empty, since every contour that passes the
  // checks above adds points to some camera.
  if (csg.nmesh == 0) throw Error("no contour to build a hull from");
}

// `origin` maps the store's facets to their numbers before non-convex facets
// were split (empty when none was).
Result collect(const solx::CSG& csg, const std::vector<int32_t>& firstFacetOfMesh,
               const std::vector<int32_t>& origin) {
  // Vertices used by any facet's result are marked, then numbered in store order, so the result
  // keeps only those vertices. For example, used store vertices 3, 7 and 9 become 0, 1 and 2.
  Result r;
  std::vector<int32_t> newNo(csg.vertices.size(), -1);
  for (const solx::Facet& f : csg.facets)
    for (size_t k = 0; k < f.result().outputVertexNos.size(); k++)
      newNo[size_t(f.result().outputVertexNos[k])] = 0;
  int32_t n = 0;
  for (size_t v = 0; v < newNo.size(); v++) {
    if (newNo[v] < 0) continue;
    newNo[v] = n++;
    const solx::Vec3& p = csg.vertices[v].coords;
    r.vertices.insert(r.vertices.end(), {p.x, p.y, p.z});
  }
  for (size_t fno = 0; fno < csg.facets.size(); fno++) {
    const solx::Facet& f = csg.facets[fno];
    // Facets whose result is empty produce no output facet.
    if (f.result().loops.empty()) continue;
    Result::Facet out;
    out.mesh = f.meshno;
    // origin gives the facet's number before the split. Subtracting the first facet of its mesh,
    // which is also counted before the split, gives the facet's index within its own input mesh.
    const int32_t source = origin.empty() ? int32_t(fno) : origin[fno];
    out.inputFacet = source - firstFacetOfMesh[size_t(f.meshno)];
    // loops holds each loop's end offset into outputVertexNos. With loops {3, 7}, the first loop
    // takes entries 0 to 2 and the second takes entries 3 to 6.
    int32_t start = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      std::vector<int32_t> loop;
      for (int32_t k = start; k < f.result().loops[l]; k++)
        loop.push_back(newNo[size_t(f.result().outputVertexNos[size_t(k)])]);
      start = f.result().loops[l];
      out.loops.push_back(std::move(loop));
    }
    r.facets.push_back(std::move(out));
  }
  // The error registry is copied whole, including errors registered after the kd-tree stage.
  for (const solx::ErrorRegistry::Entry& e : csg.errors.entries()) r.errors.push_back({e.text, e.count});
  return r;
}

// The walk goes backwards, so each mesh keeps its smallest facet number. A mesh with no facet
// keeps 0.
std::vector<int32_t> firstFacets(const solx::CSG& csg) {
  std::vector<int32_t> first(size_t(csg.nmesh), 0);
  for (size_t f = csg.facets.size(); f-- > 0;) first[size_t(csg.facets[f].meshno)] = int32_t(f);
  return first;
}

// The stages after loading, shared by meshes and cones (and the command line).
Result run(solx::CSG& csg, const Operation& op, const Settings& settings, bool cones) {
  // The first facets are taken before computeStages, because splitting non-convex facets changes
  // the facet numbering that origin refers back to.
  const std::vector<int32_t> firstFacet = firstFacets(csg);
  solx::ComputeOptions options;
  options.operation = OperationAccess::name(op);
  options.k = OperationAccess::k(op);
  options.k2 = OperationAccess::k2(op);
  options.operationText = OperationAccess::argument(op);
  options.cones = cones;
  options.perturbation.rotation = settings.randomRotation;
  options.perturbation.translation = settings.randomTranslation;
  options.perturbation.seed = settings.seed;
  options.revertFlags = settings.revert;
  // A refused translation amplitude is reported under the library's setting name rather than the
  // command-line option.
  options.translationName = "randomTranslation";
  options.expand4inter = settings.expandForIntersection;
  options.coneImages = settings.coneImages;
  // Cropping is on exactly when a box is given. parametersOf has already made sure the box has 6
  // numbers.
  options.crop = !settings.cropBox.empty();
  for (size_t i = 0; i < settings.cropBox.size(); i++) options.cropBox[i] = settings.cropBox[i];
  for (int stage = 0; stage < solx::kStageCount; stage++)
    options.verbosity[stage] = stageVerbosity(settings, stage);
  // Filled by the split stage, and left empty when no facet was split; collect then uses the facet
  // numbers as they are.
  std::vector<int32_t> origin;
  options.facetOrigin = &origin;
  // The returned count of input errors is not needed here, because collect copies every registered
  // error.
  solx::computeStages(csg, options);
  return collect(csg, firstFacet, origin);
}

// Turns the library's Failure and std::length_error into the public Error. Any other exception,
// including Error thrown during loading, passes through unchanged.
template <class Body>
Result guarded(Body body) {
  try {
    return body();
  } catch (const solx::Failure& f) {
    throw Error(f.what());
  } catch (const std::length_error& e) {
    throw Error(format("a table would exceed its maximum size (%s)", e.what()));
  }
}

}  // namespace

// The text is split on whitespace, and a third word is refused. An empty text gives an empty name
// that matches no entry, so it is reported as unknown. For example, "-csgminmax 2,3" sets k=2 and
// k2=3, while "-diff" without a number fails the Int check.
Operation Operation::parse(const std::string& text) {
  std::istringstream in(text);
  std::string name, argument, extra;
  in >> name >> argument >> extra;
  if (!extra.empty()) throw Error(format("operation \"%s\": too many words", text.c_str()));
  for (const OperationName& o : kOperations) {
    if (name != o.name) continue;
    int k = 0, k2 = 0;
    bool ok = true;
    switch (o.argument) {
      case Argument::None: ok = argument.empty(); break;
      case Argument::Int: ok = parseInt(argument, k); break;
      case Argument::MinMax: ok = std::sscanf(argument.c_str(), "%d,%d", &k, &k2) == 2; break;
      case Argument::Text: ok = !argument.empty(); break;
    }
    if (!ok) throw Error(format("operation \"%s\": bad or missing argument", text.c_str()));
    // The normalized form drops any extra whitespace from the input, so "  -diff   1" becomes
    // "-diff 1".
    std::string shown = argument.empty() ? name : name + " " + argument;
    return OperationAccess::make(name, k, k2, o.argument == Argument::Text ? argument : "", shown);
  }
  throw Error(format("operation \"%s\" is unknown", text.c_str()));
}

Operation Operation::intersection() { return parse("-inter"); }
Operation Operation::unite() { return parse("-union"); }
Operation Operation::exclusiveOr() { return parse("-xor"); }
// Each named constructor builds command-line text and parses it, so it receives the same checks
// and normalized form as parse.
Operation Operation::atLeast(int k) { return parse("-csgminn " + std::to_string(k)); }
Operation Operation::difference(int k) { return parse("-diff " + std::to_string(k)); }
// Checked here to give a clearer message: a blank would split the program into extra words, and an
// empty program would be a missing argument.
Operation Operation::program(const std::string& postfix) {
  if (postfix.empty() || postfix.find_first_of(" \t\n") != std::string::npos)
    throw Error(format("program \"%s\": empty or with blanks", postfix.c_str()));
  return parse("-csgprog " + postfix);
}
// The bits are reinterpreted as int32 so they pass parseInt's range check. For example, 0xFFFFFFFF
// becomes "-1".
Operation Operation::truthTable(uint32_t bits) { return parse("-csgtable " + std::to_string(int32_t(bits))); }

// Each call builds its own store from the settings, so calls share no state.
Result compute(const Operation& op, const std::vector<Mesh>& meshes, const Settings& settings) {
  return guarded([&] {
    solx::CSG csg(parametersOf(settings), traceOf(settings));
    loadMeshes(csg, meshes);
    return run(csg, op, settings, false);
  });
}

// Follows the same path as compute, except that the meshes are cones built from the contours.
// run() is then told so, which makes the stages skip what the cone builder has already done.
Result visualHull(const Operation& op, const std::vector<Contour>& contours, const std::vector<Camera>& cameras,
                  double depth, const Settings& settings) {
  return guarded([&] {
    solx::CSG csg(parametersOf(settings), traceOf(settings));
    loadCones(csg, contours, cameras, depth);
    return run(csg, op, settings, true);
  });
}

// The file format is chosen from the path, and anything not recognized is read as OFF. The store's
// vertex numbers are copied as they are, so a loaded file yields a Mesh in compute's own layout.
Mesh readMesh(const std::string& path) {
  try {
    solx::CSG csg{solx::CSGParameters{}};
    const char* p = path.c_str();
    switch (solx::meshFormatOf(p)) {
      case solx::MeshFormat::Stl: solx::loadSTL(csg, p); break;
      case solx::MeshFormat::Ply: solx::loadPLY(csg, p); break;
      case solx::MeshFormat::Obj: solx::addMeshFromObj(csg, p); break;
      default: solx::loadOFF(csg, p, false);
    }
    Mesh mesh;
    mesh.coords.reserve(3 * csg.vertices.size());
    for (const solx::Vertex& v : csg.vertices) {
      mesh.coords.push_back(v.coords.x);
      mesh.coords.push_back(v.coords.y);
      mesh.coords.push_back(v.coords.z);
    }
    mesh.facets.reserve(csg.facets.size());
    for (const solx::Facet& f : csg.facets) {
      std::vector<int32_t> facet(f.vertexNos.size());
      for (size_t j = 0; j < facet.size(); j++) facet[j] = f.vertexNos[j];
      mesh.facets.push_back(std::move(facet));
    }
    return mesh;
  } catch (const solx::Failure& f) {
    throw Error(f.what());
  } catch (const std::length_error& e) {
    throw Error(format("%s: a table would exceed its maximum size (%s)", path.c_str(), e.what()));
  }
}

namespace {

// Checks a caller's Result before it goes into a store. Vertex numbers are int32, which is why the
// vertex count is limited to INT32_MAX. Mesh numbers must not be negative.
void checkResult(const std::string& path, const Result& r) {
  const char* p = path.c_str();
  if (r.vertices.size() % 3 != 0)
    throw Error(format("%s: the result has %zu coordinates, not a multiple of 3", p, r.vertices.size()));
  const size_t nv = r.vertices.size() / 3;
  if (nv > size_t(INT32_MAX)) throw Error(format("%s: the result has too many vertices", p));
  for (size_t i = 0; i < r.vertices.size(); i++)
    if (!std::isfinite(r.vertices[i]))
      throw Error(format("%s: coordinate %zu of result vertex %zu is not a finite number", p, i % 3, i / 3));
  for (size_t f = 0; f < r.facets.size(); f++) {
    const Result::Facet& facet = r.facets[f];
    if (facet.mesh < 0) throw Error(format("%s: result facet %zu has mesh number %d", p, f, int(facet.mesh)));
    for (const std::vector<int32_t>& loop : facet.loops)
      for (int32_t v : loop)
        if (v < 0 || size_t(v) >= nv)
          throw Error(format("%s: result facet %zu refers to vertex %d, the result has %zu vertices", p, f,
                             int(v), nv));
  }
}

// Twice the area of a loop times its normal.
solx::Vec3 newellVector(const solx::CSG& csg, const int32_t* loop, size_t n) {
  // Sums Newell's terms over the loop's edges. For the counterclockwise unit square
  // (0,0,0),(1,0,0),(1,1,0),(0,1,0), only the edge from (1,1,0) to (0,1,0) adds to z: (1-0)*(1+1)
  // = 2, which is twice the area of 1.
  solx::Vec3 s;
  for (size_t i = 0; i < n; i++) {
    const solx::Vec3& a = csg.vertices[size_t(loop[i])].coords;
    const solx::Vec3& b = csg.vertices[size_t(loop[(i + 1) % n])].coords;
    s.x += (a.y - b.y) * (a.z + b.z);
    s.y += (a.z - b.z) * (a.x + b.x);
    s.z += (a.x - b.x) * (a.y + b.y);
  }
  return s;
}

// A facet with no loops counts as all triangles, so it is stored unchanged.
bool allTriangles(const Result::Facet& f) {
  for (const std::vector<int32_t>& loop : f.loops)
    if (loop.size() != 3) return false;
  return true;
}

// Triangles of a facet's loops. A result facet may hold regions oriented
// both ways about its plane (an exclusive or keeps a facet's part outside
// the other mesh as it is and turns its part inside around), each with its
// holes: the regions of positive winding about the plane's normal, then
// those of positive winding about the opposite normal, give every region
// once with its own orientation and leave the holes out.
void triangulate(const solx::CSG& csg, const Result::Facet& in, solx::Facet& out) {
  // The reference normal comes from the loop with the largest Newell vector.
  solx::Vec3 ref;
  for (const std::vector<int32_t>& loop : in.loops) {
    const solx::Vec3 n = newellVector(csg, loop.data(), loop.size());
    if (solx::dot(n, n) > solx::dot(ref, ref)) ref = n;
  }
  // When every loop has zero area, the facet is left with an empty result.
  if (solx::dot(ref, ref) == 0) return;  // no area
  solx::FacetTesselator t(true, csg.vertices, 0, solx::Trace::discard());
  // Under the positive winding rule, only regions that wind more than zero times about the given
  // normal are kept. Holes wind zero times, so neither pass keeps them.
  gluTessProperty(t.m_pTess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_POSITIVE);
  // The first pass gives the regions oriented along ref, and the second gives those oriented
  // against it. Each region therefore comes out once, with its own orientation.
  for (double sign : {1.0, -1.0}) {
    gluTessNormal(t.m_pTess, sign * ref.x, sign * ref.y, sign * ref.z);
    gluTessBeginPolygon(t.m_pTess, static_cast<solx::PolygonTesselator*>(&t));
    for (const std::vector<int32_t>& loop : in.loops) {
      gluTessBeginContour(t.m_pTess);
      for (int32_t v : loop) {
        const solx::Vec3& c = csg.vertices[size_t(v)].coords;
        double xyz[3] = {c.x, c.y, c.z};
        // The store vertex number is passed as the tessellator's per-vertex data.
        gluTessVertex(t.m_pTess, xyz, reinterpret_cast<void*>(intptr_t(v)));
      }
      gluTessEndContour(t.m_pTess);
    }
    gluTessEndPolygon(t.m_pTess);
  }
  // The tessellator's vertex numbers and loop ends are adopted as the facet's result, in the same
  // layout that the untriangulated path writes.
  solx::FacetLoops& result = out.editResult();
  result.outputVertexNos = t.newVertexNos;
  result.loops = t.newLoops;
}

// The result as the writers see it in a store: every vertex counts as an
// input vertex (so no border colour, no vertex classification), one facet
// per result facet with its loops, as triangles when `triangles`.
void storeResult(solx::CSG& csg, const Result& r, bool triangles) {
  // The store's vertices are replaced by the result's vertices. Counting them all as input
  // vertices keeps the writers from colouring or classifying any of them.
  csg.vertices.resize(r.vertices.size() / 3);
  for (size_t v = 0; v < csg.vertices.size(); v++)
    csg.vertices[v].coords = solx::Vec3(r.vertices[3 * v], r.vertices[3 * v + 1], r.vertices[3 * v + 2]);
  csg.nInputVertices = int32_t(csg.vertices.size());
  csg.facets.resize(r.facets.size());
  for (size_t f = 0; f < r.facets.size(); f++) {
    const Result::Facet& in = r.facets[f];
    solx::Facet& out = csg.facets[f];
    out.meshno = in.mesh;
    solx::FacetLoops& result = out.editResult();
    if (triangles && !allTriangles(in)) {
      triangulate(csg, in, out);
    } else {
      // Each loop's vertices are appended, followed by its end offset. For loops of 3 and 4
      // vertices, loops becomes {3, 7}, which is the layout collect reads.
      for (const std::vector<int32_t>& loop : in.loops) {
        for (int32_t v : loop) result.outputVertexNos.push_back(v);
        result.loops.push_back(int32_t(result.outputVertexNos.size()));
      }
    }
    result.n_same = int32_t(result.loops.size());
  }
}

}  // namespace

// A precision of 17 significant digits is enough to write any double exactly. STL files hold only
// triangles, so facets are triangulated only for STL. The PLY and STL writers take no precision.
void writeResult(const std::string& path, const Result& result, int precision) {
  const char* p = path.c_str();
  if (precision < 1 || precision > 17)
    throw Error(format("%s: precision %d: the value must be between 1 and 17", p, precision));
  checkResult(path, result);
  try {
    solx::CSG csg(solx::CSGParameters{}, solx::Trace::discard());
    const solx::MeshFormat kind = solx::meshFormatOf(p);
    storeResult(csg, result, kind == solx::MeshFormat::Stl);
    switch (kind) {
      case solx::MeshFormat::Obj: solx::writeResultOBJ(csg, p, false, precision); break;
      case solx::MeshFormat::Stl: solx::writeResultSTL(csg, p); break;
      case solx::MeshFormat::Ply: solx::writeResultPLY(csg, p, false, nullptr); break;
      default: solx::writeResultOFF(csg, p, false, nullptr, precision);
    }
  } catch (const solx::Failure& f) {
    throw Error(f.what());
  } catch (const std::length_error& e) {
    throw Error(format("%s: a table would exceed its maximum size (%s)", p, e.what()));
  }
}

// Fans each loop from its first vertex into triangles and adds a·(b×c), six times the signed
// volume of the tetrahedron that the triangle forms with the origin. For a=(1,0,0), b=(0,1,0),
// c=(0,0,1), the term is 1, so that tetrahedron adds 1/6. Loops with fewer than 3 vertices add
// nothing.
double volume(const Result& r) {
  const std::vector<double>& x = r.vertices;
  double sum = 0;
  for (const Result::Facet& f : r.facets)
    for (const std::vector<int32_t>& loop : f.loops) {
      if (loop.size() < 3) continue;
      const double* a = &x[3 * size_t(loop[0])];
      for (size_t i = 1; i + 1 < loop.size(); i++) {
        const double* b = &x[3 * size_t(loop[i])];
        const double* c = &x[3 * size_t(loop[i + 1])];
        sum += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0]);
      }
    }
  return sum / 6;
}

}  // namespace solimix
