/*
 * Passes the command line to BuilderMain and returns its exit status.
 */
#include "tools/standin/builder/builder.h"

int main(int argc, char** argv) { return quarvel::tools::standin::BuilderMain(argc, argv); }
