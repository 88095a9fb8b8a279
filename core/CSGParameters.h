// Parameters read from the command line and copied into the store.
// Text fields borrow the command line's strings.
#pragma once

#include <cstdint>

namespace solx {

struct CSGParameters {
  int32_t max_in_leaf = 20;
  double split_threshold = 0.5;
  double min_volume = 1e-15;
  int32_t alloc_policy = 2;
  bool logging = false;
  int32_t verbosity = 0;
  int32_t tess = 0;
  int32_t he_sort_threshold = 12;
  int32_t parallel_nt = -1;
  int32_t parallel_depth = 0;
  int32_t parallel_min_npoly = 80;
  int32_t parallel_split_depth = 5;
  int32_t parallel_split_npoly = 1024;
  int32_t breadth_depth = 6;
  int32_t tight_bbox_depth = 0;
  const char* savenode_name = nullptr;
  const char* savenode_file = nullptr;
  int32_t saveface_fno = -1;
  const char* saveface_file = nullptr;
  int32_t followvertex = -2;  // -2 off, -1 follow followcoords, >= 0 a vertex
  double followcoords[3] = {0, 0, 0};
};

}  // namespace solx
