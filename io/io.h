// Mesh readers and writers, contour/calibration input, result and diagnostic
// writers. Every failure that must stop the run throws Failure with a
// message naming the file; outputs are written to a temporary file and
// renamed into place, so no partial file is ever left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/CSG.h"

namespace solx {

constexpr int kMaxMeshes = 64;
extern const float meshColors[6][3];

// --- io/mesh_readers.cpp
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

// File formats told by a path's extension (case-insensitive); Other for any
// extension that names none of these.
enum class MeshFormat { Other, Off, Obj, Stl, Ply };
MeshFormat meshFormatOf(const char* path);

// --- io/result_writer.cpp
// border: three floats, or null for none. precision: significant digits of
// the coordinates in the text formats (10 by default; 17 reads back bit for
// bit).
void writeResultOFF(CSG& csg, const char* path, bool keepAllVertices, const float* border,
                    int precision = 10);
void writeResultOBJ(CSG& csg, const char* path, bool keepAllVertices, int precision = 10);
// Triangles of the loops, tessellated where a facet has other loops.
void writeResultSTL(CSG& csg, const char* path);
void writeResultPLY(CSG& csg, const char* path, bool keepAllVertices, const float* border);
void writeShrunkOFF(CSG& csg, const char* path, double factor);

// --- io/diagnostics.cpp
void writeVertices(const CSG& csg, const char* path);
void writeTrimesh(const CSG& csg, const char* path);
void saveFacetEPS(const CSG& csg, const char* path, int fno, const int32_t* vertexNos, int n);

// --- io/contours.cpp
void loadContours(CSG& csg, const char* contourFile, const char* calibFile, double depth,
                  double jitter, int rangeFirst, int rangeEnd, const std::vector<int>* cams);
void makeCone(CSG& csg, int npt, const double* pts, const double* P, double depth);
bool invert4x4(double* out, const double* in, const Trace& trace = Trace());

}  // namespace solx
