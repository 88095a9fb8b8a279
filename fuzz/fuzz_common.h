// Shared by the reader fuzz targets: one store per input, failures of bad
// input (solx::Failure) are expected, anything else is a finding. Accepted
// input also goes through the topology, which must cope with any facets
// the readers let through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cones/cones.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "load/load.h"

namespace solx_fuzz {

// The readers' warnings go to standard output; keep the fuzzer's log readable.
inline void silenceStdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
}

template <class Read>
void readThenTopology(int presetMeshes, Read read) {
  solx::CSG csg{solx::CSGParameters{}};
  csg.nmesh = presetMeshes;
  try {
    read(csg);
  } catch (const solx::Failure&) {
    return;
  }
  csg.afterLoad();
}

}  // namespace solx_fuzz
