// Cancelling result loops that coincide with a loop of opposite orientation.
//
// Two meshes with common surface (identical copies, boxes sharing a face)
// become separate surfaces a translation apart under the random
// perturbation; once the revert has merged their vertices, the facets the
// operation keeps from both copies lie on top of each other. Where two loops
// name the same vertices in reverse order they bound nothing: both go, and
// the rest of the result stays closed (each removed edge took its reverse
// with it).
#pragma once

#include "core/CSG.h"

namespace solx {

// Removes every pair of loops whose vertex numbers, read cyclically, are the
// reverse of each other; returns the number of pairs removed. Loops left
// alone keep their order; n_same follows the loops removed from a facet.
int cancelOppositeLoops(CSG& csg);

}  // namespace solx
