// Threads of a computation. A store with more than one thread owns a
// Workers object: its tasks run in an arena of that many threads, apart from
// every other computation of the process. With one thread nothing here is
// used and no thread is started.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace solx {

// "-parallel.nt": N > 0 threads, anything else the number of cores.
int resolveThreadCount(int nt);

class Workers {
 public:
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int threads() const { return threads_; }
  // Runs `work` on the calling thread inside the arena; the parallel loops
  // below, called from it, use the arena's threads.
  void run(const std::function<void()>& work);

 private:
  void runInArena(const std::function<void()>& work);
  struct Arena;
  int threads_;
  std::unique_ptr<Arena> arena_;
};

// Calls body(i) for i in [0, n), in parallel, each index on its own; returns
// when all are done. Called from inside Workers::run.
void parallelFor(size_t n, const std::function<void(size_t)>& body);
// Runs a and b, possibly at the same time; returns when both are done.
void parallelInvoke(const std::function<void()>& a, const std::function<void()>& b);
// Faults in the pages of [p, p + bytes) ahead of their first writes, in
// parts shared by the threads of the arena: the kernel's clearing of fresh
// pages costs more than filling a large table, and is then not done by one
// thread alone. Best effort (the writes fault in what it leaves). Called
// from inside Workers::run.
void populateInParallel(void* p, size_t bytes);
// The calling thread's slot in the current arena, in [0, threads); 0
// outside any arena.
int threadSlot();

}  // namespace solx
