// GoogleTest assertions over the kit's solid validator.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/meshes.h"
#include "tests/support/solid_check.h"

namespace solx_test {

// Closed, well formed and |volume - expected| <= relTol * |expected| + absTol
// (absTol < 0: the bound for the result file's "%.10g" rounding, as in
// solidProblems).
::testing::AssertionResult isValidSolid(const ResultMesh& m, double expectedVolume, double relTol,
                                        double absTol = 0);
::testing::AssertionResult isValidSolid(const std::string& resultPath, double expectedVolume,
                                        double relTol, double absTol = 0);
// EXPECT_TRUE(isValidSolid(...)) in one call, for end-to-end tests.
void expectValidSolid(const std::string& resultPath, double expectedVolume, double relTol,
                      double absTol = 0);
void expectValidSolid(const Mesh& m, double expectedVolume, double relTol, double absTol = 0);
// Closed and well formed, volume not checked; returns the volume via out.
::testing::AssertionResult isClosedSolid(const std::string& resultPath, double* volume);

}  // namespace solx_test
