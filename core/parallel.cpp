#include "core/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

namespace solx {

#ifdef SOLIMIX_TSAN
// ThreadSanitizer does not see the synchronisation inside the TBB runtime
// (it is not instrumented), so TBB's own hand-over of its task objects shows
// as races. Under the sanitizer the parallel loops run on plain threads
// instead: the tasks, their lanes and the per-thread pools are the same,
// nested loops run on the thread that reaches them.
namespace {
thread_local int tThreads = 0;  // threads of the arena being run, 0 outside
thread_local int tSlot = 0;
thread_local bool tInTask = false;
}  // namespace
#endif

void populateInParallel(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
  const size_t page = 4096, part = size_t(8) << 20;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (e <= b) return;
  parallelFor((e - b + part - 1) / part, [&](size_t i) {
    const uintptr_t from = b + i * part, to = std::min<uintptr_t>(from + part, e);
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

int resolveThreadCount(int nt) {
  if (nt > 0) return nt;
  int cores = tbb::info::default_concurrency();
  return cores > 0 ? cores : 1;
}

// More threads than cores are allowed when asked for (the runtime would
// otherwise cap them at the number of cores, with a warning on stderr).
struct Workers::Arena {
  tbb::global_control limit;
  tbb::task_arena arena;
  explicit Arena(int threads)
      : limit(tbb::global_control::max_allowed_parallelism, size_t(threads)), arena(threads) {}
};

Workers::Workers(int threads) : threads_(threads), arena_(new Arena(threads)) {}

Workers::~Workers() = default;

// A worker thread that cannot be started (no room left for its stack under
// an address-space limit) comes out of the runtime as a plain
// runtime_error, or a system_error from std::thread: the run is out of
// memory, which the caller reports as such, instead of an unknown exception
// ending the process. The computation's own failures pass unchanged.
void Workers::run(const std::function<void()>& work) {
  try {
    runInArena(work);
  } catch (const std::system_error&) {
    throw std::bad_alloc();
  } catch (const std::runtime_error& e) {
    if (typeid(e) == typeid(std::runtime_error)) throw std::bad_alloc();
    throw;
  }
}

#ifndef SOLIMIX_TSAN

void Workers::runInArena(const std::function<void()>& work) {
  arena_->arena.execute([&] { work(); });
}

void parallelFor(size_t n, const std::function<void(size_t)>& body) {
  // One index per task: the indices are few and of very unequal cost
  // (kd-tree subtrees, ranges of facets).
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, n, 1),
      [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
      },
      tbb::simple_partitioner());
}

void parallelInvoke(const std::function<void()>& a, const std::function<void()>& b) {
  tbb::parallel_invoke([&] { a(); }, [&] { b(); });
}

int threadSlot() {
  int slot = tbb::this_task_arena::current_thread_index();
  return slot >= 0 ? slot : 0;
}

#else

void Workers::runInArena(const std::function<void()>& work) {
  const int before = tThreads;
  tThreads = threads_;
  work();
  tThreads = before;
}

void parallelFor(size_t n, const std::function<void(size_t)>& body) {
  if (tInTask || tThreads <= 1 || n < 2) {
    for (size_t i = 0; i < n; i++) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto drain = [&](int slot) {
    tSlot = slot;
    tInTask = true;
    for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    tInTask = false;
    tSlot = 0;
  };
  std::vector<std::thread> threads;
  for (int s = 1; s < tThreads && size_t(s) < n; s++) threads.emplace_back(drain, s);
  drain(0);
  for (std::thread& t : threads) t.join();
}

void parallelInvoke(const std::function<void()>& a, const std::function<void()>& b) {
  parallelFor(2, [&](size_t i) { i == 0 ? a() : b(); });
}

int threadSlot() { return tSlot; }

#endif

}  // namespace solx
