// solimix: CSG of N closed meshes, or visual hulls from silhouettes.
#include "driver/pipeline.h"

int main(int argc, char** argv) { return solx::runSolimix(argc, argv); }
