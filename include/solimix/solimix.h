// solimix: boolean combinations (CSG) of up to 64 closed polyhedral meshes in
// one pass, and visual hulls from silhouettes seen by calibrated cameras.
//
//   std::vector<solimix::Mesh> meshes{a, b};
//   solimix::Result r = solimix::compute(solimix::Operation::parse("-union"), meshes);
//   double v = solimix::volume(r);
//
// Every computation owns its state (generator, scratch tables, trace): two
// computations in one process give the results of two processes, and
// computations in separate threads may run at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace solimix {

// Bad operations, bad meshes and bad settings: the message says what is wrong.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A closed mesh: coordinates x y z of each vertex in turn, and facets as
// lists of vertex indices, counter-clockwise seen from outside.
struct Mesh {
  std::vector<double> coords;
  std::vector<std::vector<int32_t>> facets;
};

// Which points of space the result keeps, from the meshes that contain them
// (the family of the command line's operation options).
class Operation {
 public:
  // An operation option of the command line with its argument, e.g.
  // "-union", "-diff 2", "-min2", "-csgprog 01&2|", "-csgminmax 1,3",
  // "-csglargetable table.bin" (a truth table file, read at compute time).
  static Operation parse(const std::string& text);

  static Operation intersection();            // inside every mesh
  static Operation unite();                   // inside some mesh
  static Operation exclusiveOr();             // inside an odd number of meshes
  static Operation atLeast(int k);            // inside k meshes or more
  static Operation difference(int k);         // union of the first k minus union of the others
  static Operation program(const std::string& postfix);  // "01&2|": 0..9 push mesh, & | * combine
  static Operation truthTable(uint32_t bits);  // bit p: keep the pattern p (mesh m inside = bit m), up to 5 meshes

  const std::string& text() const { return text_; }  // as an option: "-diff 2"

 private:
  Operation() = default;
  std::string name_ = "-inter";
  int k_ = 0, k2_ = 0;
  std::string argument_;
  std::string text_ = "-inter";
  friend struct OperationAccess;
};

enum class Tessellation { Loops, ConvexPolygons, Triangles };

struct Settings {
  // kd-tree
  int maxInLeaf = 20;
  double splitThreshold = 0.5;
  double minVolume = 1e-15;
  // The exploration of the tree goes breadth-first down to this depth, then
  // depth-first (the command line's -kdtree.breadth_depth).
  int breadthDepth = 6;
  // The tree's root is first carved down to the overlap of the meshes'
  // extents, where an intersection can be (the command line's
  // -kdtree.expand4inter).
  bool expandForIntersection = false;
  // Visual hulls: an intersection of cones is computed in the cameras'
  // images instead of the kd-tree (the command line's -contours.images).
  // Much faster; the coordinates agree with the default's to rounding.
  bool coneImages = false;
  // The input cropped to a box, min x y z then max x y z (the command line's
  // -cropbbox); empty for none. Loops leaving the box are dropped, so a
  // result cut by the box is not closed.
  std::vector<double> cropBox;
  // Random rotation and per-mesh translations that take degenerate input
  // out of special position; the generator is seeded with `seed` for each
  // computation. revert: 1 rotation, 2 translations, 4 merge the vertices
  // moved back (bitwise or).
  bool randomRotation = false;
  double randomTranslation = 0;
  int32_t seed = 0;
  int revert = 0;
  Tessellation tessellation = Tessellation::Loops;
  // Trace of the computation: its level (0 none, as a -v digit of the
  // command line, for every stage) and where it goes; no sink, no trace.
  int32_t verbosity = 0;
  // Per stage, as the digits of the command line's -v string (0 load, 1
  // topology, 2 dump, 3 kd-tree, 4 vertices, 6 facets, 7 output; a missing
  // digit is 0); when not empty it replaces `verbosity`.
  std::string stageVerbosity;
  std::function<void(const char* text, size_t size)> trace;
  // Threads of the computation: 0 or less one per core (the command line's
  // default), 1 none started at all. The result, the trace and the errors
  // are the same for every count.
  int threads = 0;
};

// A calibrated camera: the 3x4 projection matrix, row by row.
struct Camera {
  double P[12];
};
// A silhouette's outline in one camera's image: x y pairs, one closed loop.
struct Contour {
  int camera = 0;
  std::vector<double> points;
};

struct Result {
  std::vector<double> vertices;  // x y z of each vertex used by a facet
  struct Facet {
    std::vector<std::vector<int32_t>> loops;  // the outer boundary and holes, or polygons/triangles
    int32_t mesh = 0;                         // input mesh (or cone) of the facet
    int32_t inputFacet = 0;                   // its facet number within that mesh
  };
  std::vector<Facet> facets;  // facets with at least one loop
  // Non-fatal problems met during the computation (degenerate geometry):
  // the result may be open when this is not empty.
  struct ErrorCount {
    std::string text;
    int32_t count = 0;
  };
  std::vector<ErrorCount> errors;
};

Result compute(const Operation& op, const std::vector<Mesh>& meshes, const Settings& settings = Settings());
// The visual hull: the cones of the contours (apex at each camera's
// optical centre, `depth` long) combined by `op` (usually the intersection).
Result visualHull(const Operation& op, const std::vector<Contour>& contours, const std::vector<Camera>& cameras,
                  double depth, const Settings& settings = Settings());

// Enclosed volume of a closed result (sum over its loops).
double volume(const Result& r);

// A mesh file, its format told by the extension as on the command line:
// .stl (ASCII or binary), .ply (ASCII or binary), .obj, OFF otherwise.
// STL corners with the same coordinates become one vertex. Throws Error
// naming the file and the problem.
Mesh readMesh(const std::string& path);

// Writes a result as the command line's "-O" does, in the format told by
// the extension: .obj, .stl (binary; loops cut into triangles), .ply
// (binary little endian, with the mesh number and colour of each loop), OFF
// for any other. `precision`: significant digits of the coordinates in the
// text formats, 1 to 17 (17 reads back bit for bit; PLY always holds
// doubles, STL floats). The file appears whole or not at all. Throws Error
// naming the file and the problem (a vertex number out of range, a
// coordinate that is not finite, a file that cannot be written).
void writeResult(const std::string& path, const Result& result, int precision = 10);

}  // namespace solimix
