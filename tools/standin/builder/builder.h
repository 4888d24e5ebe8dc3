// The stand-in builder: the container on port 8001 of a builder pod that turns a source package, which the
// fetcher has placed in the shared directory, into a deployment archive beside it.
//
// HTTP:
//   POST /              {"srcPkgFilename": S, "command": C} builds S; answers {"artifactFilename",
//   "buildLogs"}. DELETE /clean?name=S  removes S (and nothing when it is already gone); 200. GET /healthz
//   200.
//
// A build runs C, split at blanks into a program and its arguments (no shell: the command is taken word for
// word, and nothing else of the request reaches the command line), with the working directory S when S is a
// directory (an unpacked source archive) and the shared directory otherwise, and the environment of the
// builder plus SRC_PKG (the path of S) and DEPLOY_PKG (the path the build must create: S with a random
// suffix). So the usual build command is a script of the package, "./build.sh", or "sh build.sh". Standard
// output and error are collected together, at most -max-log-bytes (the rest is dropped, and the log says so),
// and a build that runs longer than -build-timeout is killed with its whole process group.
//
// Answers: 200 when the command exits with status 0 and created DEPLOY_PKG; 400 with the logs when the build
// fails (exit status, signal, timeout, no artifact) or the request is unusable (S not a plain file name, S
// missing, empty command); 500 when the command cannot be started at all. Failed builds answer 400 rather
// than 500 because the builder manager's client sends a request again on 500 and then loses the logs, which
// are what the user needs to see.
#pragma once

#include <memory>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/io_pool.h"
#include "lib/http/message.h"

namespace quarvel::tools::standin {

struct BuilderOptions {
  // The shared directory as this process reaches it.
  std::string shared_dir;
  size_t max_log_bytes = 1 << 20;
  Duration build_timeout = std::chrono::minutes(10);
};

struct BuildOutcome {
  int status = 200;  // the HTTP status to answer
  std::string artifact;
  std::string logs;
};

// Runs one build as described above; blocks until it ends.
BuildOutcome RunBuild(const BuilderOptions& options, const std::string& src_filename,
                      const std::string& command);

// The HTTP handler; builds run on `blocking`.
http::Handler BuilderHandler(BuilderOptions options, BlockingPool& blocking);

// The builder's main: "builder [-listen ADDR] [-build-timeout D] [-max-log-bytes N] SHARED_DIR" (a pod path).
int BuilderMain(int argc, char** argv);

}  // namespace quarvel::tools::standin
