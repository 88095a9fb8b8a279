// Builds the run's CSG operation object from the operation option.
#pragma once

#include <memory>

#include "core/bitvectors.h"

namespace solx {

// name: the operation option ("-inter", "-diff", ...); k, k2: its integer
// arguments; text: the -csgprog program or the -csglargetable file; nmesh:
// the number of meshes loaded. Throws Failure for an operation that cannot
// serve this run (a table too small for nmesh, a malformed program, an
// unreadable table file).
std::unique_ptr<CSGOperation> makeOperation(const char* name, int k, int k2, const char* text,
                                            int nmesh);

}  // namespace solx
