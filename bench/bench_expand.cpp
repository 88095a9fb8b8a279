// Whole-process benchmark of "-kdtree.expand4inter": the intersection of 2 to
// 8 overlapping latitude/longitude spheres, timed end to end with and
// without the expansion. Prints the median wall times and their ratio per
// case (ratio < 1: the expansion is faster), and checks that both runs give
// the same result header.
//
//   bench_expand [--dir D] [--runs N] [--binary PATH] [--triangles T] [--spread S]
//
// The spheres have radius 1 and centres in a ball of radius S (default 0.8),
// so the box where all extents overlap is well inside the box of the input.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Bench programs link only the program's libraries: the generator is
// compiled in.
#include "tests/support/meshes.cpp"

extern char** environ;

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

// Wall time of one run in ms, or a negative value when it failed.
double spawnTimed(const std::string& bin, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

std::string defaultBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "solimix";
  std::string self(buf, size_t(n));
  return self.substr(0, self.rfind('/')) + "/../solimix";
}

std::string outputHeader(const std::string& path) {
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  return l2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, bin = defaultBinary();
  int runs = 5, triangles = 40000;
  double spread = 0.8;
  bool ownDir = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--binary" && i + 1 < argc) bin = argv[++i];
    else if (a == "--triangles" && i + 1 < argc) triangles = std::atoi(argv[++i]);
    else if (a == "--spread" && i + 1 < argc) spread = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--runs N] [--binary PATH] [--triangles T] [--spread S]\n", argv[0]);
      return 2;
    }
  }
  if (access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "solimix binary not found: %s (use --binary)\n", bin.c_str());
    return 2;
  }
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/bench_expand-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return 2;
    dir = b.data();
    ownDir = true;
  } else {
    mkdir(dir.c_str(), 0755);
  }
  std::printf("solimix %s, %d runs per case, spheres of ~%d triangles, centres within %.2f\n", bin.c_str(),
              runs, triangles, spread);
  std::printf("%6s %14s %14s %8s  %s\n", "meshes", "plain ms", "expand ms", "ratio", "result header");

  const Mesh base = solx_test::uvSphereWithTriangles(triangles, 1.0);
  int failures = 0;
  for (int count : {2, 3, 4, 5, 6, 8}) {
    std::vector<std::string> files;
    solx_test::Random rnd(9173u + uint32_t(count));
    for (int i = 0; i < count; i++) {
      Vec3 c = rnd.inBall(spread);
      Mesh m = solx_test::translate(solx_test::rotate(base, uint32_t(613 * count + i)), c);
      files.push_back(dir + "/s" + std::to_string(count) + "_" + std::to_string(i) + ".off");
      solx_test::writeOFF(m, files.back(), 10);
    }
    std::string header[2];
    std::vector<double> ms[2];
    bool ok = true;
    for (int expand = 0; expand < 2 && ok; expand++) {
      std::vector<std::string> args = {"-O", dir + "/out.off"};
      if (expand) args.push_back("-kdtree.expand4inter");
      args.insert(args.end(), files.begin(), files.end());
      ok = spawnTimed(bin, args) >= 0;  // warm-up
      header[expand] = outputHeader(dir + "/out.off");
    }
    // Alternate the two variants so that machine noise hits both alike.
    for (int r = 0; r < runs && ok; r++)
      for (int expand = 0; expand < 2 && ok; expand++) {
        std::vector<std::string> args = {"-O", dir + "/out.off"};
        if (expand) args.push_back("-kdtree.expand4inter");
        args.insert(args.end(), files.begin(), files.end());
        double t = spawnTimed(bin, args);
        ok = t >= 0;
        ms[expand].push_back(t);
      }
    for (const auto& f : files) std::remove(f.c_str());
    if (!ok) {
      std::printf("%6d FAILED\n", count);
      failures++;
      continue;
    }
    const double plain = median(ms[0]), expanded = median(ms[1]);
    std::printf("%6d %14.1f %14.1f %8.3f  %s%s\n", count, plain, expanded, expanded / plain, header[0].c_str(),
                header[0] == header[1] ? "" : ("  DIFFERS with expansion: " + header[1]).c_str());
  }
  std::remove((dir + "/out.off").c_str());
  if (ownDir) rmdir(dir.c_str());
  return failures ? 1 : 0;
}
