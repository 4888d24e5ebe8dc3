// The executor inside the quarvel-bundle binary against kubesim: every executor type is built into this
// executable, none is named as missing at start, and the API serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/cmd/quarvel-bundle/child_process.h"
#include "test/support/free_port.h"
#include "test/support/test_paths.h"

namespace quarvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Status 0 doubles as "no answer": no HTTP response carries it, so a caller can tell an
// unreachable server from a refusal such as 400.
struct Answer {
  int status = 0;
  std::string body;
};

// One plain HTTP exchange with 127.0.0.1:`port`; status 0 when the server cannot be reached.
Answer Exchange(int port, beast::http::verb method, const std::string& path, const std::string& body) {
  // Connection and protocol errors end in the catch below as an empty Answer, so this can be
  // called over and over inside a ReadUntil predicate while the server is still starting.
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    beast::http::request<beast::http::string_body> req(method, path, 11);
    req.set(beast::http::field::host, "127.0.0.1");
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    beast::http::write(stream, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> resp;
    beast::http::read(stream, buffer, resp);
    return Answer{static_cast<int>(resp.result_int()), resp.body()};
  } catch (const std::exception&) {
    return Answer{};
  }
}

TEST(ExecutorEndToEndTest, StartsEveryTypeAndServesItsApi) {
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable and names
  // the directory only after the call.
  std::string tmpl = (fs::temp_directory_path() / "bundle-executor-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path work = tmpl;
  // Declared before both processes, so it is destroyed after them: bundle stops first, then
  // kubesim, and only then is the directory with the kubeconfig removed.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};

  const std::string kubeconfig = (work / "kubeconfig").string();
  ChildProcess kubesim(KUBESIM_PATH,
                       {"--port", "0", "--kubeconfig", kubeconfig, "--load",
                        std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds", "--allow", "*:*:*"},
                       {});
  ASSERT_TRUE(kubesim.ReadUntil([&] {
    return kubesim.err().find("kubesim listening on ") != std::string::npos;
  })) << kubesim.err();

  // The port is picked before the program starts because both sides need it: the program on its
  // command line, the test in Exchange.
  const int port = test_support::FreeLoopbackPort();
  Bundle bundle({"-executorPort", std::to_string(port), "-kubeconfig", kubeconfig},
                {"METRICS_ADDR=127.0.0.1:0", "QUARVEL_RESOURCE_NAMESPACES=default"});
  // An unreachable server gives status 0, which is not 200, so ReadUntil tries again; between
  // tries it also empties the pipes.
  ASSERT_TRUE(bundle.ReadUntil([&] {
    return Exchange(port, beast::http::verb::get, "/healthz", "").status == 200;
  })) << bundle.err();

  const Json fn = {
      {"metadata", {{"name", "hello"}, {"namespace", "default"}, {"uid", "u1"}, {"resourceVersion", "1"}}},
      {"spec", {{"InvokeStrategy", {{"ExecutionStrategy", {{"ExecutorType", "poolmgr"}}}}}}}};
  // The container type is there: it refuses a function without a pod template before making anything.
  Json container = fn;
  // Only the type changes; the name stays "hello", which the expected message quotes.
  container["spec"]["InvokeStrategy"]["ExecutionStrategy"]["ExecutorType"] = "container";
  Answer got = Exchange(port, beast::http::verb::post, "/v2/getServiceForFunction", container.dump());
  EXPECT_EQ(500, got.status);
  EXPECT_THAT(got.body, ::testing::HasSubstr("podspec is empty for function hello")) << got.body;
  EXPECT_EQ(400, Exchange(port, beast::http::verb::post, "/v2/getServiceForFunction", "{").status);

  // Wait reads both pipes to their end before it returns, so the log checks below see every entry.
  // Death by a signal would give -1, not 0.
  bundle.Signal(SIGTERM);
  EXPECT_EQ(bundle.Wait(), 0) << bundle.err();
  std::vector<std::string> not_built;
  // Names are collected instead of failing on the first, so a failure lists each executor type
  // that was reported.
  for (const Json& entry : bundle.Logged()) {
    if (entry.value("msg", "").starts_with("executor type is not built yet"))
      not_built.push_back(entry["executor"]);
  }
  EXPECT_THAT(not_built, ::testing::IsEmpty());
  EXPECT_GE(IndexOf(bundle.Logged(), "Starting executor"), 0);
  EXPECT_EQ(IndexOf(bundle.Logged(), "executor exited"), -1);
}

}  // namespace
}  // namespace quarvel::testing
