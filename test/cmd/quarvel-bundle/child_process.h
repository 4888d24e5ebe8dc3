// Programs run as an operator or a kubelet would run them: options and environment in, output and exit
// status out, signals to stop them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/test_paths.h"

extern char** environ;

namespace quarvel::testing {

using namespace std::chrono_literals;

// A running program with its standard output and error read through pipes.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment, replacing variables of the same
  // name; variables that configure the system itself (PPROF_*, OTEL_*, DEBUG_ENV, QUARVEL_*) are left out,
  // so nothing of the test runner's own settings changes what the program does.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();

    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("PPROF_") || entry.starts_with("OTEL_") || entry.starts_with("DEBUG_ENV=") ||
          entry.starts_with("QUARVEL_")) {
        continue;
      }
      const bool replaced = std::any_of(
          env.begin(), env.end(), [&](const std::string& given) { return name_of(given) == name_of(entry); });
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : environment) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    // The child starts with the shutdown signals blocked (the mask survives fork and exec), so a signal
    // sent before the process has set up its handler waits for it, as it does once the process has
    // blocked them itself.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  // A program still running is stopped as a kubelet stops a container: SIGTERM, so that it shuts down
  // through its own path (its temporary files go with it), and SIGKILL if it is not gone within the grace.
  ~ChildProcess() {
    if (!exited_) {
      kill(pid_, SIGTERM);
      if (Wait(5s) == -1 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    close(out_fd_);
    close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig) { kill(pid_, sig); }

  // Reads output until `pred` holds or `timeout` passes; true when it held.
  bool ReadUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      // Short rounds, so a predicate that does not depend on the output is tried again soon.
      if (!ReadSome(std::min(left, std::chrono::milliseconds(50)))) return pred();
    }
    return true;
  }

  // Reads the rest of the output and returns the exit status (-1: still running after `timeout`, or killed
  // by a signal).
  int Wait(std::chrono::milliseconds timeout = 20s) {
    ReadUntil([] { return false; }, timeout);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Log entries written so far (lines of standard error that are JSON objects).
  std::vector<nlohmann::json> Logged() const {
    std::vector<nlohmann::json> entries;
    size_t start = 0;
    for (size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto entry = nlohmann::json::parse(err_.substr(start, nl - start), nullptr, false);
      if (entry.is_object()) entries.push_back(std::move(entry));
    }
    return entries;
  }
  bool HasLogged(std::string_view msg) const {
    for (const auto& e : Logged()) {
      if (e.value("msg", "") == msg) return true;
    }
    return false;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to `timeout` for output and reads what there is; false once both pipes are closed.
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_open_ ? out_fd_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
    if (!out_open_ && !err_open_) {
      std::this_thread::sleep_for(std::min(timeout, 5ms));
      return false;
    }
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? out_open_ : err_open_) = false;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

// A running quarvel-bundle (the binary this test target was built with).
class Bundle : public ChildProcess {
 public:
  Bundle(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : ChildProcess(QUARVEL_BUNDLE_PATH, args, env) {}
};

// Index of the first entry with `msg`, or -1.
inline int IndexOf(const std::vector<nlohmann::json>& entries, std::string_view msg) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value("msg", "") == msg) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quarvel::testing
