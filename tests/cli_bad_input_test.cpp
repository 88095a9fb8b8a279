// Odd inputs, odd outputs and faults through the real binary: pipes and
// devices as input, the mesh limit, option values that cannot serve the
// run, unwritable diagnostics, links, streams and signals as output. Each
// case checks the exit status, standard error, whether the output exists and,
// where the run is valid, the volume of the result against the exact value.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace {

using solx_test::RunResult;
using solx_test::TempDir;
using Words = std::vector<std::string>;

std::string example(const char* name) { return std::string(SOLIMIX_SOURCE_DIR) + "/examples/" + name; }

const std::string kCube = example("cube.off");               // [0,1]^3
const std::string kOffsetCube = example("offset_cube.off");  // [0.5,1.5]x[0.4,1.4]x[0.3,1.3]
const double kOverlap = 0.5 * 0.6 * 0.7;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool hasTemporary(const std::string& dir) {
  for (const std::string& n : listDir(dir))
    if (n.find(".tmp") != std::string::npos) return true;
  return false;
}

// Files of one case, in its own directory.
struct Scene {
  TempDir dir{"badinput"};
  std::string out = dir.file("out.off");
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = dir.file(name);
    solx_test::writeFile(path, text);
    return path;
  }
};

// A command: the program and its arguments (solimix itself, or a shell
// script that runs it with "$0" as the binary).
struct Command {
  std::string program;
  Words args;
};

Command solimix(const Words& args) { return {solx_test::solimixBinary(), args}; }
Command shell(const std::string& script, const Words& args) {
  Words all = {"-c", script, solx_test::solimixBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return {"/bin/sh", all};
}

Words repeat(const std::string& word, int n) { return Words(size_t(n), word); }
Words cat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A combined OFF of n triangles, each its own mesh (colours alternate).
std::string combinedTriangles(int n) {
  std::string s = "OFF\n3 " + std::to_string(n) + " 0\n0 0 0\n1 0 0\n0 1 0\n";
  for (int i = 0; i < n; i++) s += i % 2 ? "3 0 1 2 0.5 1 0.5\n" : "3 0 1 2 1 0.5 0.5\n";
  return s;
}

// n cameras looking down z from z = -5 (P = [I | (0,0,5)]), and a square
// silhouette for each.
std::string calibration(int n, const char* extra = "") {
  std::string s;
  for (int i = 0; i < n; i++) s += "1 0 0 0  0 1 0 0  0 0 1 5\n";
  return s + extra;
}
std::string squareContours(int n, const char* lastPoint = "0 1") {
  std::string s;
  for (int i = 0; i < n; i++)
    s += std::to_string(i) + " 4\n0 0\n1 0\n1 1\n" + (i + 1 == n ? lastPoint : "0 1") + "\n";
  return s;
}

// The unit cube moved by (dx, dy, dz), as OBJ.
std::string cubeObj(double dx = 0, double dy = 0, double dz = 0) {
  std::string s;
  for (int i = 0; i < 8; i++)
    s += "v " + std::to_string((i & 1) + dx) + " " + std::to_string((i >> 1 & 1) + dy) + " " +
         std::to_string((i >> 2 & 1) + dz) + "\n";
  return s + "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
}

// n disjoint unit cubes, one file each, no two faces in one plane.
Words separateCubes(const Scene& s, int n) {
  Words paths;
  for (int i = 0; i < n; i++) {
    paths.push_back(s.dir.file("cube" + std::to_string(i) + ".off"));
    const solx::Vec3 min(2.01 * i, 0.003 * i, 0.007 * i);
    solx_test::writeOFF(solx_test::box(min, min + solx::Vec3(1, 1, 1)), paths.back());
  }
  return paths;
}

struct Case {
  const char* name;
  std::function<Command(Scene&)> command;
  int exitStatus;
  Words errorHas;  // parts of standard error (empty: standard error is empty)
  double volume;   // of the result at scene.out; < 0: no result file may exist
};

TEST(BadInput, CommandLineTable) {
  const Case cases[] = {
      // Streams as input
      {"named pipe", [](Scene& s) {
         return shell("mkfifo \"$1/p\" || exit 9; cat \"$2\" > \"$1/p\" & \"$0\" -O \"$4\" \"$1/p\" \"$3\"",
                      {s.dir.path(), kCube, kOffsetCube, s.out});
       }, 0, {}, kOverlap},
      {"pipe on standard input", [](Scene& s) {
         return shell("cat \"$1\" | \"$0\" -union -O \"$3\" /dev/stdin \"$2\"", {kCube, kOffsetCube, s.out});
       }, 0, {}, 2 - kOverlap},
      {"OBJ from a pipe", [](Scene& s) {
         return shell("cat \"$1\" | \"$0\" -inobj -O \"$3\" \"$2\" /dev/stdin",
                      {s.file("c.obj", cubeObj()), s.file("d.obj", cubeObj(0.5, 0.4, 0.3)), s.out});
       }, 0, {}, kOverlap},
      {"/dev/zero as OFF", [](Scene& s) { return solimix({"-O", s.out, "/dev/zero", kCube}); },
       1, {"/dev/zero"}, -1},
      {"/dev/zero as OBJ", [](Scene& s) { return solimix({"-inobj", "-O", s.out, "/dev/zero", kCube}); },
       1, {"/dev/zero: not an OBJ file"}, -1},
      // The mesh limit
      {"65 input files", [](Scene& s) { return solimix(cat({"-O", s.out}, repeat(kCube, 65))); },
       1, {"cannot combine more than 64 meshes"}, -1},
      {"1000 input files", [](Scene& s) { return solimix(cat({"-O", s.out}, repeat(kCube, 1000))); },
       1, {"cannot combine more than 64 meshes"}, -1},
      {"64 input files are fine", [](Scene& s) { return solimix(cat({"-union", "-O", s.out}, separateCubes(s, 64))); },
       0, {}, 64},
      {"combined OFF with 65 meshes", [](Scene& s) {
         return solimix({"-incombined", "-O", s.out, s.file("all.off", combinedTriangles(65))});
       }, 1, {"cannot combine more than 64 meshes", "all.off"}, -1},
      {"65 cameras", [](Scene& s) {
         return solimix({"-contours", "-O", s.out, s.file("c.txt", squareContours(65)),
                         s.file("calib.txt", calibration(65))});
       }, 1, {"cannot combine more than 64 meshes", "c.txt"}, -1},
      // Option values that cannot serve the run
      {"program naming a missing mesh", [](Scene& s) {
         return solimix({"-csgprog", "09|", "-O", s.out, kCube, kOffsetCube});
       }, 1, {"\"09|\"", "mesh 9", "2 meshes"}, -1},
      {"NaN translation", [](Scene& s) {
         return solimix({"-random.translation", "nan", "-O", s.out, kCube, kOffsetCube});
       }, 1, {"-random.translation"}, -1},
      {"huge translation", [](Scene& s) {
         return solimix({"-random.translation", "1e308", "-O", s.out, kCube, kOffsetCube});
       }, 1, {"-random.translation"}, -1},
      {"NaN in a calibration matrix", [](Scene& s) {
         return solimix({"-contours", "-O", s.out, s.file("c.txt", squareContours(2)),
                         s.file("calib.txt", calibration(1, "1 0 0 0 0 1 0 0 0 0 nan 5\n"))});
       }, 1, {"calib.txt"}, -1},
      {"NaN contour point", [](Scene& s) {
         return solimix({"-contours", "-O", s.out, s.file("c.txt", squareContours(2, "nan 1")),
                         s.file("calib.txt", calibration(2))});
       }, 1, {"c.txt"}, -1},
      {"camera list beyond the cameras", [](Scene& s) {
         return solimix({"-contours", "-contourcams", "0,9", "-O", s.out, s.file("c.txt", squareContours(2)),
                         s.file("calib.txt", calibration(2))});
       }, 1, {"-contourcams", "camera 9", "2 cameras"}, -1},
      {"camera range beyond the cameras", [](Scene& s) {
         return solimix({"-contours", "-contourrange", "0,10", "-O", s.out, s.file("c.txt", squareContours(2)),
                         s.file("calib.txt", calibration(2))});
       }, 1, {"-contourrange", "2 cameras"}, -1},
      {"short truth table for 31 meshes", [](Scene& s) {
         return solimix(cat({"-csglargetable", s.file("t.bin", "x"), "-O", s.out}, repeat(kCube, 31)));
       }, 1, {"t.bin", "too short"}, -1},
      // Files
      {"unwritable vertices file", [](Scene& s) {
         return solimix({"-vertices", s.dir.file("none/v.dat"), "-O", s.out, kCube, kOffsetCube});
       }, 1, {"none/v.dat"}, -1},
      {"OBJ of random bytes", [](Scene& s) {
         std::string bytes;
         solx_test::Random rng(7);
         for (int i = 0; i < 3000; i++) bytes += char(int(rng.uniform() * 256));
         return solimix({"-inobj", "-O", s.out, s.file("c.obj", cubeObj()), s.file("noise.obj", bytes)});
       }, 1, {"noise.obj: not an OBJ file"}, -1},
      {"OBJ with vertices and no faces is an empty mesh", [](Scene& s) {
         return solimix({"-inobj", "-union", "-O", s.out, s.file("c.obj", cubeObj()),
                         s.file("e.obj", "# points only\nv 5 5 5\nv 6 5 5\n")});
       }, 0, {}, 1},
      {"OFF header without the edge count", [](Scene& s) {
         std::string text = solx_test::readFile(kCube);
         const size_t line2 = text.find('\n') + 1;
         const size_t end2 = text.find('\n', line2);
         text.replace(line2, end2 - line2, "8 6");
         return solimix({"-O", s.out, s.file("c.off", text), kOffsetCube});
       }, 0, {}, kOverlap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const Command cmd = c.command(scene);
    const RunResult r = solx_test::runProgram(cmd.program, cmd.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << solx_test::describe(r);
    if (c.errorHas.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& part : c.errorHas) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    if (c.volume < 0) {
      EXPECT_FALSE(solx_test::fileExists(scene.out));
      EXPECT_FALSE(hasTemporary(scene.dir.path()));
    } else {
      solx_test::expectValidSolid(scene.out, c.volume, 1e-9, -1);
    }
  }
}

// A short truth table is refused before the table (256 MiB for 31 meshes)
// is allocated.
TEST(BadInput, ShortTruthTableIsRefusedBeforeAllocating) {
  Scene s;
  RunResult r = solx_test::runSolimix(
      cat({"-csglargetable", s.file("t.bin", "x"), "-O", s.out}, repeat(kCube, 31)));
  ASSERT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  EXPECT_LT(r.maxRssKiB, 128 * 1024);
}

// Outputs that are not plain files in a folder: the link's target is written
// and the link stays; streams are written into, never replaced.
TEST(BadInput, OutputThroughLinksAndStreams) {
  {
    Scene s;
    ASSERT_EQ(mkdir(s.dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/result.off", s.dir.file("link.off").c_str()), 0);
    ASSERT_EQ(symlink("link.off", s.dir.file("link2.off").c_str()), 0);  // a chain, dangling at first
    RunResult r = solx_test::runSolimix({"-O", s.dir.file("link2.off"), kCube, kOffsetCube});
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    struct stat st;
    ASSERT_EQ(lstat(s.dir.file("link2.off").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(s.dir.file("link.off").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    solx_test::expectValidSolid(s.dir.file("real/result.off"), kOverlap, 1e-9, -1);
    EXPECT_FALSE(hasTemporary(s.dir.path()) || hasTemporary(s.dir.file("real")));
    // Once more, now that the target exists.
    r = solx_test::runSolimix({"-union", "-O", s.dir.file("link2.off"), kCube, kOffsetCube});
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    solx_test::expectValidSolid(s.dir.file("real/result.off"), 2 - kOverlap, 1e-9, -1);
    EXPECT_EQ(listDir(s.dir.path()).size(), 3u);
  }
  {
    Scene s;
    // Standard output is a regular file here: written through the stream,
    // after the message already printed.
    RunResult r = solx_test::runSolimix({"-O", "/dev/stdout", kCube, kOffsetCube});
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    const std::string message = "Storing output /dev/stdout\n";
    ASSERT_EQ(r.out.compare(0, message.size(), message), 0) << r.out;
    solx_test::writeFile(s.out, r.out.substr(message.size()));
    solx_test::expectValidSolid(s.out, kOverlap, 1e-9, -1);
  }
  {
    Scene s;
    const std::string fifo = s.dir.file("fifo"), copy = s.dir.file("copy.off");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    RunResult r = solx_test::runProgram(
        "/bin/sh", {"-c", "cat \"$1\" > \"$2\" & \"$0\" -O \"$1\" \"$3\" \"$4\"; s=$?; wait; exit $s",
                    solx_test::solimixBinary(), fifo, copy, kCube, kOffsetCube});
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    solx_test::expectValidSolid(copy, kOverlap, 1e-9, -1);
    EXPECT_FALSE(hasTemporary(s.dir.path()));
  }
}

// The process is frozen while its temporary result file exists, then sent
// the signal: it must end by that signal with neither the temporary file
// nor a result left. Runs where the write was not caught are retried.
TEST(BadInput, SignalWhileWritingRemovesTheTemporaryFile) {
  Scene s;
  const std::string a = s.dir.file("a.off"), b = s.dir.file("b.off");
  solx_test::writeOFF(solx_test::icosphere(5, 1.0, solx::Vec3(0.01, 0.02, 0.03)), a);
  solx_test::writeOFF(solx_test::icosphere(5, 1.0, solx::Vec3(0.31, 0.22, 0.13)), b);
  int caught[2] = {0, 0};
  for (int attempt = 0; attempt < 200 && (caught[0] == 0 || caught[1] == 0); attempt++) {
    const int sig = attempt % 2 ? SIGTERM : SIGINT;
    const int pid = solx_test::spawnProgram(solx_test::solimixBinary(), {"-union", "-O", s.out, a, b});
    const std::string tmp = s.out + ".tmp" + std::to_string(pid);
    bool signalled = false;
    for (;;) {
      siginfo_t info;
      if (solx_test::fileExists(tmp)) {
        kill(pid, SIGSTOP);
        info.si_pid = 0;
        waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
        if (info.si_code != CLD_STOPPED) break;  // ended first
        signalled = solx_test::fileExists(tmp);   // still writing while frozen
        if (signalled) kill(pid, sig);
        kill(pid, SIGCONT);
        break;
      }
      info.si_pid = 0;
      if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      usleep(200);
    }
    const RunResult r = solx_test::waitProgram(pid);
    if (signalled) {
      EXPECT_EQ(r.signal, sig) << solx_test::describe(r);
      EXPECT_FALSE(solx_test::fileExists(s.out));
      caught[sig == SIGTERM]++;
    } else {
      EXPECT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    }
    EXPECT_FALSE(hasTemporary(s.dir.path())) << "attempt " << attempt;
    std::remove(s.out.c_str());
  }
  EXPECT_GT(caught[0], 0);
  EXPECT_GT(caught[1], 0);
}

}  // namespace
