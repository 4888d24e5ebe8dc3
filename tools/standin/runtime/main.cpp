/*
 * Passes the command line to RuntimeMain and exits with its result.
 */
#include "tools/standin/runtime/runtime.h"

int main(int argc, char** argv) { return quarvel::tools::standin::RuntimeMain(argc, argv); }
