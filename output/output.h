// Result and diagnostic writers. Outputs are written to a temporary file
// and renamed into place, so no partial file is ever left behind.
#pragma once

#include <cstdint>

#include "core/CSG.h"

namespace solx {

// Result writers.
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

// Diagnostic files.
void writeVertices(const CSG& csg, const char* path);
void writeTrimesh(const CSG& csg, const char* path);
void saveFacetEPS(const CSG& csg, const char* path, int fno, const int32_t* vertexNos, int n);
// Lets the earlier stages reach the diagnostic writers (-saveface).
void installDiagnosticHooks(CSG& csg);

}  // namespace solx
