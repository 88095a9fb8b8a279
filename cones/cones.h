// Visual hull input: silhouette contours and camera calibration, and the
// cones they make. Every failure that must stop the run throws Failure with
// a message naming the file.
#pragma once

#include <vector>

#include "core/CSG.h"

namespace solx {

void loadContours(CSG& csg, const char* contourFile, const char* calibFile, double depth,
                  double jitter, int rangeFirst, int rangeEnd, const std::vector<int>* cams);
void makeCone(CSG& csg, int npt, const double* pts, const double* P, double depth);
bool invert4x4(double* out, const double* in, const Trace& trace = Trace());

}  // namespace solx
