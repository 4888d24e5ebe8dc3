// Runs the quarvel-bundle executable as an operator or a kubelet would: options in, output and exit status
// out, signals to stop it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kBinary = QUARVEL_BUNDLE_PATH;

// A running quarvel-bundle with its standard output and error read through pipes.
class Bundle {
 public:
  Bundle(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Nothing of the test runner's own settings may change what the process does.
      if (entry.starts_with("PPROF_") || entry.starts_with("OTEL_") || entry.starts_with("DEBUG_ENV=") ||
          entry.starts_with("QUARVEL_")) {
        continue;
      }
      environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> argv = {kBinary};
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

  ~Bundle() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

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

// Index of the first entry with `msg`, or -1.
int IndexOf(const std::vector<nlohmann::json>& entries, std::string_view msg) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value("msg", "") == msg) return static_cast<int>(i);
  }
  return -1;
}

TEST(BundleTest, VersionPrintsBuildInfoAndStartsNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-executorPort=8888", "-version"}}) {
    Bundle bundle(args, {});
    EXPECT_EQ(bundle.Wait(), 0);
    const std::string prefix = "Quarvel Bundle Version: ";
    ASSERT_THAT(bundle.out(), StartsWith(prefix));
    ASSERT_EQ(bundle.out().find('\n'), bundle.out().size() - 1) << "one line";
    const auto info = nlohmann::json::parse(bundle.out().substr(prefix.size()), nullptr, false);
    EXPECT_TRUE(info.is_object()) << bundle.out();
    EXPECT_EQ(bundle.err(), "");
  }
}

TEST(BundleTest, BadOptionComplainsAndEndsWithTwo) {
  Bundle bundle({"-executorPort=8888", "-nosuch"}, {});
  EXPECT_EQ(bundle.Wait(), 2);
  EXPECT_EQ(bundle.err(), "flag provided but not defined: -nosuch\n");
  EXPECT_THAT(bundle.out(),
              StartsWith("quarvel-bundle: Package of all quarvel microservices: router, executor.\n"));
}

TEST(BundleTest, FirstSignalShutsDownInOrderAndEndsWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Bundle bundle({}, {});
    bundle.Signal(sig);
    EXPECT_EQ(bundle.Wait(), 0) << bundle.err();
    const auto logged = bundle.Logged();
    const int exiting = IndexOf(logged, "exiting");
    ASSERT_GE(exiting, 0) << bundle.err();
    EXPECT_EQ(logged[exiting]["level"], "error");
  }
}

TEST(BundleTest, SecondSignalDuringShutdownEndsWithOneAtOnce) {
  // The shutdown would take a minute; the second signal must not wait for it.
  Bundle bundle({}, {"QUARVEL_TEST_SLOW_SHUTDOWN_MS=60000"});
  bundle.Signal(SIGTERM);
  ASSERT_TRUE(bundle.ReadUntil([&] { return bundle.HasLogged("exiting"); })) << bundle.err();
  bundle.Signal(SIGTERM);
  EXPECT_EQ(bundle.Wait(10s), 1);
}

TEST(BundleTest, FailedServiceIsLoggedAndTheProcessEndsWithOne) {
  // No signal is sent: a process whose service failed shuts itself down.
  Bundle bundle({"-executorPort", "8888"}, {});
  EXPECT_EQ(bundle.Wait(), 1) << bundle.err();
  const auto logged = bundle.Logged();
  const int failed = IndexOf(logged, "executor exited");
  const int exiting = IndexOf(logged, "exiting");
  ASSERT_GE(failed, 0) << bundle.err();
  EXPECT_EQ(logged[failed]["error"], "executor is not built yet");
  EXPECT_GT(exiting, failed);
}

TEST(BundleTest, TracingThatCannotBeSetUpStartsNoServiceAndEndsWithOne) {
  Bundle bundle({"-executorPort=8888"}, {"OTEL_EXPORTER_OTLP_ENDPOINT=ftp://collector:4317"});
  EXPECT_EQ(bundle.Wait(), 1) << bundle.err();
  const auto logged = bundle.Logged();
  const int failed = IndexOf(logged, "error initializing provider for OTLP");
  ASSERT_GE(failed, 0) << bundle.err();
  EXPECT_EQ(logged[failed]["level"], "error");
  EXPECT_TRUE(logged[failed].contains("error"));
  EXPECT_EQ(IndexOf(logged, "executor exited"), -1);
  EXPECT_EQ(IndexOf(logged, "exiting"), -1);
}

// A free loopback port (free when asked; the process binds it right after).
int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

namespace http = boost::beast::http;

std::optional<http::response<http::string_body>> Get(int port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req, ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res, ec);
  if (ec) return std::nullopt;
  return res;
}

TEST(BundleTest, ProfilingEndpointServesIndexAndCommandLine) {
  const int port = FreePort();
  Bundle bundle({"-storageType", "local"},
                {"PPROF_ENABLED=true", "PPROF_PORT=127.0.0.1:" + std::to_string(port)});

  std::optional<http::response<http::string_body>> index;
  ASSERT_TRUE(bundle.ReadUntil([&] { return (index = Get(port, "/debug/pprof/")).has_value(); }, 10s))
      << bundle.err();
  EXPECT_EQ(index->result_int(), 200);
  EXPECT_THAT(index->body(), HasSubstr("href=\"cmdline\""));

  auto cmdline = Get(port, "/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body(), kBinary + "\0-storageType\0local"s);

  bundle.Signal(SIGTERM);
  EXPECT_EQ(bundle.Wait(), 0) << bundle.err();
}

}  // namespace
