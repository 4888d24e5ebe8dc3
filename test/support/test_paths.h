// Where a test finds what lies outside its binary in this clone: the source tree, test data, the programs it
// starts. A test target names them with quarvel_test_paths() (cmake/quarvel.cmake), which writes them into
// `<test binary>.paths` beside the binary and defines each name as a call of TestPath. The paths differ from
// one clone to another, the test's sources do not: compiled in, they would cost every other clone its cache
// entries for those sources.
#pragma once

namespace quarvel::test_support {

// The path the test target gave `name` (QUARVEL_SOURCE_DIR, KUBESIM_BINARY, ...), read from the file beside
// the running binary; stable for the life of the process. Ends the process with a message when the file or
// the name is missing, so that a test never runs against a path it did not mean.
const char* TestPath(const char* name);

}  // namespace quarvel::test_support
