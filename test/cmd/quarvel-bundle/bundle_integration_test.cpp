// Runs the quarvel-bundle executable as an operator or a kubelet would: options in, output and exit status
// out, signals to stop it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/cmd/quarvel-bundle/child_process.h"
#include "test/support/free_port.h"
#include "test/support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using quarvel::testing::Bundle;
using quarvel::testing::IndexOf;
using testing::HasSubstr;
using testing::StartsWith;

// The profiling test expects this path as the first argument the child reports, so it has to match
// how the child is started.
const std::string kBinary = QUARVEL_BUNDLE_PATH;

TEST(BundleTest, VersionPrintsBuildInfoAndStartsNothing) {
  // The second row shows that the version option wins over a service option: the process prints
  // and ends instead of starting the executor.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-executorPort=8888", "-version"}}) {
    Bundle bundle(args, {});
    EXPECT_EQ(bundle.Wait(), 0);
    const std::string prefix = "Quarvel Bundle Version: ";
    ASSERT_THAT(bundle.out(), StartsWith(prefix));
    // When the first newline is also the last character, the output is one line and that line is
    // complete.
    ASSERT_EQ(bundle.out().find('\n'), bundle.out().size() - 1) << "one line";
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so the
    // check below fails instead of the parse throwing.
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
    // IndexOf gives -1 for a message that was not logged; the check is fatal because the next line
    // uses the result as an index.
    ASSERT_GE(exiting, 0) << bundle.err();
    EXPECT_EQ(logged[exiting]["level"], "error");
  }
}

TEST(BundleTest, SecondSignalDuringShutdownEndsWithOneAtOnce) {
  // The shutdown would take a minute; the second signal must not wait for it.
  Bundle bundle({}, {"QUARVEL_TEST_SLOW_SHUTDOWN_MS=60000"});
  bundle.Signal(SIGTERM);
  // The second signal must land while the shutdown is under way. Sent sooner, it could merge with
  // the first, as a pending standard signal is not queued twice.
  ASSERT_TRUE(bundle.ReadUntil([&] { return bundle.HasLogged("exiting"); })) << bundle.err();
  bundle.Signal(SIGTERM);
  // Ten seconds is far less than the sixty the shutdown would take, so ending in time with 1 shows
  // it was cut short.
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
  // Without any cluster access configuration the executor cannot make its clients.
  EXPECT_THAT(logged[failed]["error"].get<std::string>(), StartsWith("error making the quarvel client: "));
  // The failure has to be logged before the shutdown it causes. A missing "exiting" gives -1 and
  // fails here too, as failed is at least 0.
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
  // Without cluster access a started executor logs this message, as the previous test shows, so
  // its absence means the executor never ran.
  EXPECT_EQ(IndexOf(logged, "executor exited"), -1);
  EXPECT_EQ(IndexOf(logged, "exiting"), -1);
}

namespace http = boost::beast::http;

// Makes one blocking HTTP/1.1 request to the loopback address. The error-code overloads turn a
// refused connection or a broken exchange into nullopt instead of an exception, which lets a
// caller poll a server that is still starting. The io_context is never run, since the calls are
// synchronous.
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
  const int port = quarvel::test_support::FreeLoopbackPort();
  Bundle bundle({"-storageType", "local"},
                {"PPROF_ENABLED=true", "PPROF_PORT=127.0.0.1:" + std::to_string(port)});

  std::optional<http::response<http::string_body>> index;
  // The assignment inside the condition repeats the request until the endpoint answers, and keeps
  // the successful response for the checks below.
  ASSERT_TRUE(bundle.ReadUntil([&] { return (index = Get(port, "/debug/pprof/")).has_value(); }, 10s))
      << bundle.err();
  EXPECT_EQ(index->result_int(), 200);
  EXPECT_THAT(index->body(), HasSubstr("href=\"cmdline\""));

  auto cmdline = Get(port, "/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The arguments are separated by NUL bytes, with none after the last. The s suffix keeps the
  // literal's full length; as a plain C string it would end at its first byte and leave only the
  // binary's path to compare.
  EXPECT_EQ(cmdline->body(), kBinary + "\0-storageType\0local"s);

  // Serving profiles must not get in the way of a normal stop: one signal still ends the process
  // with 0.
  bundle.Signal(SIGTERM);
  EXPECT_EQ(bundle.Wait(), 0) << bundle.err();
}

}  // namespace
