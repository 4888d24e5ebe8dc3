// The admission webhook inside the quarvel-bundle binary, set up as in a cluster: a kubeconfig (from
// kubesim), the serving certificate and key under TMPDIR, and AdmissionReviews posted over TLS the way the
// API server posts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/base64.h"
#include "test/cmd/quarvel-bundle/child_process.h"
#include "test/support/free_port.h"
#include "test/support/test_paths.h"

namespace quarvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs a command found on PATH to its end; its exit status, or -1.
int RunCommand(std::vector<std::string> argv) {
  // argv is taken by value because the spawn call wants writable char pointers. They point into
  // these strings, so argv must not change until the call is done.
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp reports failure through its return value, not errno. A command that could not be
  // started and one killed by a signal both end as -1, which no exit status can equal.
  const int spawned = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A resource of ours as kubectl sends it.
Json Resource(const std::string& kind, const std::string& ns, Json spec) {
  return {{"apiVersion", "quarvel.io/v1"},
          {"kind", kind},
          {"metadata",
           {{"name", "hello"},
            {"namespace", ns},
            {"uid", "5d0b1a9e-2f6c-4c33-9e0a-1c2b3d4e5f60"},
            {"creationTimestamp", "2024-05-01T10:00:00Z"}}},
          {"spec", std::move(spec)}};
}

// An AdmissionReview v1 as the API server sends it to a webhook.
std::string ReviewBody(const std::string& uid, const std::string& operation, const std::string& resource,
                       const Json& object, const Json& old_object) {
  // A DELETE carries a null object, so kind, name and namespace are taken from the old object
  // instead. At least one of the two must be a real resource.
  const Json& named = object.is_null() ? old_object : object;
  const Json kind = {{"group", "quarvel.io"}, {"version", "v1"}, {"kind", named["kind"]}};
  const Json gvr = {{"group", "quarvel.io"}, {"version", "v1"}, {"resource", resource}};
  return Json({{"kind", "AdmissionReview"},
               {"apiVersion", "admission.k8s.io/v1"},
               {"request",
                {{"uid", uid},
                 {"kind", kind},
                 {"resource", gvr},
                 {"requestKind", kind},
                 {"requestResource", gvr},
                 {"name", named["metadata"]["name"]},
                 {"namespace", named["metadata"]["namespace"]},
                 {"operation", operation},
                 {"userInfo", {{"username", "kubernetes-admin"}, {"groups", {"system:masters"}}}},
                 {"object", object},
                 {"oldObject", old_object},
                 {"dryRun", false},
                 {"options",
                  {{"kind", operation == "DELETE" ? "DeleteOptions" : "CreateOptions"},
                   {"apiVersion", "meta.k8s.io/v1"}}}}}})
      .dump();
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One POST over TLS to 127.0.0.1:`port`, trusting only `ca_file` and checking the name "localhost"
// against the certificate. Throws on connection and protocol failures.
Answer PostTls(int port, const std::string& ca_file, const std::string& path, const std::string& body) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The test's certificate is self-signed and so acts as its own root: the server's tls.crt is
  // passed here as the CA file.
  tls.load_verify_file(ca_file);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // The verification callback only checks the certificate that arrives; the name the client asks
  // for in the handshake (SNI) has to be set separately, and before the handshake.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  stream.handshake(asio::ssl::stream_base::client);
  beast::http::request<beast::http::string_body> req(beast::http::verb::post, path, 11);
  req.set(beast::http::field::host, "localhost");
  req.set(beast::http::field::content_type, "application/json");
  req.body() = body;
  // Fills in Content-Length, so it follows the assignment of the body.
  req.prepare_payload();
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buf, res);
  return {static_cast<int>(res.result_int()), std::string(res[beast::http::field::content_type]), res.body()};
}

// One request and its expected answer. A null object or old object is sent as JSON null, as for
// the missing side of a DELETE or CREATE.
struct ReviewCase {
  std::string name;
  std::string path;
  std::string operation;
  std::string resource;
  Json object;
  Json old_object;
  // The response expected, less its "uid"; for a defaulting answer, without "patch" and "patchType".
  Json want;
  // With a patch: the object it must turn the sent one into; null when no patch is expected.
  Json want_patched;
};

// The steps build on each other: kubesim writes the kubeconfig, openssl the certificate, and only
// then does the bundle start, since it is pointed at both. All cases then run against that one
// process, and its log is judged after it has exited.
TEST(WebhookEndToEndTest, AnswersAdmissionReviewsOverTlsUntilTerminated) {
  std::string tmpl = (fs::temp_directory_path() / "bundle-webhook-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path work = tmpl;
  // Being declared before the processes, this is destroyed after them, so the directory outlives
  // both programs that were given paths in it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};

  // The cluster: kubesim writes the kubeconfig the process loads.
  const std::string kubeconfig = (work / "kubeconfig").string();
  ChildProcess kubesim(KUBESIM_PATH, {"--port", "0", "--tls", "--kubeconfig", kubeconfig}, {});
  ASSERT_TRUE(kubesim.ReadUntil([&] {
    return kubesim.err().find("kubesim listening on ") != std::string::npos;
  })) << kubesim.err();

  // The serving certificate where the webhook reads it: TMPDIR/k8s-webhook-server/serving-certs.
  const fs::path tmp = work / "tmp";
  const fs::path certs = tmp / "k8s-webhook-server" / "serving-certs";
  // Creates "tmp" and both levels below it; openssl writes its files but does not make
  // directories.
  fs::create_directories(certs);
  const std::string crt = (certs / "tls.crt").string();
  // The subjectAltName has to contain localhost, because PostTls checks the certificate against
  // that name. "-nodes" leaves the key without a passphrase, which nobody could enter here. The
  // result is -1 if openssl is not on PATH, so the test stops here and not at an unclear TLS
  // failure.
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                        (certs / "tls.key").string(), "-out", crt}),
            0);

  const int port = test_support::FreeLoopbackPort();
  // ChildProcess drops an inherited TMPDIR or KUBECONFIG in favour of these entries, so the
  // certificate is looked up in the directory made above.
  Bundle bundle({"-webhookPort", std::to_string(port), "-kubeconfig", kubeconfig},
                {"TMPDIR=" + tmp.string(), "KUBECONFIG=" + kubeconfig, "METRICS_ADDR=0"});
  // Serving once a TLS exchange gets an answer (any: the probe's empty body is refused).
  auto serving = [&] {
    try {
      return PostTls(port, crt, "/validate-quarvel-io-v1-function", "").status != 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(bundle.ReadUntil(serving)) << bundle.err();

  const Json env = {{"namespace", "default"}, {"name", "nodejs"}};
  // The innermost braces of "configmaps" make an array holding one object, which is why the
  // variant below can index it with [0].
  const Json valid_function =
      Resource("Function", "default",
               {{"environment", env},
                {"package", {{"packageref", {{"namespace", "default"}, {"name", "pkg"}}}}},
                {"configmaps", {{{"namespace", "default"}, {"name", "settings"}}}},
                {"InvokeStrategy",
                 {{"StrategyType", "execution"}, {"ExecutionStrategy", {{"ExecutorType", "poolmgr"}}}}}});
  // Each variant copies the valid object and changes a single field, so the refusal can only come
  // from that field. The expected messages contain one complaint each.
  Json bad_executor = valid_function;
  bad_executor["spec"]["InvokeStrategy"]["ExecutionStrategy"]["ExecutorType"] = "bogus";
  Json foreign_configmap = valid_function;
  foreign_configmap["spec"]["configmaps"][0]["namespace"] = "other";
  const Json package =
      Resource("Package", "default",
               {{"environment", env}, {"source", {{"type", "literal"}, {"literal", "UEsDBA=="}}}});
  // Serves twice: as the result the mutating path must produce from the package, and as the object
  // then sent to the validating path, the order in which an API server calls the two kinds of
  // webhook.
  Json defaulted_package = package;
  defaulted_package["status"] = {{"buildstatus", "pending"}};
  // A refusal is part of the review, not of the HTTP exchange: the 403 stands in the body while
  // the HTTP status stays 200.
  auto denied = [](const std::string& message) {
    return Json({{"allowed", false},
                 {"status",
                  {{"metadata", Json::object()},
                   {"status", "Failure"},
                   {"message", message},
                   {"reason", "Forbidden"},
                   {"code", 403}}}});
  };
  const Json allowed = {{"allowed", true}};

  // The same bad function is refused on CREATE but allowed on DELETE, where it travels as the old
  // object; otherwise an invalid resource could not be removed. In the UPDATE case only the new
  // object is at fault: its ConfigMap is in "other" while the function is in "default".
  const std::vector<ReviewCase> cases = {
      {"valid Function", "/validate-quarvel-io-v1-function", "CREATE", "functions", valid_function, nullptr,
       allowed, nullptr},
      {"Function with an unknown executor", "/validate-quarvel-io-v1-function", "CREATE", "functions",
       bad_executor, nullptr,
       denied("Invalid quarvel Function object:\n* ExecutionStrategy.ExecutorType: Unsupported type: bogus: "
              "[not a valid executor type]\n"),
       nullptr},
      {"Function naming a ConfigMap of another namespace", "/validate-quarvel-io-v1-function", "UPDATE",
       "functions", foreign_configmap, valid_function,
       denied(
           "Invalid quarvel Function object:\n* configMap's [other] and function's Namespace [default] are "
           "different. ConfigMap needs to be present in the same namespace as function\n"),
       nullptr},
      {"Package created without a build status", "/mutate-quarvel-io-v1-package", "CREATE", "packages",
       package, nullptr, allowed, defaulted_package},
      {"defaulted Package", "/validate-quarvel-io-v1-package", "CREATE", "packages", defaulted_package,
       nullptr, allowed, nullptr},
      {"delete of an invalid Function", "/validate-quarvel-io-v1-function", "DELETE", "functions", nullptr,
       bad_executor, allowed, nullptr},
  };
  int n = 0;
  for (const ReviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request gets its own uid, "e2e-1" to "e2e-6", so the echoed value shows that the
    // answer belongs to this request and is not a fixed one.
    const std::string uid = "e2e-" + std::to_string(++n);
    Answer answer;
    ASSERT_NO_THROW(answer = PostTls(port, crt, c.path,
                                     ReviewBody(uid, c.operation, c.resource, c.object, c.old_object)));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // object, and the next check prints the body.
    const Json review = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(review.is_object()) << answer.body;
    EXPECT_EQ(review["apiVersion"], "admission.k8s.io/v1");
    EXPECT_EQ(review["kind"], "AdmissionReview");
    // A copy to take apart: fields checked on their own are erased, and what remains is compared
    // whole at the end. A field nobody expected, such as a patch in a case without one, therefore
    // fails the case.
    Json response = review["response"];
    EXPECT_EQ(response["uid"], uid);
    response.erase("uid");

    if (!c.want_patched.is_null()) {
      ASSERT_EQ(response["patchType"], "JSONPatch") << response.dump();
      // The patch travels as base64 text holding a JSON array of operations, so it is decoded and
      // then parsed.
      Result<std::vector<std::uint8_t>> patch = Base64Decode(response["patch"].get<std::string>());
      ASSERT_TRUE(patch.ok());
      const Json ops = Json::parse(patch->begin(), patch->end(), nullptr, false);
      ASSERT_TRUE(ops.is_array()) << response["patch"];
      // The patch is applied to the object as sent and the outcome compared, so operations that
      // are split or ordered differently still pass if they lead to the same object. patch()
      // returns a new value and leaves the case unchanged.
      EXPECT_EQ(c.object.patch(ops), c.want_patched) << ops.dump();
      response.erase("patch");
      response.erase("patchType");
    }
    EXPECT_EQ(response, c.want);
  }

  // Wait reads standard error to its end before returning, so the log checks below cover the whole
  // run, shutdown included. A result of 0 means the process exited by itself after SIGTERM; being
  // killed by the signal would give -1.
  bundle.Signal(SIGTERM);
  EXPECT_EQ(bundle.Wait(), 0) << bundle.err();
  EXPECT_TRUE(bundle.HasLogged("starting manager")) << bundle.err();
  EXPECT_TRUE(bundle.HasLogged("exiting")) << bundle.err();
  // Stopped on request: no error.
  EXPECT_FALSE(bundle.HasLogged("webhook server exited:")) << bundle.err();
}

}  // namespace
}  // namespace quarvel::testing
