// The command line and the run pipeline of the solimix program.
#pragma once

namespace solx {
// Parses the command line, runs every stage, returns the exit status.
int runSolimix(int argc, char** argv);
}  // namespace solx
