// solimix: CSG of N closed meshes, or visual hulls from silhouettes.
#include <malloc.h>

#include "driver/pipeline.h"

int main(int argc, char** argv) {
  // The tree's lists of pieces grow by doubling to megabytes. By default
  // the C library maps each block past 128 KiB afresh and unmaps it when
  // freed, so every growth clears new pages (a fault per 4 KiB) instead of
  // reusing the heap's; a run of the command line is one computation, so
  // its heap may keep such blocks.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return solx::runSolimix(argc, argv);
}
