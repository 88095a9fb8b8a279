// The command line of solimix: options go either into CSGParameters (copied
// into the store, read by every stage) or into RunSettings (kept by the
// driver: files, input mode, operation, perturbation, output choices).
// Text fields borrow the strings of argv; argv must outlive both records.
#pragma once

#include <string>
#include <vector>

#include "core/CSGParameters.h"
#include "perturbation/random_perturbation.h"

namespace solx {

enum class InputMode { Off, CombinedOff, Obj, Contours };
enum class OutputMode { Default, Shrink, KeepAllVertices };

struct RunSettings {
  std::vector<const char*> infiles;  // non-option arguments, in order
  InputMode inputMode = InputMode::Off;

  // Operation: the last operation option, with its arguments.
  const char* operation = "-inter";
  int k = 0;
  int k2 = 0;
  const char* operationText = "";  // -csgprog program or -csglargetable file

  OutputMode outputMode = OutputMode::Default;

  // Output and diagnostic files, null when not requested.
  const char* outputFile = nullptr;
  const char* trimeshFile = nullptr;
  const char* verticesFile = nullptr;
  const char* combinedFile = nullptr;
  const char* treeLogFile = nullptr;
  int treeLogFormat = 0;  // 1 or 2 with treeLogFile
  const char* treeOffFile = nullptr;
  const char* facetLogFile = nullptr;

  bool expand4inter = false;
  bool crop = false;
  double cropBox[6] = {0, 0, 0, 0, 0, 0};  // min x, y, z, max x, y, z

  RandomPerturbation perturbation;
  // Rerun with a perturbation when the exact run leaves the result open.
  bool randomAuto = false;
  bool coneImages = false;  // -contours.images
  int revertFlags = 7;  // 1 rotation, 2 translation, 4 merge vertices

  double contourDepth = 10.0;
  double jitter = 0.0;
  int contourFirst = 0;
  int contourEnd = -1;  // -1: up to the last camera
  std::vector<int> contourCams;

  float borderColor[3] = {-1, -1, -1};  // red < 0: no border colour
  // Significant digits of the result's coordinates in the text formats.
  int precision = 10;

  const char* verbosity = "0000000000000";

  // Digit `stage` of the verbosity string; 0 past its end.
  int stageVerbosity(int stage) const;
};

enum class ParseStatus {
  Ok,
  Usage,            // "-h"
  UnknownArgument,  // unknown option, or an option with missing/bad arguments
  NotEnoughArgs,    // fewer than two inputs outside combined mode
};

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  const char* argument = nullptr;  // the offending argument
};

// Fills both records from argv (nothing is printed) and applies the checks
// after parsing: the input count, and `logging` / `alloc_policy` from the
// log options.
ParseResult parseCommandLine(int argc, char** argv, CSGParameters& params, RunSettings& run);

// Prints the message of a failed parse on its stream; returns the exit
// status (1).
int reportParseFailure(const ParseResult& result);

// The usage text as it has always been, and the block of the options added
// since, printed after it by "-h".
const char* usageText();
std::string additionalOptionsText();

}  // namespace solx
