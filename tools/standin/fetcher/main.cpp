/*
 * Passes the command line to FetcherMain and exits with its result.
 */
#include "tools/standin/fetcher/fetcher.h"

int main(int argc, char** argv) { return quarvel::tools::standin::FetcherMain(argc, argv); }
