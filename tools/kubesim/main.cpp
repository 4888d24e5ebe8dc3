/*
 * Passes the command line to Main and returns its status.
 */
#include "tools/kubesim/kubesim.h"

int main(int argc, char** argv) { return quarvel::tools::kubesim::Main(argc, argv); }
