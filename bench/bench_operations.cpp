// Micro-benchmark of the CSG operations: evaluate and in8 on random partial
// mesh positions, for every operation class. These run for every child cell
// of a split and up to eight times per candidate vertex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/bitvectors.h"

using namespace solx;

namespace {

constexpr int kMeshes = 8;

// Fixed seed, so every benchmark and every run sees the same positions; inside is masked by known,
// so every inside bit is also a known bit.
std::vector<MeshPos> randomPositions(size_t n) {
  std::mt19937_64 rng(12345);
  std::vector<MeshPos> out(n);
  uint64_t all = allMeshesMask(kMeshes);
  for (MeshPos& mp : out) {
    mp.known = rng() & all;
    mp.inside = rng() & mp.known;
  }
  return out;
}

// A table file for CSGLargeTable: one bit per inside pattern.
std::string writeLargeTable() {
  // The process id keeps concurrent benchmark processes from sharing one file; with kMeshes = 8
  // the table is (1 << 8) / 8 = 32 bytes, 256 bits.
  std::string path = "/tmp/bench_operations_table_" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int i = 0; i < (1 << kMeshes) / 8; i++) std::fputc((i * 37 + 11) & 0xff, f);
  std::fclose(f);
  return path;
}

// The index comes from the benchmark's range argument and matches the order of kNames; any index
// past 10 falls to CSGDither.
std::unique_ptr<CSGOperation> makeOperation(int which) {
  switch (which) {
    case 0: return std::make_unique<CSGIntersection>(kMeshes);
    case 1: return std::make_unique<CSGUnion>(kMeshes);
    case 2: return std::make_unique<CSGXOR>(kMeshes);
    case 3: return std::make_unique<CSGMinMesh>(kMeshes, 2);
    case 4: return std::make_unique<CSGMinMaxMesh>(kMeshes, 2, 5);
    case 5: return std::make_unique<CSGDiff>(kMeshes, 3);
    case 6: return std::make_unique<CSGInter2Union>(kMeshes, 3);
    case 7: return std::make_unique<CSGTable>(5, int32_t(0x6996a55a));
    case 8: {
      std::string path = writeLargeTable();
      auto op = std::make_unique<CSGLargeTable>(kMeshes, path.c_str());
      // Removed once the operation is constructed, so no table file is left behind.
      std::remove(path.c_str());
      return op;
    }
    case 9: return std::make_unique<CSGProgram>("01&23&|45*67-+");
    case 10: return std::make_unique<CSGAuBmC>();
    default: return std::make_unique<CSGDither>();
  }
}

const char* const kNames[] = {"inter", "union", "xor", "min2", "minmax2_5", "diff3",
                              "inter2union3", "table", "largetable", "program", "AuBmC", "dither"};
// Must equal the count of kNames and of the cases above, since DenseRange registers one benchmark
// per index 0 to 11.
constexpr int kOperations = 12;

void BM_evaluate(benchmark::State& state) {
  auto op = makeOperation(int(state.range(0)));
  std::vector<MeshPos> mps = randomPositions(4096);
  size_t i = 0;
  for (auto _ : state) {
    // DoNotOptimize keeps the result alive so the call is not optimised away.
    benchmark::DoNotOptimize(op->evaluate(mps[i]));
    // The mask wraps i back to 0 after 4095; it only works while the vector holds exactly 4096
    // positions, a power of two.
    i = (i + 1) & 4095;
  }
  state.SetLabel(kNames[state.range(0)]);
}

void BM_in8(benchmark::State& state) {
  auto op = makeOperation(int(state.range(0)));
  std::vector<MeshPos> mps = randomPositions(4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op->in8(mps[i], 0, 1, 2));
    i = (i + 1) & 4095;
  }
  state.SetLabel(kNames[state.range(0)]);
}

}  // namespace

BENCHMARK(BM_evaluate)->DenseRange(0, kOperations - 1);
BENCHMARK(BM_in8)->DenseRange(0, kOperations - 1);
BENCHMARK_MAIN();
