// Whole-process benchmark: overlapping latitude/longitude spheres written as
// OFF files, then `solimix -O out.off s0.off ... sN.off` timed end to end
// (parsing included) over several runs. Prints the median wall time, the
// peak resident set of the child, and the per-stage times of one "-v" run.
//
//   bench_spheres [--dir D] [--runs N] [--binary PATH] [--triangles T] [--full] [--keep]
//
// --keep leaves the sphere files in D and lists the benchmarked argument
// lines in D/commands.txt (for measuring them with other tools).
//
// Targets: 8 spheres of 80k triangles intersected in under 160 ms, peak
// memory under 3x the input meshes' in-memory size (the store's vertex and
// facet tables).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/CSG.h"
// Bench programs link only the program's libraries: the generator is
// compiled in.
#include "tests/support/meshes.cpp"

extern char** environ;

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

struct Run {
  double ms = 0;
  long rssKiB = 0;
  int status = -1;
};

Run spawnTimed(const std::string& bin, const std::vector<std::string>& args,
               const std::string& stdoutPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  struct rusage ru;
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.rssKiB = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string defaultBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "solimix";
  std::string self(buf, n);
  return self.substr(0, self.rfind('/')) + "/../solimix";
}

long fileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

struct SphereSet {
  std::vector<std::string> files;
  size_t vertices = 0, facets = 0;
  long bytes = 0;
};

// count spheres of about `triangles` triangles, radius 1, centres in a ball
// of radius 0.5 (so all of them overlap), each randomly rotated.
SphereSet makeSpheres(const std::string& dir, int count, int triangles) {
  SphereSet s;
  Mesh base = solx_test::uvSphereWithTriangles(triangles, 1.0);
  solx_test::Random rnd(4242u + count);
  for (int i = 0; i < count; i++) {
    Vec3 c = rnd.inBall(0.5);
    Mesh m = solx_test::translate(solx_test::rotate(base, uint32_t(977 * count + i)), c);
    std::string path = dir + "/sphere" + std::to_string(count) + "_" + std::to_string(triangles) +
                       "_" + std::to_string(i) + ".off";
    solx_test::writeOFF(m, path, 10);
    s.files.push_back(path);
    s.vertices += m.points.size();
    s.facets += m.facets.size();
    s.bytes += fileSize(path);
  }
  return s;
}

std::string outputHeader(const std::string& path) {
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  return l2;
}

void stageTimes(const std::string& bin, std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), {"-v", "1111111111111"});
  std::string log = dir + "/verbose.txt";
  spawnTimed(bin, args, log);
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(" ms") != std::string::npos) std::printf("      %s\n", line.c_str());
}

std::vector<std::string> caseArgs(const std::string& dir, const SphereSet& s, const char* op) {
  std::vector<std::string> args = {"-O", dir + "/out.off"};
  if (*op) args.push_back(op);
  args.insert(args.end(), s.files.begin(), s.files.end());
  return args;
}

void benchCase(const std::string& bin, const std::string& dir, const SphereSet& s, const char* op,
               int runs, double targetMs) {
  const std::vector<std::string> args = caseArgs(dir, s, op);
  const std::string devnull = "/dev/null";
  Run warm = spawnTimed(bin, args, devnull);
  if (warm.status != 0) {
    std::printf("  %zu spheres %-7s FAILED (exit status %d)\n", s.files.size(), *op ? op : "-inter",
                warm.status);
    return;
  }
  std::vector<double> ms;
  long rss = warm.rssKiB;
  for (int i = 0; i < runs; i++) {
    Run r = spawnTimed(bin, args, devnull);
    ms.push_back(r.ms);
    rss = std::max(rss, r.rssKiB);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double tables = double(s.vertices * sizeof(solx::Vertex) + s.facets * sizeof(solx::Facet));
  const double raw = double(s.vertices * 24 + s.facets * 12);
  std::printf("  %zu spheres %-7s median %8.1f ms (min %.1f, max %.1f)", s.files.size(),
              *op ? op : "-inter", median, ms.front(), ms.back());
  if (targetMs > 0) std::printf("  target %.0f ms: %s", targetMs, median <= targetMs ? "met" : "NOT met");
  std::printf("\n      peak RSS %.1f MB = %.2fx store tables (%.1f MB), %.2fx raw mesh (%.1f MB)\n",
              rss / 1024.0, rss * 1024.0 / tables, tables / 1048576, rss * 1024.0 / raw,
              raw / 1048576);
  std::printf("      result header: %s\n", outputHeader(dir + "/out.off").c_str());
  stageTimes(bin, args, dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, bin = defaultBinary();
  int runs = 5, triangles = 80000;
  bool full = false, ownDir = false, keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--binary" && i + 1 < argc) bin = argv[++i];
    else if (a == "--triangles" && i + 1 < argc) triangles = std::atoi(argv[++i]);
    else if (a == "--full") full = true;
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--runs N] [--binary PATH] [--triangles T] [--full] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "solimix binary not found: %s (use --binary)\n", bin.c_str());
    return 2;
  }
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/bench_spheres-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return 2;
    dir = b.data();
    ownDir = true;
  } else {
    mkdir(dir.c_str(), 0755);
  }
  std::printf("solimix %s, files in %s, %d runs per case\n", bin.c_str(), dir.c_str(), runs);

  struct Set {
    int count, triangles;
    double targetMs;
  };
  std::vector<Set> sets = {{2, triangles, 0}, {8, triangles, triangles == 80000 ? 160.0 : 0.0}};
  if (full) {
    sets.push_back({16, 20000, 0});
    sets.push_back({2, 300000, 0});
    sets.push_back({8, 300000, 0});
  }
  std::vector<std::string> commands;
  for (const Set& set : sets) {
    SphereSet s = makeSpheres(dir, set.count, set.triangles);
    std::printf("%d spheres of %d triangles: %zu vertices, %zu facets, %.1f MB of OFF\n", set.count,
                int(s.facets / set.count), s.vertices, s.facets, s.bytes / 1048576.0);
    for (const char* op : {"", "-union"}) {
      benchCase(bin, dir, s, op, runs, *op ? 0.0 : set.targetMs);
      std::string line;
      for (const auto& a : caseArgs(dir, s, op)) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
    }
    if (!keep)
      for (const auto& f : s.files) std::remove(f.c_str());
  }
  std::remove((dir + "/out.off").c_str());
  std::remove((dir + "/verbose.txt").c_str());
  if (keep) {
    std::ofstream out(dir + "/commands.txt");
    for (const auto& c : commands) out << c << "\n";
  } else if (ownDir) {
    rmdir(dir.c_str());
  }
  return 0;
}
