/*
 * Turns the argument words into CSGParameters and RunSettings through one option table. Each entry
 * holds a name, the number of words it takes and a parser that stores them into fields.
 * parseCommandLine walks argv left to right. A word naming an option is applied and its argument
 * words are skipped. Any other word starting with '-' ends the parse as unknown, and every other
 * word becomes an input file. checkAfterParsing then requires enough input files and turns on
 * logging for any log file. reportParseFailure prints the matching message and gives the exit
 * code.
 */
#include "driver/cmdline.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace solx {

namespace {

// The usage text lists only the common options; the option table below is
// the complete set.
const char kUsage[] =
    "Usage: solimix -O mesh.off [options] mesh_1.off ... mesh_N.off\n"
    "\n"
    " Compute CSG operation on a set of N meshses\n"
    "\n"
    "     Operation to perform\n"
    "\n"
    "-inter           intersection (default)\n"
    "-union           union\n"
    "-xor             XOR\n"
    "-min2            keep if at least 2 polyhedra\n"
    "-min-2           keep if at least n-2 polyhedra\n"
    "-diff k          union of k first polyhedra minus union of n-k others\n"
    "-csgprog '01&2|' binary tree of csg operations in postfix notation (0..9 = push this bit, & = and, | = or, * = xor).\n"
    "                 The example means (mesh0 inter mesh1) union mesh2\n"
    "\n"
    "     KDTree options\n"
    "\n"
    "-kdtree.expand4inter         build kdtree around intersection\n"
    "-kdtree.max_in_leaf M        set max nb of facets per leaf to M (default 20)\n"
    "-kdtree.split_threshold th   if volume of one of child cells < th * volume of parent cell, split parent in half\n"
    "-kdtree.keep_nodes           keep kdtree nodes when vertices are extracted\n"
    "-kdtree.log_stats file.log   stores exploration timings and statistics in file.log\n"
    "-kdtree.min_volume v         min volume of a kdtree cell. If smaller, don't subdivide more (is multiplied by bbox volume)\n"
    "-kdtree.breadth_depth d      explore breadth-first until depth d\n"
    "\n"
    "     Input (+ randomization to process degenerate cases)\n"
    "\n"
    "-random.seed N           set random seed\n"
    "-random.rotation         apply random rotation of all meshes before processing\n"
    "-random.translation R    apply separate random translation per mesh (max amplitude R)\n"
    "-random.revert N         revert flags. 1 = revert rotation, 2 = revert translation, 4 = merge vertices after revert (combine with bitwise or)\n"
    "-random.jitter mag       apply random jitter to contour pixel coordinates\n"
    "-incombined              input is a combined OFF with several meshes\n"
    "-contours                input is a list of contours + a calibration matrix\n"
    "-cropbbox xmin,ymin,zmin,xmax,ymax,zmax    crop input to this bbox\n"
    "-contourrange 1,6        use only cameras 1 to 5 (excluding 6) in contours\n"
    "-contourcams 2,5,7       use only cameras 2,5,7 in contours\n"
    "-contourdepth d          all cones are of height d\n"
    "\n"
    "     Output options\n"
    "\n"
    "-v 52203                  set verbosity of stage 0 to 5, stage 1 to 2, etc.\n"
    "-combined out.off         store out.off containing all meshes (with correct vertex numbers for visualization in meshlab)\n"
    "-shrink                   shrink facets in output (to view through edges)\n"
    "-tess                     tesselate output to convex polygons\n"
    "-tess3                    tesselate output to triangles\n"
    "-keepAllVertices          keep all vertices even if they do not belong to output polyhedron\n"
    "-trimesh out.dat          output mesh with vertices of triplets of facets\n"
    "-vertices out.dat         output vertices as triplets of facets\n"
    "-savenode name fname.off  output node name to file fname.off\n"
    "-saveface fno fname.eps   output facet fno to fname.eps\n"
    "-log_make_facets out.log  log times for makeFacets\n"
    "\n"
    "     Parallelization (if compiled with TBB enabled)\n"
    "\n"
    "-parallel.nt N         use N computation threads (default nb of cores)\n"
    "-parallel.depth d      switch to sequential above this depth\n"
    "-parallel.min_npoly N  switch to sequential when there are < N polys\n"
    "-parallel.split_depth  perform split in parallel below this depth\n"
    "-parallel.split_npoly  paralellize also over polygons when there are more than this\n"
    "\n"
    "solimix SVN version 6244 (online version 2.2)\n"
    "\n"
    ;

// Options added after the usage text above was settled are listed in a
// block of their own printed after it, so that the text stays as it is.
// Synopses are padded to the column of the "Input" block.
struct AdditionalOption {
  // Left column of the additional block, padded by additionalOptionsText to a fixed column.
  const char* synopsis;
  // Text printed after the padding, on the same line.
  const char* help;
};

// Printed only on -h, after the usage text. These options are also entries in kOptions, and that
// table is what makes them work.
const AdditionalOption kAdditionalOptions[] = {
    {"-random.auto", "if the exact run leaves the result open, rerun it with a random perturbation"},
    {"-contours.images", "visual hulls (intersection): intersect the cones in the cameras' images, not in the kd-tree (much faster; last digits differ)"},
    {"-precision N", "significant digits of the result's coordinates in OFF and OBJ (default 10, 17 reads back exactly)"},
};

// Bundles the two structures an option may write, so that one function type serves every option.
struct Context {
  CSGParameters& p;
  RunSettings& r;
};

// Applies an option from its argument words; returns false when they do not
// parse, in which case nothing has been changed.
using ApplyFn = bool (*)(Context& c, const char* name, char** args);

struct Option {
  const char* name;
  // Number of argv words after the name that the option takes. They reach apply as args[0] to
  // args[nargs - 1], whatever they look like.
  int nargs;
  // Receives the table's own name, which stays valid for the whole program, so setters may store
  // it.
  ApplyFn apply;
};

// A scan counts only when it converts every field it must: a "%d" that meets
// an empty word returns EOF, which is not a number.
bool scanInt(const char* s, int32_t& out) {
  // The scan goes to a local first, so a failed scan leaves the field unchanged, as ApplyFn
  // promises.
  int v;
  if (sscanf(s, "%d", &v) != 1) return false;
  out = v;
  return true;
}

bool scanDouble(const char* s, double& out) {
  // Same local-first rule as scanInt: the target changes only on a successful conversion.
  double v;
  if (sscanf(s, "%lf", &v) != 1) return false;
  out = v;
  return true;
}

// --- generic setters, instantiated per field

template <int32_t CSGParameters::*F>
bool paramInt(Context& c, const char*, char** a) { return scanInt(a[0], c.p.*F); }

// Each instantiation is bound to one double field through a member pointer, so the table names the
// field directly.
template <double CSGParameters::*F>
bool paramDouble(Context& c, const char*, char** a) { return scanDouble(a[0], c.p.*F); }

template <double RunSettings::*F>
bool runDouble(Context& c, const char*, char** a) { return scanDouble(a[0], c.r.*F); }

// Stores the pointer to the argv word itself. The text is not copied and lives as long as argv.
template <const char* RunSettings::*F>
bool runText(Context& c, const char*, char** a) {
  c.r.*F = a[0];
  return true;
}

template <InputMode M>
bool inputMode(Context& c, const char*, char**) {
  c.r.inputMode = M;
  return true;
}

template <OutputMode M>
bool outputMode(Context& c, const char*, char**) {
  c.r.outputMode = M;
  return true;
}

// T is 1 for -tess (convex polygons) or 3 for -tess3 (triangles), following the usage text.
template <int T>
bool tess(Context& c, const char*, char**) {
  c.p.tess = T;
  return true;
}

// Format 1 comes from -kdtree.log_stats and format 2 from -kdtree.log_stats2. Both write to the
// same file field, so the later option wins.
template <int Format>
bool treeLog(Context& c, const char*, char** a) {
  c.r.treeLogFile = a[0];
  c.r.treeLogFormat = Format;
  return true;
}

// --- operations

bool operation(Context& c, const char* name, char**) {
  // The option's own name selects the operation later, so the last operation option on the line is
  // the one that counts.
  c.r.operation = name;
  return true;
}

bool operationWithK(Context& c, const char* name, char** a) {
  // k is parsed before the name is stored, so a bad number leaves the previous operation in place.
  if (!scanInt(a[0], c.r.k)) return false;
  c.r.operation = name;
  return true;
}

bool operationMinMax(Context& c, const char* name, char** a) {
  int lo, hi;
  // Both numbers are required: "2,4" gives k = 2 and k2 = 4, while a lone "2" is rejected.
  if (sscanf(a[0], "%d,%d", &lo, &hi) != 2) return false;
  c.r.operation = name;
  c.r.k = lo;
  c.r.k2 = hi;
  return true;
}

bool operationWithText(Context& c, const char* name, char** a) {
  // The word is kept as given: a -csgprog program text or a -csglargetable file path, interpreted
  // later.
  c.r.operation = name;
  c.r.operationText = a[0];
  return true;
}

// --- kd-tree

bool expand4inter(Context& c, const char*, char**) {
  c.r.expand4inter = true;
  return true;
}

bool keepNodes(Context& c, const char*, char**) {
  // Policy 0 keeps the kd-tree nodes; checkAfterParsing forces the same value when a statistics
  // log is asked for.
  c.p.alloc_policy = 0;
  return true;
}

bool cropBox(Context& c, const char*, char** a) {
  double b[6];
  // Six comma-separated numbers in the usage order xmin,ymin,zmin,xmax,ymax,zmax are read into a
  // local array. A short list changes neither the box nor the crop flag.
  if (sscanf(a[0], "%lf,%lf,%lf,%lf,%lf,%lf", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return false;
  std::memcpy(c.r.cropBox, b, sizeof b);
  c.r.crop = true;
  return true;
}

// --- input, contours and perturbation

bool contourRange(Context& c, const char*, char** a) {
  // The end starts from its current value, so "3" sets only the first camera. Per the usage text,
  // "1,6" uses cameras 1 to 5.
  int first, end = c.r.contourEnd;  // the end camera is optional
  if (sscanf(a[0], "%d,%d", &first, &end) < 1) return false;
  c.r.contourFirst = first;
  c.r.contourEnd = end;
  return true;
}

// "2,5,7": integers separated by commas; reading stops at the first
// character after an integer that is not a comma, or when no integer
// follows a comma. The list must start with an integer.
bool contourCams(Context& c, const char*, char** a) {
  const char* s = a[0];
  int v, used;
  // %n records how many characters the number used, so s can step past it. Tracing "2,5,7": push
  // 2, step to ",5,7", read 5, skip the comma, push 5, then 7, and stop at the end. Repeated
  // -contourcams options append to the same list.
  if (sscanf(s, "%d%n", &v, &used) != 1) return false;
  for (;;) {
    c.r.contourCams.push_back(v);
    s += used;
    // A comma with no integer after it, as in "2,x", ends the list successfully with the values
    // read so far.
    if (*s != ',' || sscanf(s + 1, "%d%n", &v, &used) != 1) return true;
    s++;
  }
}

bool randomSeed(Context& c, const char*, char** a) { return scanInt(a[0], c.r.perturbation.seed); }

bool randomRotation(Context& c, const char*, char**) {
  c.r.perturbation.rotation = true;
  return true;
}

bool randomTranslation(Context& c, const char*, char** a) {
  return scanDouble(a[0], c.r.perturbation.translation);
}

bool randomAuto(Context& c, const char*, char**) {
  c.r.randomAuto = true;
  return true;
}

// Bit flags combined with OR, per the usage text: 1 reverts the rotation, 2 reverts the
// translation, 4 merges vertices after the revert.
bool randomRevert(Context& c, const char*, char** a) { return scanInt(a[0], c.r.revertFlags); }

// --- output and diagnostics

bool borderColor(Context& c, const char*, char** a) {
  float rgb[3];
  // All three floats must parse; the colour is copied only then.
  if (sscanf(a[0], "%f,%f,%f", &rgb[0], &rgb[1], &rgb[2]) != 3) return false;
  std::memcpy(c.r.borderColor, rgb, sizeof rgb);
  return true;
}

bool coneImages(Context& c, const char*, char**) {
  c.r.coneImages = true;
  return true;
}

bool precision(Context& c, const char*, char** a) { return scanInt(a[0], c.r.precision); }

bool saveNode(Context& c, const char*, char** a) {
  // Takes two words: the node's name, then the output file.
  c.p.savenode_name = a[0];
  c.p.savenode_file = a[1];
  return true;
}

bool saveFace(Context& c, const char*, char** a) {
  if (!scanInt(a[0], c.p.saveface_fno)) return false;
  c.p.saveface_file = a[1];
  return true;
}

bool followCoords(Context& c, const char*, char** a) {
  double x[3];
  if (sscanf(a[0], "%lf,%lf,%lf", &x[0], &x[1], &x[2]) != 3) return false;
  // Selecting a vertex by coordinates sets followvertex to -1. A -followvertex given earlier is
  // cancelled, and one given later overrides this value.
  std::memcpy(c.p.followcoords, x, sizeof x);
  c.p.followvertex = -1;
  return true;
}

// Searched linearly and the first exact match wins, so names must be unique. -O and -o set the
// same field.
const Option kOptions[] = {
    // operation
    {"-inter", 0, operation},
    {"-union", 0, operation},
    {"-xor", 0, operation},
    {"-min2", 0, operation},
    {"-min-2", 0, operation},
    {"-AuBmC", 0, operation},
    {"-BuCmA", 0, operation},
    {"-AmBiC", 0, operation},
    {"-dither", 0, operation},
    {"-diff", 1, operationWithK},
    {"-inter2union", 1, operationWithK},
    {"-csgtable", 1, operationWithK},
    {"-csgnmesh", 1, operationWithK},
    {"-csgminn", 1, operationWithK},
    {"-csgminmax", 1, operationMinMax},
    {"-csgprog", 1, operationWithText},
    {"-csglargetable", 1, operationWithText},
    // kd-tree
    {"-kdtree.expand4inter", 0, expand4inter},
    {"-kdtree.max_in_leaf", 1, paramInt<&CSGParameters::max_in_leaf>},
    {"-kdtree.split_threshold", 1, paramDouble<&CSGParameters::split_threshold>},
    {"-kdtree.min_volume", 1, paramDouble<&CSGParameters::min_volume>},
    {"-kdtree.keep_nodes", 0, keepNodes},
    {"-kdtree.alloc_policy", 1, paramInt<&CSGParameters::alloc_policy>},
    {"-kdtree.tight_bbox_depth", 1, paramInt<&CSGParameters::tight_bbox_depth>},
    {"-kdtree.breadth_depth", 1, paramInt<&CSGParameters::breadth_depth>},
    {"-kdtree.log_stats", 1, treeLog<1>},
    {"-kdtree.log_stats2", 1, treeLog<2>},
    {"-kdtree.save_off", 1, runText<&RunSettings::treeOffFile>},
    {"-cropbbox", 1, cropBox},
    {"-parallel.nt", 1, paramInt<&CSGParameters::parallel_nt>},
    {"-parallel.depth", 1, paramInt<&CSGParameters::parallel_depth>},
    {"-parallel.split_depth", 1, paramInt<&CSGParameters::parallel_split_depth>},
    {"-parallel.split_npoly", 1, paramInt<&CSGParameters::parallel_split_npoly>},
    {"-parallel.min_npoly", 1, paramInt<&CSGParameters::parallel_min_npoly>},
    // input and perturbation
    {"-incombined", 0, inputMode<InputMode::CombinedOff>},
    {"-inobj", 0, inputMode<InputMode::Obj>},
    {"-contours", 0, inputMode<InputMode::Contours>},
    {"-contourdepth", 1, runDouble<&RunSettings::contourDepth>},
    {"-contourrange", 1, contourRange},
    {"-contourcams", 1, contourCams},
    {"-random.seed", 1, randomSeed},
    {"-random.rotation", 0, randomRotation},
    {"-random.translation", 1, randomTranslation},
    {"-random.revert", 1, randomRevert},
    {"-random.jitter", 1, runDouble<&RunSettings::jitter>},
    {"-random.auto", 0, randomAuto},
    // output and diagnostics
    {"-O", 1, runText<&RunSettings::outputFile>},
    {"-o", 1, runText<&RunSettings::outputFile>},
    {"-shrink", 0, outputMode<OutputMode::Shrink>},
    {"-keepAllVertices", 0, outputMode<OutputMode::KeepAllVertices>},
    {"-save.border_color", 1, borderColor},
    {"-precision", 1, precision},
    {"-contours.images", 0, coneImages},
    {"-tess", 0, tess<1>},
    {"-tess3", 0, tess<3>},
    {"-combined", 1, runText<&RunSettings::combinedFile>},
    {"-trimesh", 1, runText<&RunSettings::trimeshFile>},
    {"-vertices", 1, runText<&RunSettings::verticesFile>},
    {"-log_make_facets", 1, runText<&RunSettings::facetLogFile>},
    {"-v", 1, runText<&RunSettings::verbosity>},
    {"-savenode", 2, saveNode},
    {"-saveface", 2, saveFace},
    {"-followvertex", 1, paramInt<&CSGParameters::followvertex>},
    {"-followcoords", 1, followCoords},
};

// Applies the option at argv[i]; returns the number of argument words it
// consumed, or -1 when argv[i] is no option or its arguments are missing or
// do not parse.
int applyOption(Context& c, int argc, char** argv, int i) {
  for (const Option& o : kOptions) {
    if (std::strcmp(argv[i], o.name) != 0) continue;
    // Rejects an option whose argument words run past argv. For example, with argc = 4, a one-word
    // option at i = 3 gets -1.
    if (i + o.nargs >= argc) return -1;
    // A failed parse is reported like an unknown word. For example, "-diff -union" fails on
    // "-union" and names "-diff" as the unknown argument.
    return o.apply(c, o.name, argv + i + 1) ? o.nargs : -1;
  }
  return -1;
}

ParseResult checkAfterParsing(CSGParameters& p, RunSettings& r) {
  // A combined file may hold all the meshes, but something must be read.
  size_t needed = r.inputMode == InputMode::CombinedOff ? 1 : 2;
  // A combined file can carry every mesh, so one file is enough in that mode. Otherwise at least
  // two are needed.
  if (r.infiles.size() < needed) return {ParseStatus::NotEnoughArgs, nullptr};
  // Any of the three log or dump files needs the logging parameter.
  if (r.treeLogFile || r.facetLogFile || r.treeOffFile) p.logging = true;
  // The statistics log walks the whole tree after the run: keep its nodes.
  if (r.treeLogFile) p.alloc_policy = 0;
  return {};
}

}  // namespace

int RunSettings::stageVerbosity(int stage) const {
  // One digit per stage, read from the -v word. For example, "52203" gives stage 1 verbosity 2,
  // and a stage past the end of the word gets 0.
  return std::strlen(verbosity) > size_t(stage) ? verbosity[stage] - '0' : 0;
}

ParseResult parseCommandLine(int argc, char** argv, CSGParameters& params, RunSettings& run) {
  Context c{params, run};
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // -h is checked before the table, wherever it appears, and ends the parse at once, ignoring
    // the words after it.
    if (std::strcmp(arg, "-h") == 0) return {ParseStatus::Usage, arg};
    int used = applyOption(c, argc, argv, i);
    if (used >= 0) {
      // Skips the option's argument words so they are not taken as input files.
      i += used;
    } else if (arg[0] == '-') {
      // An unmatched word starting with '-' ends the parse; no later word is read.
      return {ParseStatus::UnknownArgument, arg};
    } else {
      run.infiles.push_back(arg);
    }
  }
  return checkAfterParsing(params, run);
}

int reportParseFailure(const ParseResult& result) {
  // Returns 0 only for Ok and 1 for every failure status.
  switch (result.status) {
    case ParseStatus::Usage:
      fputs(kUsage, stderr);
      // The additional block follows the usage text, so the usage text itself stays unchanged.
      fputs(additionalOptionsText().c_str(), stderr);
      break;
    case ParseStatus::UnknownArgument:
      fprintf(stderr, "unknown argument %s\n", result.argument);
      break;
    case ParseStatus::NotEnoughArgs:
      printf("Not enough args, need at least 2 input meshes \n");
      break;
    case ParseStatus::Ok:
      return 0;
  }
  return 1;
}

// Returns the usage text alone, without the additional options block.
const char* usageText() { return kUsage; }

std::string additionalOptionsText() {
  std::string text = "     Additional options\n\n";
  for (const AdditionalOption& o : kAdditionalOptions) {
    text += o.synopsis;
    // Pads a synopsis shorter than 25 characters out to column 25; a longer or empty one gets a
    // single space. For example, "-random.auto" has 12 characters and gets 13 spaces.
    text.append(o.synopsis[0] && std::strlen(o.synopsis) < 25 ? 25 - std::strlen(o.synopsis) : 1, ' ');
    text += o.help;
    text += "\n";
  }
  return text + "\n";
}

}  // namespace solx
