/*
 * Wraps an operation so that copies of a mesh take their original's state. Each group first clears
 * its copies' bits, then sets them from the original's bits when the original is known. withCopies
 * groups meshes by their original and returns the operation unwrapped when there are no groups.
 */
#include "core/copies_operation.h"

#include <utility>

namespace solx {

int CSGWithCopies::evaluate(const MeshPos& mp) const {
  MeshPos q = mp;
  for (const Group& g : groups) {
    q.known &= ~g.copies;
    q.inside &= ~g.copies;
    // An undecided original leaves its copies undecided too, so the wrapped operation sees them as
    // unknown.
    if (!q.isKnown(g.original)) continue;
    q.known |= g.copies;
    if (q.isInside(g.original)) q.inside |= g.copies;
  }
  return op->evaluate(q);
}

std::unique_ptr<CSGOperation> withCopies(std::unique_ptr<CSGOperation> op,
                                         const std::vector<int32_t>& copyOf) {
  std::vector<CSGWithCopies::Group> groups;
  for (size_t m = 0; m < copyOf.size(); m++) {
    const int32_t original = copyOf[m];
    if (original == int32_t(m)) continue;
    auto g = groups.begin();
    while (g != groups.end() && g->original != original) ++g;
    // Meshes with the same original share one group, so a single group can hold several copy bits.
    if (g == groups.end()) g = groups.insert(groups.end(), {original, 0});
    g->copies |= uint64_t(1) << m;
  }
  if (groups.empty()) return op;
  return std::make_unique<CSGWithCopies>(std::move(op), std::move(groups));
}

}  // namespace solx
