/*
 * Serves HTTP requests that run a build command on a source package in a shared directory and
 * answer with the artifact's name and the build's output. BuilderMain turns flags into options and
 * serves BuilderHandler, which checks each request and passes builds to RunBuild on the blocking
 * pool, so the I/O thread stays free. RunBuild forks the command in its own process group,
 * collects its output through a pipe until end of file or the deadline, then kills the group and
 * reaps the child. Its outcome carries the HTTP status: 200 for a built artifact, 400 for a bad
 * request or failed build, 500 when the build could not be started. A DELETE on /clean removes a
 * package from the same directory.
 */
#include "tools/standin/builder/builder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <vector>

#include "lib/core/duration.h"
#include "lib/core/strconv.h"
#include "tools/standin/common/standin.h"

extern char** environ;

namespace quarvel::tools::standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProgram = "builder";
namespace asio = boost::asio;

// Splits on whitespace only, with no shell and no quoting: sh -c "a b" becomes the four words sh,
// -c, "a and b", quotes included.
std::vector<std::string> SplitWords(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

}  // namespace

BuildOutcome RunBuild(const BuilderOptions& options, const std::string& src_filename,
                      const std::string& command) {
  if (!IsPlainName(src_filename))
    return {400, "", fmt::format("source package name {:?} is not a plain file name\n", src_filename)};
  fs::path src = fs::path(options.shared_dir) / src_filename;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a directory does not count as a
  // directory when workdir is chosen below.
  auto src_status = fs::symlink_status(src, ec);
  if (ec || !fs::exists(src_status))
    return {400, "", fmt::format("source package {} not found\n", src_filename)};
  std::vector<std::string> words = SplitWords(command);
  if (words.empty()) return {400, "", "no build command given\n"};
  // The suffix is eight hex digits, so app.zip may become app.zip-0012ab34 and repeated builds of
  // one package get separate outputs.
  std::string artifact = src_filename + "-" + RandomSuffix();
  fs::path deploy = fs::path(options.shared_dir) / artifact;
  std::string workdir = fs::is_directory(src_status) ? src.string() : options.shared_dir;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
  std::vector<std::string> env_strings;
  // Inherited values of the two variables are dropped so that the child sees only the ones set
  // below.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("SRC_PKG=") && !kv.starts_with("DEPLOY_PKG=")) env_strings.emplace_back(kv);
  }
  env_strings.push_back("SRC_PKG=" + src.string());
  env_strings.push_back("DEPLOY_PKG=" + deploy.string());
  // These arrays point into env_strings and words, which must not change from here until the fork.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec drops the original pipe ends when a command starts, including a build forked at
  // the same time by another thread. Otherwise a stray copy of the write end would hold back the
  // end of file the read loop waits for. The dup2 copies on 1 and 2 don't inherit the flag and
  // stay open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {500, "", fmt::format("pipe: {}\n", std::strerror(errno))};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {500, "", fmt::format("fork: {}\n", std::strerror(errno))};
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the changed
    // parent pid is checked as well.
    if (::getppid() != parent) ::_exit(127);
    // A command that reads its input gets end of file at once instead of waiting on the server's
    // stdin.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    if (::chdir(workdir.c_str()) != 0) {
      static const char msg[] = "cannot enter the build directory\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    static const char msg[] = "cannot run the build command\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first

  std::string logs;
  bool truncated = false, timed_out = false;
  // A steady clock keeps the timeout unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + options.build_timeout;
  char buf[16 << 10];
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{pipefd[0], POLLIN, 0};
    // Waiting at most a second at a time keeps the value within int however long the timeout is; a
    // quiet build just goes round again and rechecks the deadline.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer is gone: the build and whatever it left running have ended
    // Reading goes on after the log is full, since a build blocked on a full pipe would never
    // finish. With a limit of 100 and 90 bytes held, a read of 30 keeps 10 and marks the log
    // truncated.
    size_t room = options.max_log_bytes > logs.size() ? options.max_log_bytes - logs.size() : 0;
    logs.append(buf, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) truncated = true;
  }
  ::close(pipefd[0]);
  // The whole group goes: a build's leftover children must not outlive it.
  ::kill(-pid, SIGKILL);
  // Reaping follows the group kill because the child's pid cannot be reused until it is collected,
  // so -pid still names this build's group.
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (truncated) logs += fmt::format("\n[build output truncated at {} bytes]\n", options.max_log_bytes);
  if (timed_out) {
    logs += fmt::format("build killed after {}\n", FormatDuration(options.build_timeout));
    return {400, "", logs};
  }
  // A command can exit with 127 by itself, as shells do for an unknown command, so the child's own
  // message is needed too before this counts as a failure to start.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127 && logs.ends_with("cannot run the build command\n"))
    return {500, "", logs};
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    logs += WIFEXITED(wstatus) ? fmt::format("build failed: exit status {}\n", WEXITSTATUS(wstatus))
                               : fmt::format("build failed: signal {}\n", WTERMSIG(wstatus));
    return {400, "", logs};
  }
  // Exit status 0 is not enough: the command must also have left something at the path given in
  // DEPLOY_PKG.
  if (!fs::exists(fs::symlink_status(deploy, ec))) {
    logs += "build failed: the command did not create $DEPLOY_PKG\n";
    return {400, "", logs};
  }
  return {200, artifact, logs};
}

// The handler keeps a reference to the blocking pool, which must therefore outlive it; the options
// are shared by its copies.
http::Handler BuilderHandler(BuilderOptions options, BlockingPool& blocking) {
  auto opts = std::make_shared<const BuilderOptions>(std::move(options));
  return [opts, &blocking](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    if (req.path == "/healthz" && req.method == "GET") {
      co_await w.Write("");
      co_return;
    }
    if (req.path == "/clean") {
      if (req.method != "DELETE") {
        co_await http::WriteError(w, 405, "method not allowed");
        co_return;
      }
      std::string name;
      // The name is the query's "name" value as sent, unescaped only for %XX (callers send it raw).
      std::string_view q = req.raw_query;
      // The first name parameter wins: in a=1&name=x the first pass ends at the & and the second
      // finds x. The <= lets a trailing & give one last empty part.
      for (size_t at = 0; at <= q.size();) {
        size_t amp = q.find('&', at);
        std::string_view part =
            q.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
        if (part.starts_with("name=")) {
          name = std::string(part.substr(5));
          break;
        }
        if (amp == std::string_view::npos) break;
        at = amp + 1;
      }
      // Must come before the removal, which is recursive and works on this name joined to the
      // shared directory.
      if (!IsPlainName(name)) {
        co_await http::WriteError(w, 400, fmt::format("name {:?} is not a plain file name", name));
        co_return;
      }
      std::error_code ec;
      // A name that doesn't exist is no error for remove_all, so repeating a clean succeeds.
      fs::remove_all(fs::path(opts->shared_dir) / name, ec);
      if (ec) {
        co_await http::WriteError(w, 500, fmt::format("remove {}: {}", name, ec.message()));
        co_return;
      }
      co_await w.Write("");
      co_return;
    }
    if (req.path != "/") {
      co_await http::WriteError(w, 404, "404 page not found");
      co_return;
    }
    if (req.method != "POST") {
      co_await http::WriteError(w, 405, "method not allowed");
      co_return;
    }
    auto text = co_await req.body.ReadAll(1 << 20);
    // A failed read gives null and bad JSON gives a discarded value; neither is an object, so both
    // end in the 400 below.
    json body = text.ok() ? json::parse(*text, nullptr, false) : json();
    BuildOutcome outcome;
    // The object test comes first because value() throws on other types. A missing srcPkgFilename
    // defaults to null and is refused here, while a missing command becomes empty and is refused
    // by RunBuild.
    if (!body.is_object() || !body.value("srcPkgFilename", json()).is_string() ||
        !body.value("command", json("")).is_string()) {
      outcome = {400, "", "build request is not a JSON object with srcPkgFilename and command\n"};
    } else {
      std::string src = body["srcPkgFilename"].get<std::string>();
      std::string command = body.value("command", std::string());
      Log(kProgram, fmt::format("building {} with {:?}", src, command));
      // Capturing by reference works because the coroutine stays suspended here, with its locals
      // alive, until the build returns.
      outcome = co_await blocking.Run([&] { return RunBuild(*opts, src, command); });
    }
    Log(kProgram, fmt::format("build answered {}", outcome.status));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(outcome.status);
    json answer = {{"artifactFilename", outcome.artifact}, {"buildLogs", outcome.logs}};
    // Build output may hold invalid UTF-8, or be cut inside a character by the log limit; the
    // default dump would throw on it, so bad bytes are replaced.
    co_await w.Write(answer.dump(-1, ' ', false, json::error_handler_t::replace));
  };
}

// Flag and usage errors are logged and return 2 before the pool is created.
int BuilderMain(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"listen", "build-timeout", "max-log-bytes"}, {});
  if (!flags.ok()) {
    Log(kProgram, flags.error().Text());
    return 2;
  }
  if (flags->positional.size() != 1) {
    Log(kProgram, "usage: builder [flags] SHARED_DIR");
    return 2;
  }
  BuilderOptions options;
  options.shared_dir = PodPath(flags->positional[0]);
  Result<Duration> build_timeout = flags->GetDuration("build-timeout", options.build_timeout);
  if (!build_timeout.ok()) {
    Log(kProgram, build_timeout.error().Text());
    return 2;
  }
  options.build_timeout = *build_timeout;
  // Without the flag, the limit from BuilderOptions stays.
  if (std::string n = flags->Get("max-log-bytes"); !n.empty()) {
    auto v = strconv::ParseUint(n);
    if (!v.ok()) {
      Log(kProgram, "-max-log-bytes: " + v.error().Text());
      return 2;
    }
    options.max_log_bytes = *v;
  }
  // Declared before the handler is made, so the pool outlives the reference the handler holds.
  IoPool pool(IoPool::Options{.io_threads = 1});
  return Serve(pool, kProgram, ListenAddress(*flags, 8001),
               BuilderHandler(std::move(options), pool.blocking()));
}

}  // namespace quarvel::tools::standin
