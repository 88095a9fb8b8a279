// An operation over meshes of which some are exact copies of others (see
// load/mesh_copies.h). The kd-tree holds no polygon of a copy, so cells and
// vertices never learn its state; it is the state of its original at every
// point, and that is what the wrapped operation is given. The result is the
// operation's own on the copies, evaluated once per original.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/bitvectors.h"

namespace solx {

struct CSGWithCopies : CSGOperation {
  struct Group {
    int32_t original;
    uint64_t copies;  // mask of the meshes that are copies of `original`
  };
  std::unique_ptr<CSGOperation> op;
  std::vector<Group> groups;

  CSGWithCopies(std::unique_ptr<CSGOperation> op_, std::vector<Group> groups_)
      : op(std::move(op_)), groups(std::move(groups_)) {}
  int evaluate(const MeshPos& mp) const override;
};

// `op` itself when no mesh is a copy of another, else `op` wrapped.
// copyOf: per mesh, its original or itself (empty: no copies).
std::unique_ptr<CSGOperation> withCopies(std::unique_ptr<CSGOperation> op,
                                         const std::vector<int32_t>& copyOf);

}  // namespace solx
