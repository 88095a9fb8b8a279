// The command line: the parser through driver/cmdline.h, then the real
// binary's messages, streams, exit statuses and output files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "solimix/solimix.h"
#include "tests/support/cameras.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace {

using solx::CSGParameters;
using solx::InputMode;
using solx::OutputMode;
using solx::ParseStatus;
using solx::RunSettings;
using solx_test::RunResult;
using solx_test::TempDir;
using solx::Vec3;
using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Parser

// A parsed command line. The records borrow the words' strings, so the
// words live (and never move) as long as the records.
struct Parsed {
  // Owns the strings the parse reads, program name first; argv and the string fields of p and r
  // point into them, so this vector must not grow once argv is filled.
  Words words;
  // One pointer per word, in the order of words; &w[0] of a std::string is its null-terminated
  // buffer, which is what a C argv entry needs.
  std::vector<char*> argv;
  // Parser parameters, left at their defaults by the parse unless an option changes them;
  // DefaultsWithTwoInputFiles pins those defaults.
  CSGParameters p;
  // Run settings; infiles, operation, outputFile and other name fields are char pointers compared
  // with EXPECT_STREQ, so they point at the parsed words.
  RunSettings r;
  // Status of the parse and, for UnknownArgument, the offending word as given (an option's own
  // word when its arguments are missing or malformed).
  solx::ParseResult result;
};

// Allocated once and handed out by pointer, so the words the records point into stay at the
// address they had during the parse.
std::unique_ptr<Parsed> parse(const Words& args) {
  auto out = std::make_unique<Parsed>();
  // The program name fills argv[0], so the given args start at argv[1] and none of them is taken
  // as the program name.
  out->words.push_back("solimix");
  out->words.insert(out->words.end(), args.begin(), args.end());
  // Taken only after every insertion: a later push_back into words could reallocate, moving short
  // strings kept inside each std::string object and leaving these pointers stale.
  for (std::string& w : out->words) out->argv.push_back(&w[0]);
  // argc counts the program name too: for kTwoFiles it is 3.
  out->result = solx::parseCommandLine(int(out->argv.size()), out->argv.data(), out->p, out->r);
  return out;
}

// a is taken by value so the copy can be extended and returned; cat({"-O", out}, args) puts the
// options before args.
Words cat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two inputs meet the minimum the parser checks (InputCountCheck), so an option followed by these
// parses Ok unless the option itself is at fault; the files need not exist, as parsing alone
// succeeds with them.
const Words kTwoFiles = {"a.off", "b.off"};

// A bare command line of two inputs: every field read here keeps its default, so each option test
// below can tell its own effect from the default.
TEST(CommandLine, DefaultsWithTwoInputFiles) {
  auto c = parse(kTwoFiles);
  ASSERT_EQ(c->result.status, ParseStatus::Ok);
  ASSERT_EQ(c->r.infiles.size(), 2u);
  EXPECT_STREQ(c->r.infiles[0], "a.off");
  EXPECT_STREQ(c->r.infiles[1], "b.off");
  EXPECT_STREQ(c->r.operation, "-inter");
  EXPECT_EQ(c->r.inputMode, InputMode::Off);
  EXPECT_EQ(c->r.outputMode, OutputMode::Default);
  // Thirteen digits, one per stage that stageVerbosity reads; all zero means no stage messages.
  EXPECT_STREQ(c->r.verbosity, "0000000000000");
  // 7 = 1 | 2 | 4: revert rotation, revert translation and merge vertices after revert, the flags
  // the usage text lists.
  EXPECT_EQ(c->r.revertFlags, 7);
  EXPECT_EQ(c->r.contourFirst, 0);
  // -1 for the end camera, which -contourrange with a single number leaves as is
  // (ContourRangeWithOneNumberKeepsEndCamera).
  EXPECT_EQ(c->r.contourEnd, -1);
  EXPECT_EQ(c->r.contourDepth, 10.0);
  // A negative first component means no border colour; -save.border_color -1,0,0 is accepted as
  // that same state.
  EXPECT_EQ(c->r.borderColor[0], -1.0f);
  EXPECT_EQ(c->r.outputFile, nullptr);
  EXPECT_FALSE(c->p.logging);
  EXPECT_EQ(c->p.alloc_policy, 2);
  // -2 is distinct from a vertex index and from -1, the value -followcoords sets to mean that
  // coordinates are followed.
  EXPECT_EQ(c->p.followvertex, -2);
  EXPECT_EQ(c->p.max_in_leaf, 20);
}

// Every option: its effect with good arguments; as the last word (arguments
// missing) and with malformed arguments it is an unknown argument.
struct OptionCase {
  // The option word first, then exactly the arguments it consumes; the missing-arguments test
  // drops the last of them.
  Words good;             // the option and good arguments
  // Put in place of good[1]; the empty string for -csgnmesh shows that an empty number is refused
  // as well as letters.
  const char* malformed;  // a bad first argument, or null when any word is accepted
  // Run only after good followed by kTwoFiles has parsed Ok, on the records that parse filled.
  std::function<void(const Parsed&)> check;
};

// A function-local static built on the first call and shared by the three option tests below, so
// each option's good and bad arguments are written once.
const std::vector<OptionCase>& optionCases() {
  using P = const Parsed&;
  static const std::vector<OptionCase> cases = {
      // operation
      {{"-union"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-union"); }},
      {{"-xor"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-xor"); }},
      {{"-min2"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-min2"); }},
      {{"-min-2"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-min-2"); }},
      {{"-AuBmC"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-AuBmC"); }},
      {{"-BuCmA"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-BuCmA"); }},
      {{"-AmBiC"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-AmBiC"); }},
      {{"-dither"}, nullptr, [](P c) { EXPECT_STREQ(c.r.operation, "-dither"); }},
      {{"-diff", "2"}, "two", [](P c) { EXPECT_STREQ(c.r.operation, "-diff"); EXPECT_EQ(c.r.k, 2); }},
      {{"-inter2union", "3"}, "x",
       [](P c) { EXPECT_STREQ(c.r.operation, "-inter2union"); EXPECT_EQ(c.r.k, 3); }},
      {{"-csgtable", "150"}, "t",
       [](P c) { EXPECT_STREQ(c.r.operation, "-csgtable"); EXPECT_EQ(c.r.k, 150); }},
      {{"-csgnmesh", "2"}, "",
       [](P c) { EXPECT_STREQ(c.r.operation, "-csgnmesh"); EXPECT_EQ(c.r.k, 2); }},
      {{"-csgminn", "4"}, "n",
       [](P c) { EXPECT_STREQ(c.r.operation, "-csgminn"); EXPECT_EQ(c.r.k, 4); }},
      {{"-csgminmax", "1,3"}, "1",
       [](P c) {
         // -csgminmax fills both k and k2 from one comma-separated word; the malformed "1" shows
         // the second number is required.
         EXPECT_STREQ(c.r.operation, "-csgminmax");
         EXPECT_EQ(c.r.k, 1);
         EXPECT_EQ(c.r.k2, 3);
       }},
      {{"-csgprog", "01&2|"}, nullptr,
       [](P c) { EXPECT_STREQ(c.r.operation, "-csgprog"); EXPECT_STREQ(c.r.operationText, "01&2|"); }},
      {{"-csglargetable", "t.bin"}, nullptr,
       [](P c) {
         // The table file name is kept in operationText, the same field -csgprog uses, so
         // whichever of the two comes later wins (RepeatedOptionsLastWins).
         EXPECT_STREQ(c.r.operation, "-csglargetable");
         EXPECT_STREQ(c.r.operationText, "t.bin");
       }},
      // kd-tree
      {{"-kdtree.expand4inter"}, nullptr, [](P c) { EXPECT_TRUE(c.r.expand4inter); }},
      {{"-kdtree.max_in_leaf", "7"}, "abc", [](P c) { EXPECT_EQ(c.p.max_in_leaf, 7); }},
      {{"-kdtree.split_threshold", "0.25"}, "x", [](P c) { EXPECT_EQ(c.p.split_threshold, 0.25); }},
      {{"-kdtree.min_volume", "1e-9"}, "v", [](P c) { EXPECT_EQ(c.p.min_volume, 1e-9); }},
      {{"-kdtree.keep_nodes"}, nullptr, [](P c) { EXPECT_EQ(c.p.alloc_policy, 0); }},
      {{"-kdtree.alloc_policy", "3"}, "z", [](P c) { EXPECT_EQ(c.p.alloc_policy, 3); }},
      {{"-kdtree.tight_bbox_depth", "4"}, "d", [](P c) { EXPECT_EQ(c.p.tight_bbox_depth, 4); }},
      {{"-kdtree.breadth_depth", "9"}, "d", [](P c) { EXPECT_EQ(c.p.breadth_depth, 9); }},
      {{"-kdtree.log_stats", "t.log"}, nullptr,
       [](P c) { EXPECT_STREQ(c.r.treeLogFile, "t.log"); EXPECT_EQ(c.r.treeLogFormat, 1); }},
      {{"-kdtree.log_stats2", "t.log"}, nullptr,
       [](P c) { EXPECT_STREQ(c.r.treeLogFile, "t.log"); EXPECT_EQ(c.r.treeLogFormat, 2); }},
      {{"-kdtree.save_off", "t.off"}, nullptr, [](P c) { EXPECT_STREQ(c.r.treeOffFile, "t.off"); }},
      {{"-cropbbox", "0,1,2,3,4,5.5"}, "0,0,0,1,1",
       [](P c) {
         // Six numbers are needed: the malformed case with five is refused as a whole and sets
         // nothing to check.
         EXPECT_TRUE(c.r.crop);
         // Each value is exactly representable as a double, so the exact comparison below holds
         // after parsing.
         const double want[6] = {0, 1, 2, 3, 4, 5.5};
         for (int i = 0; i < 6; i++) EXPECT_EQ(c.r.cropBox[i], want[i]) << i;
       }},
      {{"-parallel.nt", "3"}, "x", [](P c) { EXPECT_EQ(c.p.parallel_nt, 3); }},
      {{"-parallel.depth", "4"}, "x", [](P c) { EXPECT_EQ(c.p.parallel_depth, 4); }},
      {{"-parallel.split_depth", "6"}, "x", [](P c) { EXPECT_EQ(c.p.parallel_split_depth, 6); }},
      {{"-parallel.split_npoly", "99"}, "x", [](P c) { EXPECT_EQ(c.p.parallel_split_npoly, 99); }},
      {{"-parallel.min_npoly", "7"}, "x", [](P c) { EXPECT_EQ(c.p.parallel_min_npoly, 7); }},
      // input and perturbation
      {{"-incombined"}, nullptr, [](P c) { EXPECT_EQ(c.r.inputMode, InputMode::CombinedOff); }},
      {{"-inobj"}, nullptr, [](P c) { EXPECT_EQ(c.r.inputMode, InputMode::Obj); }},
      {{"-contours"}, nullptr, [](P c) { EXPECT_EQ(c.r.inputMode, InputMode::Contours); }},
      {{"-contourdepth", "2.5"}, "deep", [](P c) { EXPECT_EQ(c.r.contourDepth, 2.5); }},
      {{"-contourrange", "1,6"}, "x,6",
       [](P c) { EXPECT_EQ(c.r.contourFirst, 1); EXPECT_EQ(c.r.contourEnd, 6); }},
      {{"-contourcams", "2,5,7"}, "a",
       [](P c) { EXPECT_EQ(c.r.contourCams, (std::vector<int>{2, 5, 7})); }},
      {{"-random.seed", "42"}, "s", [](P c) { EXPECT_EQ(c.r.perturbation.seed, 42); }},
      {{"-random.rotation"}, nullptr, [](P c) { EXPECT_TRUE(c.r.perturbation.rotation); }},
      {{"-random.translation", "0.01"}, "r",
       [](P c) { EXPECT_EQ(c.r.perturbation.translation, 0.01); }},
      {{"-random.revert", "3"}, "all", [](P c) { EXPECT_EQ(c.r.revertFlags, 3); }},
      {{"-random.jitter", "0.5"}, "j", [](P c) { EXPECT_EQ(c.r.jitter, 0.5); }},
      {{"-random.auto"}, nullptr, [](P c) { EXPECT_TRUE(c.r.randomAuto); }},
      // output and diagnostics
      {{"-O", "out.off"}, nullptr, [](P c) { EXPECT_STREQ(c.r.outputFile, "out.off"); }},
      {{"-o", "out.off"}, nullptr, [](P c) { EXPECT_STREQ(c.r.outputFile, "out.off"); }},
      {{"-shrink"}, nullptr, [](P c) { EXPECT_EQ(c.r.outputMode, OutputMode::Shrink); }},
      {{"-keepAllVertices"}, nullptr,
       [](P c) { EXPECT_EQ(c.r.outputMode, OutputMode::KeepAllVertices); }},
      {{"-save.border_color", "1,0,0.5"}, "1,0",
       [](P c) {
         // Three components as floats; 0.5 is exact in float, and the malformed "1,0" with two
         // components is refused.
         EXPECT_EQ(c.r.borderColor[0], 1.0f);
         EXPECT_EQ(c.r.borderColor[1], 0.0f);
         EXPECT_EQ(c.r.borderColor[2], 0.5f);
       }},
      {{"-tess"}, nullptr, [](P c) { EXPECT_EQ(c.p.tess, 1); }},
      {{"-tess3"}, nullptr, [](P c) { EXPECT_EQ(c.p.tess, 3); }},
      {{"-combined", "c.off"}, nullptr, [](P c) { EXPECT_STREQ(c.r.combinedFile, "c.off"); }},
      {{"-trimesh", "t.dat"}, nullptr, [](P c) { EXPECT_STREQ(c.r.trimeshFile, "t.dat"); }},
      {{"-vertices", "v.dat"}, nullptr, [](P c) { EXPECT_STREQ(c.r.verticesFile, "v.dat"); }},
      {{"-log_make_facets", "f.log"}, nullptr,
       [](P c) { EXPECT_STREQ(c.r.facetLogFile, "f.log"); }},
      {{"-v", "52203"}, nullptr, [](P c) { EXPECT_STREQ(c.r.verbosity, "52203"); }},
      {{"-savenode", "<12>", "n.off"}, nullptr,
       [](P c) {
         // Two words are consumed; any word is accepted as a node name, so there is no malformed
         // case and "<12>" is stored as given.
         EXPECT_STREQ(c.p.savenode_name, "<12>");
         EXPECT_STREQ(c.p.savenode_file, "n.off");
       }},
      {{"-saveface", "7", "f.eps"}, "x",
       [](P c) { EXPECT_EQ(c.p.saveface_fno, 7); EXPECT_STREQ(c.p.saveface_file, "f.eps"); }},
      {{"-followvertex", "12"}, "v", [](P c) { EXPECT_EQ(c.p.followvertex, 12); }},
      {{"-followcoords", "1,2,3.5"}, "1,2",
       [](P c) {
         // -1 marks that coordinates are followed instead of a vertex index, which is why
         // -followvertex and -followcoords overwrite each other.
         EXPECT_EQ(c.p.followvertex, -1);
         EXPECT_EQ(c.p.followcoords[0], 1.0);
         EXPECT_EQ(c.p.followcoords[1], 2.0);
         EXPECT_EQ(c.p.followcoords[2], 3.5);
       }},
  };
  // A reference to the static list: the cases are built once and never copied per test.
  return cases;
}

// Each option with good arguments, then the two files: an infiles count of 2 proves the option
// consumed exactly its arguments, since a leftover argument would be counted as a third input.
TEST(CommandLine, EveryOptionTakesEffectWithGoodArguments) {
  for (const OptionCase& oc : optionCases()) {
    // Names the option in any failure, since the loop runs every case in one test.
    SCOPED_TRACE(oc.good[0]);
    auto c = parse(cat(oc.good, kTwoFiles));
    ASSERT_EQ(c->result.status, ParseStatus::Ok);
    EXPECT_EQ(c->r.infiles.size(), 2u);  // arguments are consumed, not taken as inputs
    oc.check(*c);
  }
}

// Options are put after the files with their last argument left off, e.g. a.off b.off -saveface 7,
// which must be UnknownArgument naming -saveface rather than 7.
TEST(CommandLine, OptionWithMissingArgumentsIsUnknown) {
  for (const OptionCase& oc : optionCases()) {
    // An option without arguments cannot lack one, so it has no case here.
    if (oc.good.size() == 1) continue;
    // Every argument but the last present: still missing.
    Words args = cat(kTwoFiles, Words(oc.good.begin(), oc.good.end() - 1));
    auto c = parse(args);
    EXPECT_EQ(c->result.status, ParseStatus::UnknownArgument) << oc.good[0];
    // The word reported is the option, not the last word present, even when some of its arguments
    // were read.
    EXPECT_STREQ(c->result.argument, oc.good[0].c_str());
  }
}

// The first argument is replaced, e.g. -diff two a.off b.off, which must be refused as
// UnknownArgument naming -diff.
TEST(CommandLine, OptionWithMalformedArgumentsIsUnknown) {
  for (const OptionCase& oc : optionCases()) {
    // Null means any word is a valid first argument (file names, program text, verbosity string),
    // so nothing can be malformed.
    if (!oc.malformed) continue;
    Words bad = oc.good;
    // Only the first argument changes; for -saveface x f.eps the file name stays, so the failure
    // comes from the number alone.
    bad[1] = oc.malformed;
    auto c = parse(cat(bad, kTwoFiles));
    EXPECT_EQ(c->result.status, ParseStatus::UnknownArgument) << oc.good[0] << " " << oc.malformed;
    EXPECT_STREQ(c->result.argument, oc.good[0].c_str());
  }
}

// Words that are not options, reported verbatim: a lone dash, a double dash, wrong letter case, a
// known option with trailing text (-O2x, -h2) and a prefix shared by several options (-kdtree).
TEST(CommandLine, UnknownArgumentsAreReportedAsGiven) {
  for (const char* arg : {"-", "--inter", "-Inter", "-O2x", "-kdtree", "-h2"}) {
    auto c = parse(cat(kTwoFiles, {arg}));
    EXPECT_EQ(c->result.status, ParseStatus::UnknownArgument) << arg;
    EXPECT_STREQ(c->result.argument, arg);
  }
}

TEST(CommandLine, ArgumentsAreReadInOrder) {
  // An option's argument is consumed even when it looks like an option.
  auto c = parse({"-O", "-h", "a.off", "b.off"});
  EXPECT_EQ(c->result.status, ParseStatus::Ok);
  EXPECT_STREQ(c->r.outputFile, "-h");
  // The first offending word stops the parse.
  EXPECT_EQ(parse({"-bogus", "-h"})->result.status, ParseStatus::UnknownArgument);
  EXPECT_EQ(parse({"-h", "-bogus"})->result.status, ParseStatus::Usage);
  EXPECT_EQ(parse({"a.off", "-h"})->result.status, ParseStatus::Usage);
  // Numbers are read with scanf: trailing text after the number is ignored.
  EXPECT_EQ(parse(cat({"-kdtree.max_in_leaf", "12abc"}, kTwoFiles))->p.max_in_leaf, 12);
}

// For every option below a later occurrence replaces the earlier value, except -contourcams, whose
// lists are appended.
TEST(CommandLine, RepeatedOptionsLastWins) {
  using P = const Parsed&;
  struct Case {
    Words args;
    std::function<void(P)> check;
  };
  // Several pairs share one field: -csgprog and -csglargetable share operationText, -followcoords
  // and -followvertex share followvertex, and -shrink and -keepAllVertices share outputMode, so
  // the order decides.
  const Case cases[] = {
      {{"-kdtree.max_in_leaf", "5", "-kdtree.max_in_leaf", "7"},
       [](P c) { EXPECT_EQ(c.p.max_in_leaf, 7); }},
      {{"-O", "a.out", "-o", "b.out"}, [](P c) { EXPECT_STREQ(c.r.outputFile, "b.out"); }},
      {{"-union", "-diff", "2", "-inter"}, [](P c) { EXPECT_STREQ(c.r.operation, "-inter"); }},
      {{"-csgprog", "01|", "-csglargetable", "t.bin"},
       [](P c) { EXPECT_STREQ(c.r.operationText, "t.bin"); }},
      {{"-incombined", "-inobj"}, [](P c) { EXPECT_EQ(c.r.inputMode, InputMode::Obj); }},
      {{"-contours", "-incombined"}, [](P c) { EXPECT_EQ(c.r.inputMode, InputMode::CombinedOff); }},
      {{"-tess3", "-tess"}, [](P c) { EXPECT_EQ(c.p.tess, 1); }},
      {{"-kdtree.log_stats", "a.log", "-kdtree.log_stats2", "b.log"},
       [](P c) { EXPECT_STREQ(c.r.treeLogFile, "b.log"); EXPECT_EQ(c.r.treeLogFormat, 2); }},
      {{"-followcoords", "1,2,3", "-followvertex", "5"}, [](P c) { EXPECT_EQ(c.p.followvertex, 5); }},
      {{"-followvertex", "5", "-followcoords", "1,2,3"}, [](P c) { EXPECT_EQ(c.p.followvertex, -1); }},
      {{"-keepAllVertices", "-shrink"}, [](P c) { EXPECT_EQ(c.r.outputMode, OutputMode::Shrink); }},
      {{"-shrink", "-keepAllVertices"},
       [](P c) { EXPECT_EQ(c.r.outputMode, OutputMode::KeepAllVertices); }},
      {{"-contourcams", "2,5,7", "-contourcams", "1"},
       [](P c) { EXPECT_EQ(c.r.contourCams, (std::vector<int>{2, 5, 7, 1})); }},
  };
  for (const Case& cs : cases) {
    // The first and last words identify a case in a failure, as each case differs in those.
    SCOPED_TRACE(cs.args[0] + " ... " + cs.args.back());
    auto c = parse(cat(cs.args, kTwoFiles));
    ASSERT_EQ(c->result.status, ParseStatus::Ok);
    cs.check(*c);
  }
}

// Numbers are read while a comma follows; the first other character ends the list without failing
// the parse: "2;5" gives {2}, "2,5,x" and "2,5," give {2, 5}, and a negative camera is kept.
TEST(CommandLine, ContourCameraListStopsAtFirstNonComma) {
  struct Case {
    const char* text;
    std::vector<int> cams;
  };
  for (const Case& cs : {Case{"2,5,7", {2, 5, 7}}, Case{"3", {3}}, Case{"2;5", {2}},
                         Case{"2,5,x", {2, 5}}, Case{"2,5,", {2, 5}}, Case{"-1,4", {-1, 4}}}) {
    auto c = parse(cat({"-contourcams", cs.text}, kTwoFiles));
    ASSERT_EQ(c->result.status, ParseStatus::Ok) << cs.text;
    EXPECT_EQ(c->r.contourCams, cs.cams) << cs.text;
  }
}

// One number sets the first camera and leaves the end at its default -1.
TEST(CommandLine, ContourRangeWithOneNumberKeepsEndCamera) {
  auto c = parse(cat({"-contourrange", "3"}, kTwoFiles));
  ASSERT_EQ(c->result.status, ParseStatus::Ok);
  EXPECT_EQ(c->r.contourFirst, 3);
  EXPECT_EQ(c->r.contourEnd, -1);
}

// -1 parses as a number like any other, leaving a negative first component, the same "no border
// colour" state as the default.
TEST(CommandLine, BorderColourMinusOneIsAcceptedAsNone) {
  auto c = parse(cat({"-save.border_color", "-1,0,0"}, kTwoFiles));
  ASSERT_EQ(c->result.status, ParseStatus::Ok);
  EXPECT_LT(c->r.borderColor[0], 0.0f);
}

// Any log option turns logging on; both statistics logs also force alloc_policy 0 (as
// -kdtree.keep_nodes does), while -log_make_facets and -kdtree.save_off leave the policy as set.
TEST(CommandLine, LogOptionsSetLoggingAndKeepTheTreeForStatistics) {
  struct Case {
    Words args;
    bool logging;
    int allocPolicy;
  };
  // The last case puts -kdtree.alloc_policy 3 after the statistics log and still gets 0, so the
  // override is applied after all words are read.
  const Case cases[] = {
      {{}, false, 2},
      {{"-kdtree.log_stats", "t.log"}, true, 0},
      {{"-kdtree.log_stats2", "t.log"}, true, 0},
      {{"-log_make_facets", "f.log"}, true, 2},
      {{"-kdtree.save_off", "t.off"}, true, 2},
      {{"-kdtree.alloc_policy", "3", "-log_make_facets", "f.log"}, true, 3},
      // The statistics log overrides an explicit policy, wherever it stands.
      {{"-kdtree.log_stats", "t.log", "-kdtree.alloc_policy", "3"}, true, 0},
  };
  for (const Case& cs : cases) {
    auto c = parse(cat(cs.args, kTwoFiles));
    ASSERT_EQ(c->result.status, ParseStatus::Ok);
    EXPECT_EQ(c->p.logging, cs.logging) << testing::PrintToString(cs.args);
    EXPECT_EQ(c->p.alloc_policy, cs.allocPolicy) << testing::PrintToString(cs.args);
  }
}

// Inputs are counted after options take their arguments: "-O out.off a.off" leaves one input,
// contours need both a contour and a calibration file, and combined input needs one file.
TEST(CommandLine, InputCountCheck) {
  struct Case {
    Words args;
    ParseStatus status;
  };
  const Case cases[] = {
      {{}, ParseStatus::NotEnoughArgs},
      {{"a.off"}, ParseStatus::NotEnoughArgs},
      {{"-O", "out.off", "a.off"}, ParseStatus::NotEnoughArgs},
      {{"-contours", "c.txt"}, ParseStatus::NotEnoughArgs},
      {{"-incombined", "all.off"}, ParseStatus::Ok},
      // Combined mode still needs a file to read.
      {{"-incombined"}, ParseStatus::NotEnoughArgs},
      {{"a.off", "b.off"}, ParseStatus::Ok},
  };
  for (const Case& cs : cases)
    EXPECT_EQ(parse(cs.args)->result.status, cs.status) << testing::PrintToString(cs.args);
}

// stageVerbosity(s) is digit s of the string and 0 past its end: "52203" gives 5, 2, 2, 0, 3 and
// then zeros.
TEST(CommandLine, StageVerbosityIsOneDigitPerStage) {
  RunSettings r;
  r.verbosity = "52203";
  const int want[] = {5, 2, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int s = 0; s < 13; s++) EXPECT_EQ(r.stageVerbosity(s), want[s]) << s;
  // Only the seventh digit is 1, so only stage 6 is verbose.
  r.verbosity = "0000001";
  for (int s = 0; s < 13; s++) EXPECT_EQ(r.stageVerbosity(s), s == 6 ? 1 : 0) << s;
  // An empty string has no digits, so stage 0 reads as 0.
  r.verbosity = "";
  EXPECT_EQ(r.stageVerbosity(0), 0);
}

// ---------------------------------------------------------------------------
// The binary

std::string example(const char* name) { return std::string(SOLIMIX_SOURCE_DIR) + "/examples/" + name; }

// Paths under the source tree's examples directory; TwoCubesGiveTheExactVolumes relies on these
// two boxes and their overlap.
const std::string kCube = example("cube.off");
const std::string kOffsetCube = example("offset_cube.off");

// Runs the built binary and gathers its exit status with both output streams.
RunResult solimix(const Words& args) { return solx_test::runSolimix(args); }

// Names in a directory, to show that nothing (not even a temporary) is left.
std::vector<std::string> listDir(const std::string& dir) {
  // Entries other than . and .., in readdir order; a directory that cannot be opened gives an
  // empty list.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Compared byte for byte with the start of standard error, so spelling, spacing and blank lines
// must stay exactly as the program prints them.
const char kExpectedUsage[] =
    "Usage: solimix -O mesh.off [options] mesh_1.off ... mesh_N.off\n"
    "\n"
    " Compute CSG operation on a set of N meshses\n"
    "\n"
    "     Operation to perform\n"
    "\n"
    "-inter           intersection (default)\n"
    "-union           union\n"
    "-xor             XOR\n"
    "-min2            keep if at least 2 polyhedra\n"
    "-min-2           keep if at least n-2 polyhedra\n"
    "-diff k          union of k first polyhedra minus union of n-k others\n"
    "-csgprog '01&2|' binary tree of csg operations in postfix notation (0..9 = push this bit, & = "
    "and, | = or, * = xor).\n"
    "                 The example means (mesh0 inter mesh1) union mesh2\n"
    "\n"
    "     KDTree options\n"
    "\n"
    "-kdtree.expand4inter         build kdtree around intersection\n"
    "-kdtree.max_in_leaf M        set max nb of facets per leaf to M (default 20)\n"
    "-kdtree.split_threshold th   if volume of one of child cells < th * volume of parent cell, "
    "split parent in half\n"
    "-kdtree.keep_nodes           keep kdtree nodes when vertices are extracted\n"
    "-kdtree.log_stats file.log   stores exploration timings and statistics in file.log\n"
    "-kdtree.min_volume v         min volume of a kdtree cell. If smaller, don't subdivide more "
    "(is multiplied by bbox volume)\n"
    "-kdtree.breadth_depth d      explore breadth-first until depth d\n"
    "\n"
    "     Input (+ randomization to process degenerate cases)\n"
    "\n"
    "-random.seed N           set random seed\n"
    "-random.rotation         apply random rotation of all meshes before processing\n"
    "-random.translation R    apply separate random translation per mesh (max amplitude R)\n"
    "-random.revert N         revert flags. 1 = revert rotation, 2 = revert translation, 4 = "
    "merge vertices after revert (combine with bitwise or)\n"
    "-random.jitter mag       apply random jitter to contour pixel coordinates\n"
    "-incombined              input is a combined OFF with several meshes\n"
    "-contours                input is a list of contours + a calibration matrix\n"
    "-cropbbox xmin,ymin,zmin,xmax,ymax,zmax    crop input to this bbox\n"
    "-contourrange 1,6        use only cameras 1 to 5 (excluding 6) in contours\n"
    "-contourcams 2,5,7       use only cameras 2,5,7 in contours\n"
    "-contourdepth d          all cones are of height d\n"
    "\n"
    "     Output options\n"
    "\n"
    "-v 52203                  set verbosity of stage 0 to 5, stage 1 to 2, etc.\n"
    "-combined out.off         store out.off containing all meshes (with correct vertex numbers "
    "for visualization in meshlab)\n"
    "-shrink                   shrink facets in output (to view through edges)\n"
    "-tess                     tesselate output to convex polygons\n"
    "-tess3                    tesselate output to triangles\n"
    "-keepAllVertices          keep all vertices even if they do not belong to output polyhedron\n"
    "-trimesh out.dat          output mesh with vertices of triplets of facets\n"
    "-vertices out.dat         output vertices as triplets of facets\n"
    "-savenode name fname.off  output node name to file fname.off\n"
    "-saveface fno fname.eps   output facet fno to fname.eps\n"
    "-log_make_facets out.log  log times for makeFacets\n"
    "\n"
    "     Parallelization (if compiled with TBB enabled)\n"
    "\n"
    "-parallel.nt N         use N computation threads (default nb of cores)\n"
    "-parallel.depth d      switch to sequential above this depth\n"
    "-parallel.min_npoly N  switch to sequential when there are < N polys\n"
    "-parallel.split_depth  perform split in parallel below this depth\n"
    "-parallel.split_npoly  paralellize also over polygons when there are more than this\n"
    "\n"
    "solimix SVN version 6244 (online version 2.2)\n"
    "\n";

// -h stops the run with status 1 and usage on standard error; the second case shows -h still wins
// when it follows -O and its argument.
TEST(Binary, HelpPrintsTheUsageTextAndFails) {
  for (const Words& args : {Words{"-h"}, Words{"-O", "x.off", "-h", "a.off", "b.off"}}) {
    RunResult r = solimix(args);
    EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
    // The usage text as it always was, then the block of the options added
    // since: a title, one "-option  help" line each, an empty line.
    ASSERT_EQ(r.err.substr(0, std::strlen(kExpectedUsage)), kExpectedUsage);
    // What follows the fixed text: a title, one line per added option and a closing empty line.
    std::string added = r.err.substr(std::strlen(kExpectedUsage));
    const std::string title = "     Additional options\n\n";
    ASSERT_EQ(added.substr(0, title.size()), title) << added;
    // At least the title plus a blank line, so the two substr calls below stay inside the string.
    ASSERT_GE(added.size(), title.size() + 2);
    // The block ends with "\n\n": the last option line's newline, then an empty line.
    EXPECT_EQ(added.substr(added.size() - 2), "\n\n") << added;
    // Drops the title and the final newline, so lines ends with the newline of its last option
    // line.
    std::string lines = added.substr(title.size(), added.size() - title.size() - 1);
    // find gives the newline ending each line and +1 the next line's start; the kept final newline
    // makes the last step land on lines.size() and end the loop.
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
      EXPECT_EQ(lines[at], '-') << lines;
    // -random.auto must be listed with at least two spaces before its help text.
    EXPECT_NE(lines.find("-random.auto  "), std::string::npos) << lines;
    EXPECT_EQ(r.out, "");
  }
}

// Each case fails parsing: an option as the last word, a bad number, too few comma values, wrong
// case or a lone dash; only one line names the word, and nothing is written.
TEST(Binary, UnknownArguments) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  struct Case {
    Words args;
    const char* reported;
  };
  const Case cases[] = {
      {{kCube, kOffsetCube, "-kdtree.max_in_leaf"}, "-kdtree.max_in_leaf"},
      {{"-kdtree.max_in_leaf", "abc", kCube, kOffsetCube}, "-kdtree.max_in_leaf"},
      {{kCube, kOffsetCube, "-O"}, "-O"},
      {{"-save.border_color", "1,0", kCube, kOffsetCube}, "-save.border_color"},
      {{"-cropbbox", "0,0,0,1,1", kCube, kOffsetCube}, "-cropbbox"},
      {{"-csgminmax", "2", kCube, kOffsetCube}, "-csgminmax"},
      {{"-saveface", "x", "f.eps", kCube, kOffsetCube}, "-saveface"},
      {{kCube, "-Inter", kOffsetCube}, "-Inter"},
      {{kCube, "-", kOffsetCube}, "-"},
  };
  for (const Case& cs : cases) {
    // -O out goes first, so each case's last word stays last on the command line.
    RunResult r = solimix(cat({"-O", out}, cs.args));
    SCOPED_TRACE(testing::PrintToString(cs.args));
    EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
    EXPECT_EQ(r.err, std::string("unknown argument ") + cs.reported + "\n");
    EXPECT_EQ(r.out, "");
  }
  // No output file appears, since the parse fails before any run.
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// Too few inputs are reported on standard output, not standard error, with a space before the
// newline, even when stage messages are on.
TEST(Binary, NotEnoughInputs) {
  for (const Words& args : {Words{}, Words{kCube}, Words{"-v", "1111111", kCube}}) {
    RunResult r = solimix(args);
    EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
    EXPECT_EQ(r.out, "Not enough args, need at least 2 input meshes \n");
    EXPECT_EQ(r.err, "");
  }
}

// The second input is missing: the run stops with one stderr line before either the vertices file
// or the output is created.
TEST(Binary, MissingInputFileStopsBeforeAnyOutput) {
  TempDir dir("cli");
  const std::string missing = dir.file("missing.off");
  const std::string out = dir.file("out.off");
  RunResult r = solimix({"-O", out, "-vertices", dir.file("v.dat"), kCube, missing});
  EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  EXPECT_EQ(r.err, "cannot open " + missing + "\n");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// A single input passes the count check in combined mode; failing to open it gives the same
// message as any missing input.
TEST(Binary, CombinedModeAcceptsOneFile) {
  TempDir dir("cli");
  const std::string missing = dir.file("all.off");
  // Accepted by the command line: the run goes on to read the file.
  RunResult r = solimix({"-incombined", missing});
  EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot open " + missing + "\n");
}

// Contour input takes exactly two files; a third is refused with its own message.
TEST(Binary, ContoursNeedExactlyTwoFiles) {
  RunResult r = solimix({"-contours", "c.txt", "calib.txt", "more.txt"});
  EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  EXPECT_EQ(r.err, "contours requires 2 input files: contour file and calib file\n");
}

// A table too small for the mesh count, -csgtable 5 for 6 meshes and a large table for 32 meshes,
// is refused with a message naming the option and the count.
TEST(Binary, TablesTooSmallForTheMeshCountAreRefused) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  struct Case {
    const char* option;
    const char* argument;
    int nmesh;
  };
  for (const Case& cs : {Case{"-csgtable", "5", 6}, Case{"-csglargetable", "t.bin", 32}}) {
    Words args = {"-O", out, cs.option, cs.argument};
    // The same cube file listed nmesh times: only the count matters here.
    for (int i = 0; i < cs.nmesh; i++) args.push_back(kCube);
    RunResult r = solimix(args);
    EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
    EXPECT_NE(r.err.find(cs.option), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(cs.nmesh)), std::string::npos) << r.err;
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// Malformed operation arguments: a program "01", a program with a character outside the postfix
// alphabet and a table file that does not exist.
TEST(Binary, MalformedOperationArgumentsStopBeforeAnyOutput) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  for (const Words& op : {Words{"-csgprog", "01"}, Words{"-csgprog", "0x"},
                          Words{"-csglargetable", dir.file("missing.bin")}}) {
    // Three meshes (cube, offset cube, cube again), so the count is not the reason for failing.
    RunResult r = solimix(cat(cat({"-O", out}, op), {kCube, kOffsetCube, kCube}));
    EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
    EXPECT_NE(r.err, "") << op[1];
    // The first newline must be the last character: exactly one line on standard error.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// The output path's folders do not exist; the message names the path as given.
TEST(Binary, UnwritableOutputFails) {
  TempDir dir("cli");
  RunResult r = solimix({"-O", dir.file("no/such/dir/out.off"), kCube, kOffsetCube});
  EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  EXPECT_NE(r.err.find("no/such/dir/out.off"), std::string::npos) << r.err;
}

// Even at verbosity zero, each written file is announced on standard output, in the order
// vertices, triplet mesh, output.
TEST(Binary, OutputMessagesPrintedAtVerbosityZero) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off"), v = dir.file("v.dat"), t = dir.file("t.dat");
  RunResult r = solimix({"-O", out, "-vertices", v, "-trimesh", t, kCube, kOffsetCube});
  EXPECT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  EXPECT_EQ(r.out, "Storing vertices " + v + "\nStoring triplet mesh " + t + "\nStoring output " +
                       out + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(solx_test::fileExists(out));
  EXPECT_TRUE(solx_test::fileExists(v));
  EXPECT_TRUE(solx_test::fileExists(t));
}

// With no -O nothing is stored, so no Storing line appears and both streams stay empty.
TEST(Binary, RunsWithoutOutputFile) {
  RunResult r = solimix({kCube, kOffsetCube});
  EXPECT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Position of each needle in the haystack, in order; npos when one is
// missing or out of order.
bool appearInOrder(const std::string& text, const Words& needles) {
  // Searches resume after the end of the previous match, so the needles must appear in the given
  // order without overlapping; the first one not found gives false.
  size_t pos = 0;
  for (const std::string& n : needles) {
    pos = text.find(n, pos);
    if (pos == std::string::npos) return false;
    pos += n.size();
  }
  return true;
}

// Each verbosity digit turns on its stage's lines; the "Storing output" line is shown in every
// case, as at verbosity zero.
TEST(Binary, StageMessagesFollowTheVerbosityString) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  const Words all = {"Loading " + kCube + " (off)\n",
                     "Loading " + kOffsetCube + " (off)\n",
                     "  Load input ",
                     "  2 meshes, 16 vertices, 12 facets\n",
                     "Register edge-facet links\n",
                     "  topology time ",
                     "KDTree to vertices\n",
                     "  exploration in ",
                     "Building output facets\n",
                     "  facet time ",
                     "Storing output " + out + "\n",
                     "  output time "};
  struct Case {
    const char* verbosity;
    // One flag per entry of all, in the same order.
    std::vector<bool> shown;  // per entry of `all`
  };
  const Case cases[] = {
      {"11111111", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"1", {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"0000001", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0}},
      {"00001", {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0}},
      {"00000001", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& cs : cases) {
    RunResult r = solimix({"-v", cs.verbosity, "-O", out, kCube, kOffsetCube});
    SCOPED_TRACE(cs.verbosity);
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    Words shown;
    for (size_t i = 0; i < all.size(); i++) {
      // Checked both ways: a shown line must be present and a line not shown must be absent.
      EXPECT_EQ(r.out.find(all[i]) != std::string::npos, bool(cs.shown[i])) << all[i] << r.out;
      if (cs.shown[i]) shown.push_back(all[i]);
    }
    // The lines shown must also come out in the order of all.
    EXPECT_TRUE(appearInOrder(r.out, shown)) << r.out;
  }
}

// Stage 2 prints its dump at level 2, not 1: with "001" standard output stays empty.
TEST(Binary, StoreDumpNeedsVerbosityTwoOnStageTwo) {
  RunResult r = solimix({"-v", "002", kCube, kOffsetCube});
  ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  // rfind(x, 0) == 0 tests that the output starts with the dump's heading.
  EXPECT_EQ(r.out.rfind("intial edges:\nVertices:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Facets:\n"), std::string::npos);
  r = solimix({"-v", "001", kCube, kOffsetCube});
  EXPECT_EQ(r.out, "");
}

// The unit cube and a box sharing four of its face planes: coplanar facets
// of two meshes, which the computation registers as errors; the run still
// succeeds.
TEST(Binary, RegisteredErrorsAreSummarisedAndTheRunSucceeds) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  const std::string shifted = dir.file("shifted.off");
  solx_test::writeOFF(solx_test::box(Vec3(0.5, 0.5, 0), Vec3(1.5, 1.5, 1)), shifted);
  RunResult r = solimix({"-O", out, kCube, shifted});
  EXPECT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  const std::string header = "Encountered errors during CSG computation:\n";
  // The summary of errors that can leave the result open ends with a hint.
  const std::string footer = "The result may be open: -random.auto reruns with a random perturbation "
                             "when this happens\nStoring output " + out + "\n";
  // The summary opens standard output; the footer, with the hint and the Storing line, closes it.
  ASSERT_EQ(r.out.rfind(header, 0), 0u) << r.out;
  // Longer than header plus footer, so the summary between them has at least one character and the
  // substr lengths stay positive.
  ASSERT_GT(r.out.size(), header.size() + footer.size());
  ASSERT_EQ(r.out.substr(r.out.size() - footer.size()), footer);
  std::string summary = r.out.substr(header.size(), r.out.size() - header.size() - footer.size());
  std::set<std::string> texts;
  size_t start = 0;
  while (start < summary.size()) {
    size_t end = summary.find('\n', start);
    std::string line = summary.substr(start, end - start);
    int count = 0, used = 0;
    // %n records how many characters were read and is not counted in sscanf's return, so 1 means
    // the count was read; used marks where the error text starts.
    ASSERT_EQ(sscanf(line.c_str(), "  %d times %n", &count, &used), 1) << line;
    EXPECT_GT(count, 0) << line;
    // Each error text occurs once: repeats are summed into one line with its count.
    EXPECT_TRUE(texts.insert(line.substr(used)).second) << "repeated text: " << line;
    start = end + 1;
  }
  EXPECT_FALSE(texts.empty());
  EXPECT_TRUE(solx_test::fileExists(out));
}

// Rotation or a nonzero translation applies a perturbation; with the default revert flags 7 it is
// reverted, with -random.revert 0 it is kept, and a translation of 0 applies none.
TEST(Binary, PerturbationIsRevertedOnlyWithNonZeroFlags) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  struct Case {
    Words options;
    bool applied, reverted;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"-random.rotation"}, true, true},
      {{"-random.translation", "0.001"}, true, true},
      {{"-random.rotation", "-random.revert", "0"}, true, false},
      {{"-random.translation", "0"}, false, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::PrintToString(cs.options));
    // This verbosity string is the one under which the perturbation and revert lines are looked
    // for.
    RunResult r = solimix(cat(cat({"-v", "10000001", "-O", out}, cs.options), {kCube, kOffsetCube}));
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    EXPECT_EQ(r.out.find("Applying random perturbation\n") != std::string::npos, cs.applied);
    EXPECT_EQ(r.out.find("  Preprocessing time: ") != std::string::npos, cs.applied);
    EXPECT_EQ(r.out.find("Reverting random perturbation flags ") != std::string::npos, cs.reverted);
    EXPECT_EQ(r.out.find("  revert: ") != std::string::npos, cs.reverted);
  }
}

// Under a 48 MB address-space limit two spheres of 81920 triangles (a run
// that needs over 100 MB) run out of memory: a clear message, status 1, no
// output file. Address sanitizer reserves far more than the limit itself.
TEST(Binary, OutOfMemoryIsReportedCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // The address-space limit below cannot be applied under AddressSanitizer, so the test stops
  // here.
  GTEST_SKIP() << "address space limits do not work with AddressSanitizer";
#endif
  TempDir dir("cli");
  const std::string a = dir.file("a.off"), b = dir.file("b.off"), out = dir.file("out.off");
  solx_test::writeOFF(solx_test::icosphere(6, 1.0, Vec3(0.01, 0.02, 0.03)), a);
  solx_test::writeOFF(solx_test::icosphere(6, 1.0, Vec3(0.31, 0.22, 0.13)), b);
  // ulimit -v counts KiB: 49152 KiB is 48 MiB; exec runs solimix in the limited shell itself, so
  // its exit status is the one returned, and "$0" is the binary passed after the script.
  const std::string script = "ulimit -v 49152 && exec \"$0\" -O \"$1\" \"$2\" \"$3\"";
  RunResult r =
      solx_test::runProgram("/bin/sh", {"-c", script, solx_test::solimixBinary(), out, a, b});
  EXPECT_EQ(r.exitStatus, 1) << solx_test::describe(r);
  // Standard error starts with "out of memory"; the output file is never created.
  EXPECT_EQ(r.err.rfind("out of memory", 0), 0u) << r.err;
  EXPECT_FALSE(solx_test::fileExists(out));
}

// cube = [0,1]^3, offset cube = [0.5,1.5] x [0.4,1.4] x [0.3,1.3]: they
// overlap in a 0.5 x 0.6 x 0.7 box.
TEST(Binary, TwoCubesGiveTheExactVolumes) {
  TempDir dir("cli");
  const std::string out = dir.file("out.off");
  const double overlap = 0.5 * 0.6 * 0.7;
  struct Case {
    Words options;
    double volume;
  };
  const Case cases[] = {
      {{}, overlap},
      {{"-union"}, 2 - overlap},
      {{"-diff", "1"}, 1 - overlap},
      {{"-csgprog", "01-"}, 1 - overlap},
      {{"-csgminmax", "1,1"}, 2 - 2 * overlap},
      {{"-tess3"}, overlap},
      {{"-random.rotation", "-random.seed", "3"}, overlap},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::PrintToString(cs.options));
    RunResult r = solimix(cat(cat({"-O", out}, cs.options), {kCube, kOffsetCube}));
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    solx_test::expectValidSolid(out, cs.volume, 1e-9, -1);
  }
}

// The first run, with no -O, only writes both meshes into one combined OFF; reading that back with
// union must give 1.79.
TEST(Binary, CombinedInputGivesTheSameResultAsSeparateFiles) {
  TempDir dir("cli");
  const std::string combined = dir.file("both.off"), out = dir.file("out.off");
  RunResult w = solimix({"-combined", combined, kCube, kOffsetCube});
  ASSERT_EQ(w.exitStatus, 0) << solx_test::describe(w);
  RunResult r = solimix({"-incombined", "-union", "-O", out, combined});
  ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
  solx_test::expectValidSolid(out, 2 - 0.5 * 0.6 * 0.7, 1e-9, -1);
}

// The command line reads the files and calls the library's stage sequence:
// on the same meshes and options its result file is, byte for byte, what
// the library's result written at the same precision gives. This is what
// lets the whole-computation tests run in process.
TEST(Binary, WritesWhatTheLibraryComputes) {
  using solx_test::Mesh;
  const Mesh cube = solx_test::box(Vec3(0, 0, 0), Vec3(1, 1, 1));
  const Mesh sphere = solx_test::uvSphereQuads(9, 18, 0.75, Vec3(0.8, 0.7, 0.6));
  const Mesh ball = solx_test::translate(solx_test::rotate(solx_test::icosphere(2, 0.6), 4u),
                                         Vec3(0.3, 0.2, 0.9));
  // An L-shaped prism: its caps are split into triangles first.
  Mesh prism;
  // An L-shaped outline from 0.1 to 1.9 with the square above x = 0.9, y = 0.9 cut away.
  const double outline[][2] = {{0.1, 0.1}, {1.9, 0.1}, {1.9, 0.9},
                               {0.9, 0.9}, {0.9, 1.9}, {0.1, 1.9}};
  // Bottom ring at z = 0.25 holds points 0 to 5, top ring at z = 0.75 holds points 6 to 11.
  for (double z : {0.25, 0.75})
    for (const auto& p : outline) prism.points.push_back(Vec3(p[0], p[1], z));
  std::vector<int> bottom, top;
  for (int i = 0; i < 6; i++) {
    // Side quad i joins edge i to i + 1 on the bottom ring with the same edge on the top ring.
    prism.facets.push_back({i, (i + 1) % 6, 6 + (i + 1) % 6, 6 + i});
    // The bottom cap lists its points in reverse order, so the two caps face opposite ways.
    bottom.push_back(5 - i);
    top.push_back(6 + i);
  }
  prism.facets.push_back(bottom);
  prism.facets.push_back(top);
  // Shares face planes with cube, so the computation registers errors on these cases.
  const Mesh shared = solx_test::box(Vec3(0.5, 0.5, 0), Vec3(1.5, 1.5, 1));  // shares face planes
  struct Case {
    const char* name;
    std::vector<Mesh> meshes;
    std::string operation;
    Words options;
    // The library's form of the options: each case sets here what its command-line options set.
    solimix::Settings settings;
  };
  // Starts from default Settings and applies one change, so each case names only what differs.
  auto with = [](std::function<void(solimix::Settings&)> set) {
    solimix::Settings s;
    set(s);
    return s;
  };
  // Defaults, matching a command line with no options.
  const solimix::Settings plain;
  const std::vector<Case> cases = {
      {"union", {cube, sphere}, "-union", {}, plain},
      {"three meshes, program", {cube, sphere, ball}, "-csgprog 01-2|", {}, plain},
      {"xor, convex polygons", {cube, sphere, ball}, "-xor", {"-tess"}, with([](auto& s) {
         s.tessellation = solimix::Tessellation::ConvexPolygons;
       })},
      {"difference, triangles", {sphere, cube}, "-diff 1", {"-tess3"}, with([](auto& s) {
         s.tessellation = solimix::Tessellation::Triangles;
       })},
      {"tree settings",
       {cube, sphere, ball},
       "-min2",
       {"-kdtree.max_in_leaf", "4", "-kdtree.breadth_depth", "0"},
       with([](auto& s) {
         s.maxInLeaf = 4;
         s.breadthDepth = 0;
       })},
      {"perturbed and reverted",
       {cube, shared},
       "-xor",
       {"-random.rotation", "-random.translation", "1e-6", "-random.seed", "7"},
       with([](auto& s) {
         s.randomRotation = true;
         s.randomTranslation = 1e-6;
         s.seed = 7;
         // 7 is the command line's default revert flags, so the library must be given it to match.
         s.revert = 7;
       })},
      {"shared planes, errors", {cube, shared}, "-xor", {}, plain},
      {"far from unit size",
       {solx_test::scale(cube, 1e100), solx_test::scale(sphere, 1e100)},
       "-inter",
       {},
       plain},
      {"non-convex caps", {prism, sphere}, "-union", {"-tess3"}, with([](auto& s) {
         s.tessellation = solimix::Tessellation::Triangles;
       })},
      {"identical copies", {sphere, cube, sphere}, "-min2", {}, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cli-library");
    // 17 significant digits reproduce every double exactly, and both writes use 17, so equal files
    // mean equal values.
    Words args = {"-precision", "17", "-O", dir.file("binary.off")};
    std::istringstream words(c.operation);
    // "-csgprog 01-2|" becomes two arguments for the binary, while the whole string goes to
    // Operation::parse.
    for (std::string w; words >> w;) args.push_back(w);
    args = cat(args, c.options);
    std::vector<solimix::Mesh> meshes;
    for (size_t i = 0; i < c.meshes.size(); i++) {
      args.push_back(dir.file("m" + std::to_string(i) + ".off"));
      // The same mesh is written as OFF for the binary and converted for the library.
      solx_test::writeOFF(c.meshes[i], args.back());
      meshes.push_back(solx_test::toApi(c.meshes[i]));
    }
    RunResult r = solimix(args);
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    const solimix::Result lib =
        solimix::compute(solimix::Operation::parse(c.operation), meshes, c.settings);
    solimix::writeResult(dir.file("library.off"), lib, 17);
    const std::string binary = solx_test::readFile(dir.file("binary.off"));
    EXPECT_FALSE(lib.facets.empty());
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints a short note instead of both
    // whole files.
    EXPECT_TRUE(binary == solx_test::readFile(dir.file("library.off")))
        << "the result files differ";
    // Errors the library lists are the ones the command line summarises.
    EXPECT_EQ(r.out.find("Encountered errors") != std::string::npos, !lib.errors.empty()) << r.out;
    // Cases named for errors must also produce them, so the check above is not passed by having
    // none.
    if (std::string(c.name).find("errors") != std::string::npos) {
      EXPECT_FALSE(lib.errors.empty());
    }
  }
}

// The same for a visual hull: the contour and calibration files the binary
// reads, and the same silhouettes and matrices given to the library.
TEST(Binary, WritesTheVisualHullTheLibraryComputes) {
  // Cameras sit on a sphere of radius 4 around the origin, looking at a unit sphere there.
  const double distance = 4;
  std::ostringstream calib, contourText;
  // Points are written with 17 digits, so the binary reads back the same doubles given to the
  // library.
  contourText.precision(17);
  std::vector<solimix::Camera> cameras;
  std::vector<solimix::Contour> contours;
  // A fixed seed gives the same five cameras on every run.
  solx_test::Random rnd(5u);
  for (int c = 0; c < 5; c++) {
    const Vec3 C = rnd.onSphere() * distance;
    // Looks from C at the origin, with an up vector chosen for the unit viewing direction.
    const solx_test::PinholeCamera cam(C, Vec3(), solx_test::upFor(C * (-1 / solx::length(C))));
    calib << solx_test::calibrationLine(cam);
    solimix::Camera camera;
    // The same 12 entries of the 3 by 4 matrix that go into the calibration file.
    std::copy(cam.P, cam.P + 12, camera.P);
    cameras.push_back(camera);
    const std::vector<solx_test::ImagePoint> outline =
        solx_test::sphereSilhouette(cam, 1, distance, 24);
    // A header of camera index and point count, then one "x y" line per point.
    contourText << c << " " << outline.size() << "\n";
    solimix::Contour contour;
    contour.camera = c;
    for (const solx_test::ImagePoint& p : outline) {
      contourText << p.first << " " << p.second << "\n";
      // The library takes each contour's points flattened as x, y pairs.
      contour.points.insert(contour.points.end(), {p.first, p.second});
    }
    contours.push_back(contour);
  }
  TempDir dir("cli-library-hull");
  solx_test::writeFile(dir.file("contours.txt"), contourText.str());
  solx_test::writeFile(dir.file("calib.txt"), calib.str());
  solimix::Settings perturbed;
  perturbed.randomRotation = true;
  perturbed.randomTranslation = 1e-6;
  // Revert flags 7 match the command line's default; the seed is left at its default on both
  // sides.
  perturbed.revert = 7;
  const struct {
    const char* name;
    Words options;
    solimix::Settings settings;
  } cases[] = {
      {"exact", {}, solimix::Settings()},
      {"perturbed", {"-random.rotation", "-random.translation", "1e-6"}, perturbed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -contourdepth 8 matches the depth 8 given to visualHull below.
    RunResult r = solimix(cat(
        cat({"-contours", "-contourdepth", "8", "-precision", "17", "-O", dir.file("binary.off")},
            c.options),
        {dir.file("contours.txt"), dir.file("calib.txt")}));
    ASSERT_EQ(r.exitStatus, 0) << solx_test::describe(r);
    const solimix::Result lib =
        solimix::visualHull(solimix::Operation::intersection(), contours, cameras, 8, c.settings);
    solimix::writeResult(dir.file("library.off"), lib, 17);
    EXPECT_FALSE(lib.facets.empty());
    EXPECT_TRUE(solx_test::readFile(dir.file("binary.off")) ==
                solx_test::readFile(dir.file("library.off")))
        << "the result files differ";
  }
}

}  // namespace
