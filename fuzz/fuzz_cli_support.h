// Shared by the fuzz targets that run the whole program in process through
// runSolimix: a private working folder holding small fixture files, argv
// assembled by the target, and every file the run wrote removed afterwards.
// Paths handed to the program never contain '/', so whatever it writes
// stays inside the folder. The run alone happens in that folder: the
// fuzzer's own paths (corpus, dictionary) stay relative to where it started.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "driver/pipeline.h"

namespace solx_fuzz {

// Two overlapping boxes, an OBJ tetrahedron, a combined file of two meshes,
// and a visual hull input of two cameras looking at a square.
struct Fixture {
  const char* name;
  const char* text;
};

inline const Fixture kFixtures[] = {
    {"a.off",
     "OFF\n8 6 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
     "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n"},
    {"b.off",
     "OFF\n8 6 0\n0.5 0.25 0.25\n1.5 0.25 0.25\n1.5 1.25 0.25\n0.5 1.25 0.25\n"
     "0.5 0.25 1.25\n1.5 0.25 1.25\n1.5 1.25 1.25\n0.5 1.25 1.25\n"
     "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n"},
    {"c.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 2 3 4\nf 1 4 3\n"},
    {"m.off",
     "OFF\n8 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n0.2 0.2 0.2\n1.2 0.2 0.2\n0.2 1.2 0.2\n"
     "0.2 0.2 1.2\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n"
     "OFF\n4 4 0\n0.2 0.2 0.2\n1.2 0.2 0.2\n0.2 1.2 0.2\n0.2 0.2 1.2\n"
     "3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n"},
    {"calib.txt",
     "100 0 50 0\n0 100 50 0\n0 0 1 5\n"
     "0 0 -100 50\n0 100 0 50\n-1 0 0 5\n"},
    {"contours.txt",
     "0 4\n30 30\n70 30\n70 70\n30 70\n"
     "1 4\n30 30\n70 30\n70 70\n30 70\n"},
};

class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/solimix_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = tmpl;
    enter();
    for (const Fixture& f : kFixtures) {
      write(f.name, f.text, std::char_traits<char>::length(f.text));
      keep_.insert(f.name);
    }
    leave();
  }

  ~Workspace() {
    enter();
    keep_.clear();
    clean();
    leave();
    rmdir(dir_.c_str());
  }

  // Files named by the target are relative to the folder: write them
  // between enter() and leave(), or through run().
  void enter() {
    home_ = open(".", O_RDONLY | O_DIRECTORY);
    if (home_ < 0 || chdir(dir_.c_str()) != 0) {
      std::perror("solimix fuzz workspace");
      std::abort();
    }
  }
  void leave() {
    if (fchdir(home_) != 0) {
      std::perror("solimix fuzz workspace");
      std::abort();
    }
    close(home_);
  }

  static void write(const char* name, const void* data, size_t size) {
    FILE* f = std::fopen(name, "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  // Runs the program with stdout and stderr silenced, then removes what it
  // wrote.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "solimix");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    FILE* savedErr = stderr;
    stderr = null_;
    enter();
    int status = solx::runSolimix(int(args.size()), argv.data());
    stderr = savedErr;
    std::fflush(stdout);
    clean();
    leave();
    return status;
  }

  static Workspace& instance() {
    static Workspace w;
    return w;
  }

 private:
  void clean() {
    DIR* d = opendir(".");
    if (!d) return;
    std::vector<std::string> extra;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && !keep_.count(n)) extra.push_back(n);
    }
    closedir(d);
    for (const std::string& n : extra) std::remove(n.c_str());
  }

  std::string dir_;
  int home_ = -1;
  std::set<std::string> keep_;
  // Sanitizer and fuzzer reports write to descriptor 2 directly, so only
  // the program's own messages are lost.
  FILE* null_ = std::fopen("/dev/null", "w");
};

}  // namespace solx_fuzz
