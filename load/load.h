// Mesh readers (OFF, OBJ, STL, PLY) and the combined OFF writer of the
// loaded input. Every failure that must stop the run throws Failure with a
// message naming the file; outputs are written to a temporary file and
// renamed into place, so no partial file is ever left behind.
#pragma once

#include <cstddef>
#include <vector>

#include "core/CSG.h"
#include "load/reader_support.h"

namespace solx {

void loadOFF(CSG& csg, const char* path, bool combined);
void addMeshFromObj(CSG& csg, const char* path);
// Reserves the tables once for all the OFF files about to be loaded, from
// their headers, so that loading many files never moves the tables.
void reserveForOFFFiles(CSG& csg, const std::vector<const char*>& paths);
// STL (ASCII or binary, told by the size) and PLY (ASCII, binary little or
// big endian); each file is one mesh.
void loadSTL(CSG& csg, const char* path);
void loadPLY(CSG& csg, const char* path);
void writeCombinedOFF(const CSG& csg, const char* path);
// The same readers on file contents already in memory (`name` stands for the
// path in messages); used by the fuzz targets.
void loadOFFFromMemory(CSG& csg, const char* data, size_t size, const char* name, bool combined);
void addMeshFromObjMemory(CSG& csg, const char* data, size_t size, const char* name);
void loadSTLFromMemory(CSG& csg, const char* data, size_t size, const char* name);
void loadPLYFromMemory(CSG& csg, const char* data, size_t size, const char* name);

// Reading and parsing apart, so that the next file can be read while one is
// parsed: read*Text takes a file whole into memory (with the reader's checks
// of a pipe's first bytes), parse*Text appends its meshes as load* does
// (the caller checks the room for another mesh first, as load* does before
// reading).
Text readOFFText(const char* path);
Text readOBJText(const char* path);
Text readSTLText(const char* path);
Text readPLYText(const char* path);
void parseOFFText(CSG& csg, const Text& text, const char* path, bool combined);
void parseOBJText(CSG& csg, const Text& text, const char* path);
void parseSTLText(CSG& csg, const Text& text, const char* path);
void parsePLYText(CSG& csg, const Text& text, const char* path);

// Several plain OFF files parsed at once, each into its own range of the
// tables, planned from the headers. plannedOFFCounts gives a text's counts
// when they can plan a range (false: parse the file on its own, which
// reports what is wrong with it); it reads nothing of the store, so files
// may be planned on several threads at once. parseOFFTextInRange fills the records of
// the range, which exist already, and touches nothing else of the store:
// the caller adds the mesh (meshVertexEnd, nmesh) once the parse succeeded.
// It throws the same failures as parseOFFText.
struct OffRange {
  const char* path = "";
  int32_t nv = 0, nf = 0;
  int32_t firstVertex = 0;  // number of the range's first vertex
  int32_t meshno = 0;
  Vertex* vertices = nullptr;  // the range's records
  Facet* facets = nullptr;
};
bool plannedOFFCounts(CSG& csg, const Text& text, int32_t& nv, int32_t& nf);
void parseOFFTextInRange(CSG& csg, const Text& text, const OffRange& range);

// File formats told by a path's extension (case-insensitive); Other for any
// extension that names none of these.
enum class MeshFormat { Other, Off, Obj, Stl, Ply };
MeshFormat meshFormatOf(const char* path);

}  // namespace solx
