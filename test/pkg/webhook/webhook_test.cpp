// The webhook as the API server sees it: AdmissionReview requests over loopback TLS.
#include "pkg/webhook/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/log/sink.h"
#include "pkg/crd/client_generator.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

// A cluster client factory whose REST configuration is given; the webhook asks for nothing else.
class FakeClients final : public crd::ClientGeneratorInterface {
 public:
  // The default is an empty configuration, which lets Start go on. Passing an Error instead makes
  // GetRestConfig fail, as FailuresAreLoggedAndReturned does with "no kubeconfig".
  explicit FakeClients(Result<kube::RestConfig> config = kube::RestConfig{}) : config_(std::move(config)) {}
  Result<kube::RestClientPtr> GetApiExtensionsClient() override { return Unexpected(); }
  Result<kube::RestClientPtr> GetKedaClient() override { return Unexpected(); }
  Result<kube::RestClientPtr> GetKubernetesClient() override { return Unexpected(); }
  Result<kube::RestClientPtr> GetMetricsClient() override { return Unexpected(); }
  Result<generated::ClientsetPtr> GetQuarvelClient() override { return Unexpected(); }
  Result<kube::RestConfig> GetRestConfig() override { return config_; }

 private:
  // ADD_FAILURE marks the test as failed without ending it, and the returned error still gives the
  // caller a value to handle. An unwanted client request thus shows up even if the webhook
  // swallows the error.
  static Error Unexpected() {
    ADD_FAILURE() << "the webhook asked for a client";
    return New("no client");
  }
  Result<kube::RestConfig> config_;
};

// A throwaway self-signed certificate for localhost, written where the webhook looks for it.
void WriteServingCert(const fs::path& dir) {
  fs::create_directories(dir);
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts a minute in the past, so that the certificate is already valid at the first
  // handshake, and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer and subject are the same name and the key signs itself, so tls.crt can serve both as
  // the server's certificate and as the trust root that Https loads.
  X509_set_issuer_name(x, name);
  // The signature covers the fields set above, so signing has to come after all of them.
  X509_sign(x, pkey, EVP_sha256());
  // Mode "w" truncates an existing file, so a second call replaces the pair in place under the
  // same names. ServesARotatedCertificate relies on that.
  FILE* f = std::fopen((dir / "tls.crt").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((dir / "tls.key").c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the public key, so both objects are released here
  // separately.
  X509_free(x);
  EVP_PKEY_free(pkey);
}

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One webhook serves the whole suite: SetUpTestSuite starts it on a thread of its own, the tests
// reach it through Https, Review and Http, and TearDownTestSuite cancels it and waits for it to
// end. Counters, log entries and the certificate directory are therefore shared between tests, so
// a test that counts has to compare before and after. The shared objects sit behind raw pointers,
// which lets the teardown decide the order in which they are destroyed.
class WebhookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a mutable string, and tmpl holds the
    // real directory name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "webhook-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = new fs::path(tmpl);
    cert_dir_ = new fs::path(*tmp_ / "k8s-webhook-server" / "serving-certs");
    // The files must exist before Start runs, because Start returns an error when tls.crt is
    // missing.
    WriteServingCert(*cert_dir_);
    // Before any thread starts: the webhook finds its certificate under TMPDIR, and "0" picks a free
    // metrics port on every interface.
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = new std::string(saved);
    ::setenv("TMPDIR", tmp_->c_str(), 1);
    ::setenv("METRICS_ADDR", "0", 1);

    sink_ = new std::shared_ptr<log::MemorySink>(std::make_shared<log::MemorySink>());
    log::Config config = log::ProductionConfig();
    // Clears the sampling setting of the production configuration, so that entries are not thinned
    // out before LogsStartingManager reads them from the sink.
    config.sampling.reset();
    config.sink = *sink_;
    logger_ = new log::Logger(log::New(config));

    io_ = new IoPool(IoPool::Options{.io_threads = 2, .blocking_threads = 1});
    io_->Start();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel function is kept for the teardown, where it is the only thing that makes Start
    // return.
    cancel_ = new CancelFunc(cancel);
    // Carries the bound ports from the callback on Start's side to this thread. The callback
    // refers to this local promise, and the wait below keeps the function from going on until the
    // value is there. A promise takes one value, so a second call of the callback would throw.
    std::promise<Listening> listening;
    std::future<Listening> bound = listening.get_future();
    Options options;
    options.on_listening = [&listening](const Listening& l) { listening.set_value(l); };
    // Start blocks until its context ends, so it gets a thread of its own; launch::async rules out
    // deferred execution, which would never bind a port. The lambda owns copies of the context and
    // the options, and FakeClients lives inside it for as long as Start runs.
    start_result_ = new std::future<Error>(std::async(std::launch::async, [ctx = ctx, options] {
      FakeClients clients;
      return Start(ctx, clients, *logger_, options, io_->io_context());
    }));
    // The time limit turns a Start that gives up before listening into a test failure instead of a
    // hang.
    ASSERT_EQ(bound.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Listening l = bound.get();
    port_ = l.webhook_port;
    // The port is whatever follows the last colon, so colons inside an IPv6 host do no harm:
    // "[::]:41873" gives "41873" and then 41873.
    metrics_port_ =
        static_cast<uint16_t>(std::stoi(l.metrics_address.substr(l.metrics_address.rfind(':') + 1)));
  }

  // The order matters. Cancelling makes Start return, and only then may the pool whose io_context
  // it uses be stopped and joined; the logger, the sink and the directory go last, when no thread
  // uses them any more.
  static void TearDownTestSuite() {
    (*cancel_)();
    ASSERT_EQ(start_result_->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // An Error converts to true when it holds a failure, so a cancelled context has to give an
    // empty one. get() would also rethrow an exception that escaped from Start.
    EXPECT_FALSE(start_result_->get()) << "Start ends without error when its context ends";
    io_->Stop();
    io_->Join();
    delete start_result_;
    delete cancel_;
    delete io_;
    delete logger_;
    delete sink_;
    fs::remove_all(*tmp_);
    delete cert_dir_;
    delete tmp_;
    ::unsetenv("METRICS_ADDR");
    // Null means that TMPDIR was not set before the suite, which is different from set but empty,
    // so the variable is removed rather than given an empty value.
    if (saved_tmpdir_ != nullptr) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    delete saved_tmpdir_;
  }

  // One HTTPS request to the webhook, checking its certificate.
  // With `declared_length`, only the head is sent, announcing a body of that length.
  static HttpAnswer Https(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& content_type = "application/json",
                          std::optional<size_t> declared_length = std::nullopt) {
    // The calls below are all synchronous, so this context is never run; it is only there because
    // the stream needs one. Each request opens its own connection and drops it on return.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The file is read again for each request, so the trusted certificate is the one in the
    // directory at this moment, even after a rotation.
    tls.load_verify_file((*cert_dir_ / "tls.crt").string());
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    stream.set_verify_mode(asio::ssl::verify_peer);
    // The connection goes to an IP address, so the host name for the TLS server name extension has
    // to be given by hand, before the handshake.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // This overload throws on failure, so a certificate that does not verify ends the test with an
    // exception and not with an HttpAnswer.
    stream.handshake(asio::ssl::stream_base::client);
    return Exchange(stream, method, path, body, content_type, declared_length);
  }

  // Plain HTTP without TLS, which is how the metrics port is served. The port is a parameter
  // because it differs from the webhook's.
  static HttpAnswer Http(uint16_t port, const std::string& path) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return Exchange(stream, "GET", path, "", "");
  }

  // Sends one request and reads one response over any stream Beast can use, which lets the TLS and
  // the plain helper share it. Errors throw, since no error_code is passed.
  template <typename Stream>
  static HttpAnswer Exchange(Stream& stream, const std::string& method, const std::string& path,
                             const std::string& body, const std::string& content_type,
                             std::optional<size_t> declared_length = std::nullopt) {
    // Beast writes the HTTP version as a number, and 11 stands for HTTP/1.1.
    beast::http::request<beast::http::string_body> req(beast::http::string_to_verb(method), path, 11);
    req.set(beast::http::field::host, "localhost");
    if (!content_type.empty()) req.set(beast::http::field::content_type, content_type);
    req.body() = body;
    // Sets Content-Length from the actual body. It has to run after the body is assigned and
    // before the override below, which it would otherwise undo.
    req.prepare_payload();
    if (declared_length) {
      // Replaces the true length with the announced one and sends the header alone. The read below
      // then returns only if the server answers without waiting for the body, which is what the
      // 413 check depends on.
      req.content_length(*declared_length);
      beast::http::request_serializer<beast::http::string_body> head(req);
      beast::http::write_header(stream, head);
    } else {
      beast::http::write(stream, req);
    }
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> parser;
    // Raises Beast's default limit for response bodies to 64 MiB, so that a long answer is not cut
    // off by the client.
    parser.body_limit(64 << 20);
    beast::http::read(stream, buf, parser);
    const auto& res = parser.get();
    // The strings are copied out of the parser, which ends with this function. A response without
    // a Content-Type gives an empty string here.
    return {static_cast<int>(res.result_int()), std::string(res[beast::http::field::content_type]),
            res.body()};
  }

  // The review's "response", after checking the envelope.
  static Json Review(const std::string& path, const std::string& body,
                     const std::string& content_type = "application/json") {
    const HttpAnswer answer = Https("POST", path, body, content_type);
    // Denials and unreadable requests come back with status 200 too, because the verdict is inside
    // the review. Tests that expect 404, 405 or 413 call Https directly.
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    const Json review = Json::parse(answer.body);
    EXPECT_EQ(review["apiVersion"], "admission.k8s.io/v1");
    EXPECT_EQ(review["kind"], "AdmissionReview");
    return review["response"];
  }

  // The value of TMPDIR before the suite, or null if it was not set.
  static inline std::string* saved_tmpdir_ = nullptr;
  static inline fs::path* tmp_ = nullptr;
  // Read by Https for its trust root and rewritten by ServesARotatedCertificate while the webhook
  // is running.
  static inline fs::path* cert_dir_ = nullptr;
  static inline std::shared_ptr<log::MemorySink>* sink_ = nullptr;
  static inline log::Logger* logger_ = nullptr;
  static inline IoPool* io_ = nullptr;
  static inline CancelFunc* cancel_ = nullptr;
  static inline std::future<Error>* start_result_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline uint16_t metrics_port_ = 0;
};

// Resource names for the request's "resource" field. A kind that is not listed gets its lower-case
// name with an "s" in ReviewBody, so "Pod" becomes "pods".
const std::map<std::string, std::string> kPlural = {
    {"Function", "functions"},       {"Environment", "environments"},
    {"HTTPTrigger", "httptriggers"}, {"KubernetesWatchTrigger", "kuberneteswatchtriggers"},
    {"TimeTrigger", "timetriggers"}, {"MessageQueueTrigger", "messagequeuetriggers"},
    {"Package", "packages"},         {"CanaryConfig", "canaryconfigs"},
};

// The webhook paths carry the kind in lower case, so "HTTPTrigger" becomes "httptrigger". The cast
// to unsigned char is needed because tolower is undefined for negative values, which a plain char
// can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A resource as kubectl sends it, with a key no record models.
Json Resource(const std::string& kind, const std::string& name, Json spec) {
  // In nlohmann's brace notation a list made up of pairs with a string first becomes an object,
  // and any other list becomes an array. The additional braces around the managedFields entry
  // therefore make an array holding one object. managedFields and futureField give each resource
  // data that has to survive defaulting untouched.
  return {{"apiVersion", "quarvel.io/v1"},
          {"kind", kind},
          {"metadata",
           {{"name", name},
            {"namespace", "default"},
            {"uid", "0f4b3f4c-6c1c-4f0e-b4a5-0c1e3f1b2a10"},
            {"creationTimestamp", "2024-05-01T10:00:00Z"},
            {"managedFields",
             {{{"manager", "kubectl-client-side-apply"},
               {"operation", "Update"},
               {"fieldsV1", {{"f:spec", Json::object()}}}}}}}},
          {"spec", std::move(spec)},
          {"futureField", {{"kept", true}}}};
}

// An AdmissionReview as the API server sends it.
std::string ReviewBody(const std::string& uid, const std::string& operation, const Json& object,
                       const Json& old_object = nullptr) {
  // A DELETE has a null object, so kind and name come from the old one. The same fallback keeps
  // the envelope complete when a test sends an object without a kind on purpose; such a test has
  // to pass a usable old_object.
  const Json& named = object.contains("kind") ? object : old_object;
  const std::string kind = named.value("kind", "");
  const Json group_kind = {{"group", "quarvel.io"}, {"version", "v1"}, {"kind", kind}};
  const std::string plural = kPlural.contains(kind) ? kPlural.at(kind) : Lower(kind) + "s";
  const Json resource = {{"group", "quarvel.io"}, {"version", "v1"}, {"resource", plural}};
  // Operations other than CREATE and UPDATE fall through to DeleteOptions, and that includes the
  // "CONNECT" of the bad request cases.
  const std::string options_kind = operation == "CREATE"   ? "CreateOptions"
                                   : operation == "UPDATE" ? "UpdateOptions"
                                                           : "DeleteOptions";
  const Json review = {
      {"kind", "AdmissionReview"},
      {"apiVersion", "admission.k8s.io/v1"},
      {"request",
       {{"uid", uid},
        {"kind", group_kind},
        {"resource", resource},
        {"requestKind", group_kind},
        {"requestResource", resource},
        {"name", named["metadata"]["name"]},
        {"namespace", "default"},
        {"operation", operation},
        {"userInfo",
         {{"username", "kubernetes-admin"}, {"groups", {"system:masters", "system:authenticated"}}}},
        {"object", object},
        {"oldObject", old_object},
        {"dryRun", false},
        {"options", {{"kind", options_kind}, {"apiVersion", "meta.k8s.io/v1"}}}}}};
  // dump() throws on strings that are not valid UTF-8, so the test for such input writes its body
  // by hand.
  return review.dump();
}

// One valid and one invalid resource of a kind, with the full denial text expected for the invalid
// one.
struct KindCase {
  std::string kind;
  Json valid;
  Json invalid;
  std::string denial;  // empty: the kind accepts `invalid` too
};

// The order is part of the contract: other tests take the Function as element 0 and the Package as
// element 6. A new kind belongs at the end, or those indexes have to change with it.
std::vector<KindCase> KindCases() {
  const Json fref = {{"type", "name"}, {"name", "hello"}};
  return {
      {"Function",
       Resource("Function", "hello",
                {{"environment", {{"namespace", "default"}, {"name", "nodejs"}}},
                 {"package", {{"packageref", {{"namespace", "default"}, {"name", "hello-pkg"}}}}},
                 {"configmaps", {{{"namespace", "default"}, {"name", "settings"}}}},
                 {"InvokeStrategy",
                  {{"StrategyType", "execution"}, {"ExecutionStrategy", {{"ExecutorType", "poolmgr"}}}}}}),
       Resource("Function", "hello",
                {{"InvokeStrategy",
                  {{"StrategyType", "execution"}, {"ExecutionStrategy", {{"ExecutorType", "bogus"}}}}}}),
       "Invalid quarvel Function object:\n* ExecutionStrategy.ExecutorType: Unsupported type: bogus: [not a "
       "valid "
       "executor type]\n"},
      {"Environment",
       Resource("Environment", "nodejs", {{"version", 2}, {"runtime", {{"image", "node-env:1"}}}}),
       Resource("Environment", "nodejs", {{"version", 0}, {"runtime", {{"image", "node-env:1"}}}}),
       "Invalid quarvel Environment object:\n* EnvironmentSpec.Version: Invalid value: 0: [not a valid "
       "environment "
       "version]\n"},
      {"HTTPTrigger",
       Resource("HTTPTrigger", "route",
                {{"relativeurl", "/hello"}, {"method", "GET"}, {"functionref", fref}}),
       Resource("HTTPTrigger", "route",
                {{"relativeurl", "/hello"}, {"method", "FETCH"}, {"functionref", fref}}),
       "Invalid quarvel HTTPTrigger object:\n* HTTPTriggerSpec.Method: Unsupported type: FETCH: [not a valid "
       "HTTP "
       "method]\n"},
      {"KubernetesWatchTrigger",
       Resource("KubernetesWatchTrigger", "watch",
                {{"namespace", "default"}, {"type", "pod"}, {"functionref", fref}}),
       Resource("KubernetesWatchTrigger", "watch",
                {{"namespace", "default"}, {"type", "NODE"}, {"functionref", fref}}),
       "Invalid quarvel Watch object:\n* KubernetesWatchTriggerSpec.Type: Unsupported type: NODE: [not a "
       "valid "
       "supported type]\n"},
      {"TimeTrigger", Resource("TimeTrigger", "tick", {{"cron", "*/5 * * * *"}, {"functionref", fref}}),
       Resource("TimeTrigger", "tick", {{"cron", "not a cron"}, {"functionref", fref}}),
       "Invalid quarvel TimeTrigger object:\n* TimeTriggerSpec.Cron: Invalid value: not a cron: [not a valid "
       "cron "
       "spec]\n"},
      // Kafka topics are checked by the rule Start registers.
      {"MessageQueueTrigger",
       Resource("MessageQueueTrigger", "orders",
                {{"functionref", fref}, {"messageQueueType", "kafka"}, {"topic", "orders"}}),
       Resource("MessageQueueTrigger", "orders",
                {{"functionref", fref}, {"messageQueueType", "kafka"}, {"topic", "a"}}),
       "Invalid quarvel MessageQueueTrigger object:\n* MessageQueueTriggerSpec.Topic: Invalid value: a: [not "
       "a "
       "valid topic]\n"},
      {"Package",
       [] {
         Json p = Resource("Package", "pkg",
                           {{"environment", {{"namespace", "default"}, {"name", "nodejs"}}},
                            {"source", {{"type", "literal"}, {"literal", "UEsDBA=="}}}});
         // The status is not part of the spec, so it is added after Resource has built the object.
         // With a build status already set the mutating path has nothing to default, as the test
         // of all kinds expects.
         p["status"] = {{"buildstatus", "pending"}};
         return p;
       }(),
       [] {
         Json p =
             Resource("Package", "pkg", {{"environment", {{"namespace", "default"}, {"name", "nodejs"}}}});
         // This package has neither source nor deployment, yet the expected denial names only the
         // unknown build status.
         p["status"] = {{"buildstatus", "bogus"}};
         return p;
       }(),
       "Invalid quarvel Package object:\n* PackageStatus.BuildStatus: Unsupported type: bogus: [not a valid "
       "build "
       "status]\n"},
      {"CanaryConfig", Resource("CanaryConfig", "canary", {{"trigger", "route"}, {"weightincrement", 10}}),
       Resource("CanaryConfig", "canary",
                {{"weightincrement", -5}, {"duration", "whenever"}, {"failurethreshold", 900}}),
       ""},
  };
}

// Sends each kind to both of its paths, once as CREATE and once as UPDATE. Whole responses are
// compared, so an unexpected extra field such as a patch or a status fails the test too.
TEST_F(WebhookTest, AllowsValidAndDeniesInvalidResourcesOfEveryKind) {
  // Gives each round its own uid, from uid-1 for the Function's CREATE to uid-16 for the
  // CanaryConfig's UPDATE, so an answer that echoed an earlier uid would be noticed.
  int n = 0;
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.kind);
    const std::string validate = "/validate-quarvel-io-v1-" + Lower(c.kind);
    const std::string mutate = "/mutate-quarvel-io-v1-" + Lower(c.kind);
    for (const std::string operation : {"CREATE", "UPDATE"}) {
      SCOPED_TRACE(operation);
      const std::string uid = "uid-" + std::to_string(++n);
      // An update is judged by its new form alone: from invalid to valid passes.
      const Json old_object = operation == "UPDATE" ? c.invalid : Json(nullptr);
      Json r = Review(validate, ReviewBody(uid, operation, c.valid, old_object));
      EXPECT_EQ(r, Json({{"uid", uid}, {"allowed", true}}));

      r = Review(mutate, ReviewBody(uid, operation, c.valid, old_object));
      EXPECT_EQ(r, Json({{"uid", uid}, {"allowed", true}})) << "nothing to default";

      // The reverse of the update above: a valid old object does not excuse an invalid new one.
      r = Review(validate,
                 ReviewBody(uid, operation, c.invalid, operation == "UPDATE" ? c.valid : Json(nullptr)));
      if (c.denial.empty()) {
        EXPECT_EQ(r, Json({{"uid", uid}, {"allowed", true}}));
      } else {
        // A denial by validation is a Failure with reason Forbidden and code 403, while a request
        // that cannot be read gets BadRequest and 400, as in BadRequestsAreDeniedNeverFatal.
        EXPECT_EQ(r, Json({{"uid", uid},
                           {"allowed", false},
                           {"status",
                            {{"metadata", Json::object()},
                             {"status", "Failure"},
                             {"message", c.denial},
                             {"reason", "Forbidden"},
                             {"code", 403}}}}));
      }
    }
  }
}

TEST_F(WebhookTest, DeletesAreAlwaysAllowed) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.kind);
    for (const char* prefix : {"/validate-quarvel-io-v1-", "/mutate-quarvel-io-v1-"}) {
      // The old object is the invalid form, which a CREATE with the same content would have denied
      // for the kinds that have a denial text. Being allowed here shows that a delete does not
      // judge the stored content.
      const Json r =
          Review(prefix + Lower(c.kind), ReviewBody("del-" + c.kind, "DELETE", nullptr, c.invalid));
      EXPECT_EQ(r, Json({{"uid", "del-" + c.kind}, {"allowed", true}}));
    }
  }
}

// Another test source defines a different struct of this name; both are in anonymous namespaces,
// so they do not clash when linked together.
struct PatchCase {
  std::string name;
  Json status;  // the received "status"; null: left out
  Json spec;
  Json want_status;  // the status after the patch; null: no patch
};

// Plays the part of the API server: it takes the patch from the response, applies it to the object
// it sent, and compares the whole result. With a deployment present the build status becomes
// "none"; with neither source nor deployment it becomes "failed" and the old log text is replaced.
TEST_F(WebhookTest, PackageDefaultingPatchAppliesToTheRequestObject) {
  const Json env = {{"namespace", "default"}, {"name", "nodejs"}};
  const std::vector<PatchCase> cases = {
      {"no status record: created",
       nullptr,
       {{"environment", env},
        {"deployment", {{"type", "url"}, {"url", "http://storage/archive?id=1"}, {"futureArchiveField", 1}}},
        {"source", {{"type", "literal"}, {"literal", "UEsDBA=="}}}},
       {{"buildstatus", "none"}}},
      {"empty status with a log of its own",
       {{"buildstatus", ""}, {"buildlog", "old"}, {"futureStatusField", {1, 2}}},
       {{"environment", env}},
       {{"buildstatus", "failed"},
        {"buildlog", "Both source and deployment are empty"},
        {"futureStatusField", {1, 2}}}},
      {"a set status stays", {{"buildstatus", "running"}}, {{"environment", env}}, nullptr},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = Resource("Package", "pkg", c.spec);
    object["metadata"]["labels"] = Json::object();  // written back by our codec as null; must stay as sent
    // Leaving the key out and sending an empty record are different inputs: for the first the
    // patch has to create the record, for the second it has to work inside it.
    if (!c.status.is_null()) object["status"] = c.status;

    const Json r = Review("/mutate-quarvel-io-v1-package", ReviewBody("patch-uid", "CREATE", object));
    EXPECT_EQ(r["uid"], "patch-uid");
    EXPECT_EQ(r["allowed"], true);
    // When nothing is defaulted both fields have to be absent, not merely empty.
    if (c.want_status.is_null()) {
      EXPECT_FALSE(r.contains("patch"));
      EXPECT_FALSE(r.contains("patchType"));
      continue;
    }
    ASSERT_EQ(r["patchType"], "JSONPatch");
    // The admission API carries the patch as base64 text inside the JSON response, so it has to be
    // decoded before it can be parsed.
    Result<std::vector<std::uint8_t>> patch_bytes = Base64Decode(r["patch"].get<std::string>());
    ASSERT_TRUE(patch_bytes.ok());
    const Json patch = Json::parse(patch_bytes->begin(), patch_bytes->end());
    // The patch is applied to the object exactly as sent, not to a re-encoded form. A replace or
    // remove whose target exists only in our encoding would throw here.
    const Json patched = object.patch(patch);

    Json want = object;  // every field as sent, unknown ones included; only the status defaulted
    want["status"] = c.want_status;
    EXPECT_EQ(patched, want) << patch.dump();
    // And what the API server stores then passes validation.
    EXPECT_EQ(Review("/validate-quarvel-io-v1-package", ReviewBody("after", "CREATE", patched)),
              Json({{"uid", "after"}, {"allowed", true}}));
  }
}

struct BadCase {
  std::string name;
  std::string path;
  std::string body;
  std::string content_type;
  // Empty where the request is refused before its uid is known; otherwise the uid that was sent
  // has to come back.
  std::string want_uid;
  int want_code;
  std::string want_message;  // exact, or the start of it when it ends with "..."
};

// Each case has to come back as a well-formed review with a BadRequest inside. All of them go to
// the same running webhook, so a request that brought it down would make the following ones fail
// as well.
TEST_F(WebhookTest, BadRequestsAreDeniedNeverFatal) {
  const std::string fn_path = "/validate-quarvel-io-v1-function";
  const Json function = KindCases()[0].valid;
  // A Function review whose functionTimeout is the raw JSON number text given (which no encoder writes).
  auto with_timeout = [&](const std::string& raw_number) {
    Json f = function;
    // A marker that occurs nowhere else in the body. After encoding, its six characters are
    // replaced by the raw number, which allows values a Json object could not hold.
    f["spec"]["functionTimeout"] = 424242;
    std::string body = ReviewBody("odd", "CREATE", f);
    return body.replace(body.find("424242"), 6, raw_number);
  };
  Json not_ours = function;
  not_ours["apiVersion"] = "v1";
  not_ours["kind"] = "Pod";
  Json wrong_version = function;
  wrong_version["apiVersion"] = "quarvel.io/v2";
  Json wrong_type = function;
  wrong_type["spec"]["functionTimeout"] = "sixty";
  Json no_kind = function;
  no_kind.erase("kind");
  // Faults in the envelope itself are made by parsing a good review and changing it, since
  // ReviewBody builds only complete ones.
  Json review_v1beta1 = Json::parse(ReviewBody("x", "CREATE", function));
  review_v1beta1["apiVersion"] = "admission.k8s.io/v1beta1";
  Json no_uid = Json::parse(ReviewBody("x", "CREATE", function));
  no_uid["request"].erase("uid");

  // Five times the depth of 1000 levels named in the expected message, with the brackets balanced,
  // so that depth is the only reason to refuse it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The two oversized numbers differ in where they fail. 99999999999999999999999 still parses as a
  // double, so the uid "odd" is known by the time decoding the field fails. 1e400 does not fit a
  // double, so the whole body is refused as invalid JSON and the uid stays empty.
  const std::vector<BadCase> cases = {
      {"empty body", fn_path, "", "application/json", "", 400, "request body is empty"},
      {"not JSON", fn_path, "hello", "application/json", "", 400,
       "cannot read the AdmissionReview: invalid JSON"},
      {"wrong content type", fn_path, ReviewBody("x", "CREATE", function), "text/plain", "", 400,
       "contentType=text/plain, expected application/json"},
      {"invalid UTF-8", fn_path, "{\"kind\":\"Admission\xff\xfeReview\"}", "application/json", "", 400,
       "cannot read the AdmissionReview: invalid JSON"},
      {"deep nesting", fn_path, deep, "application/json", "", 400,
       "cannot read the AdmissionReview: invalid JSON: nested deeper than 1000 levels"},
      {"JSON but no review", fn_path, R"({"kind":"Pod","apiVersion":"v1"})", "application/json", "", 400,
       "expected an AdmissionReview of admission.k8s.io/v1, got kind \"Pod\" of \"v1\""},
      {"other review version", fn_path, review_v1beta1.dump(), "application/json", "", 400,
       "expected an AdmissionReview of admission.k8s.io/v1, got kind \"AdmissionReview\" of "
       "\"admission.k8s.io/v1beta1\""},
      {"no request", fn_path, R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1"})",
       "application/json", "", 400, "the AdmissionReview has no request"},
      {"no uid", fn_path, no_uid.dump(), "application/json", "", 400, "the admission request has no uid"},
      {"no object", fn_path, ReviewBody("u1", "CREATE", nullptr, function), "application/json", "u1", 400,
       "the admission request carries no object"},
      {"object without kind", fn_path, ReviewBody("u2", "UPDATE", no_kind, function), "application/json",
       "u2", 400, "the object has no apiVersion or kind"},
      {"kind of another group", fn_path, ReviewBody("u3", "CREATE", not_ours), "application/json", "u3", 400,
       "no kind \"Pod\" is registered for version \"v1\""},
      {"version we do not serve", "/mutate-quarvel-io-v1-function", ReviewBody("u4", "CREATE", wrong_version),
       "application/json", "u4", 400, "no kind \"Function\" is registered for version \"quarvel.io/v2\""},
      {"wrong kind for the path", fn_path, ReviewBody("u5", "CREATE", KindCases()[6].valid),
       "application/json", "u5", 400, "expected a Function but got a *v1.Package"},
      {"wrong kind for defaulting", "/mutate-quarvel-io-v1-package", ReviewBody("u6", "CREATE", function),
       "application/json", "u6", 400, "expected a Package but got a *v1.Function"},
      {"value of the wrong type", fn_path, ReviewBody("u7", "CREATE", wrong_type), "application/json", "u7",
       400, "cannot decode ..."},
      {"number beyond 64 bits", fn_path, with_timeout("99999999999999999999999"), "application/json", "odd",
       400, "cannot decode ..."},
      {"number beyond double", fn_path, with_timeout("1e400"), "application/json", "", 400,
       "cannot read the AdmissionReview: invalid JSON"},
      {"unsupported operation", fn_path, ReviewBody("u8", "CONNECT", function), "application/json", "u8", 400,
       "unsupported operation \"CONNECT\""},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = Review(c.path, c.body, c.content_type);
    EXPECT_EQ(r["uid"], c.want_uid);
    EXPECT_EQ(r["allowed"], false);
    EXPECT_EQ(r["status"]["code"], c.want_code);
    EXPECT_EQ(r["status"]["reason"], "BadRequest");
    // The three dots are cut off and the rest is matched as a prefix: "cannot decode ..." has 17
    // characters, and the first 14, up to and including the space, are compared.
    if (c.want_message.ends_with("...")) {
      EXPECT_THAT(r["status"]["message"].get<std::string>(),
                  ::testing::StartsWith(c.want_message.substr(0, c.want_message.size() - 3)));
    } else {
      EXPECT_EQ(r["status"]["message"], c.want_message);
    }
  }
}

// Covers two separate limits: one on the literal inside a package, answered by a 403 verdict
// within a review, and one on the request body, answered by HTTP status 413 with no review.
TEST_F(WebhookTest, OversizedPackagesAndBodies) {
  // The literal set next is 262145 bytes before encoding, which is 256 * 1024 + 1.
  Json package = KindCases()[6].valid;
  package["spec"]["source"]["literal"] = Base64Encode(std::string(262145, 'x'));
  EXPECT_EQ(Review("/validate-quarvel-io-v1-package", ReviewBody("big", "CREATE", package)),
            Json({{"uid", "big"},
                  {"allowed", false},
                  {"status",
                   {{"metadata", Json::object()},
                    {"status", "Failure"},
                    {"message", "Invalid argument - Package literal larger than 262 kB"},
                    {"reason", "Forbidden"},
                    {"code", 403}}}}));

  // An UPDATE carries the object twice (`object` and `oldObject`): two of the largest bodies the API server
  // takes still make one review.
  Json big = KindCases()[6].valid;
  big["metadata"]["labels"] = Json::object();
  // 3 MiB less 4096 bytes is 3141632, which leaves room for the other fields. Two copies come to
  // about 6.28 million bytes, well above the 3145728 of a single 3 MiB object.
  big["bulk"] = std::string((3 << 20) - 4096, 'x');  // a field the kind does not model, kept as it is
  const std::string update = ReviewBody("big-update", "UPDATE", big, big);
  ASSERT_GT(update.size(), 3u << 20);  // refused before, at one object's size
  // Checks the test's own input: above the limit, the request below would fail for a reason this
  // test is not about.
  ASSERT_LT(update.size(), kMaxAdmissionBodyBytes);
  EXPECT_EQ(Https("POST", "/validate-quarvel-io-v1-package", update).status, 200);

  // Refused from its declared length, before a byte of it is read.
  EXPECT_EQ(
      Https("POST", "/validate-quarvel-io-v1-package", "", "application/json", kMaxAdmissionBodyBytes + 1)
          .status,
      413);
  // A GET on a served path is refused for its method, while a path for a kind that is not served
  // gives 404 even with a proper review as the body.
  EXPECT_EQ(Https("GET", "/validate-quarvel-io-v1-package", "").status, 405);
  EXPECT_EQ(
      Https("POST", "/validate-quarvel-io-v1-pod", ReviewBody("x", "CREATE", KindCases()[6].valid)).status,
      404);
}

// The value of one sample in a text exposition ("<series> <value>" on a line of its own); nullopt when
// absent.
std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  // The newline ties the match to the start of a line, which skips comment lines and longer names
  // that end in the same text. The space makes the series match to its end.
  const std::string prefix = "\n" + series + " ";
  // The text is searched with a newline in front, so that a sample on the very first line is found
  // too.
  const size_t at = ("\n" + exposition).find(prefix);
  if (at == std::string::npos) return std::nullopt;
  // The position counts the added newline, hence the minus one. For "up 1" and the series "up" the
  // prefix has 4 characters and is found at 0, so the value starts at index 3, the "1". stod stops
  // at the end of the line.
  return std::stod(exposition.substr(at + prefix.size() - 1));
}

TEST_F(WebhookTest, ServesTheSharedMetrics) {
  // Being static, the counter is registered once per process even if the test is repeated. The
  // webhook never mentions it, so finding it in the answer shows that the endpoint serves the
  // shared registry.
  static utils::metrics::CounterVec counter = utils::metrics::Must(utils::metrics::Registry().NewCounterVec(
      "webhook_test_probe_total", "Probe of the metrics endpoint.", {"k"}));
  counter.WithLabelValues("v").Inc();
  const HttpAnswer answer = Http(metrics_port_, "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The value is left open because repeated runs in one process raise it.
  EXPECT_THAT(answer.body, HasSubstr("webhook_test_probe_total{k=\"v\"} "));
}

// Takes the metrics before and after three reviews and compares the differences, because other
// tests have already sent requests to the same path.
TEST_F(WebhookTest, MetricsCountAdmissionsByPathAndVerdictAndShowTheProcess) {
  const std::string path = "/validate-quarvel-io-v1-package";
  // Left open after the verdict's opening quote; the checks below add the verdict, the closing
  // quote and the brace.
  const std::string total = "webhook_admission_requests_total{path=\"" + path + "\",verdict=\"";
  const std::string count = "webhook_admission_duration_seconds_count{path=\"" + path + "\"}";
  const std::string before = Http(metrics_port_, "/metrics").body;

  const Json valid = KindCases()[6].valid;
  Json invalid = valid;
  invalid["spec"]["source"]["literal"] = Base64Encode(std::string(262145, 'x'));
  EXPECT_EQ(Review(path, ReviewBody("ok", "CREATE", valid))["allowed"], true);
  EXPECT_EQ(Review(path, ReviewBody("no", "CREATE", invalid))["allowed"], false);
  EXPECT_EQ(Review(path, ReviewBody("no-again", "CREATE", invalid))["allowed"], false);

  const HttpAnswer after = Http(metrics_port_, "/metrics");
  ASSERT_EQ(after.status, 200);
  // A series missing afterwards is a failure, but one missing before counts as 0, since it may not
  // exist until the first request when this test runs alone.
  auto delta = [&](const std::string& series) {
    const std::optional<double> now = Sample(after.body, series);
    EXPECT_TRUE(now.has_value()) << series << " missing from\n" << after.body;
    return now.value_or(0) - Sample(before, series).value_or(0);
  };
  // One allowed and two denied reviews make three durations, so the verdict counters and the
  // duration count have to agree.
  EXPECT_EQ(delta(total + "allowed\"}"), 1);
  EXPECT_EQ(delta(total + "denied\"}"), 2);
  EXPECT_EQ(delta(count), 3);
  // Each review has been answered by now, so the gauge must be back at zero. A missing series
  // fails as well, because an empty optional does not equal 0.
  EXPECT_EQ(Sample(after.body, "webhook_admission_requests_in_flight{path=\"" + path + "\"}"), 0);

  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                              "process_open_fds", "process_start_time_seconds"}) {
    const std::optional<double> v = Sample(after.body, process);
    // Has to be fatal, because the next line dereferences the value.
    ASSERT_TRUE(v.has_value()) << process;
    EXPECT_GT(*v, 0) << process;
  }
  // Seconds since the epoch, so it can be compared directly with time(). The window of one day
  // would catch a value in another unit or one counted from boot.
  const double started = *Sample(after.body, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - 24 * 3600) << "this test process started within the day";
}

// Serving certificates are rotated in place: the next handshake gets the new one (Https trusts only
// the certificate now in the directory, so it fails against the old one).
TEST_F(WebhookTest, ServesARotatedCertificate) {
  // Writes a new key and certificate over the old pair while the webhook runs. Tests that run
  // later still work, because Https loads its trust root from the same directory for each request.
  WriteServingCert(*cert_dir_);
  const Json r =
      Review("/validate-quarvel-io-v1-package", ReviewBody("rotated", "CREATE", KindCases()[6].valid));
  EXPECT_EQ(r["allowed"], true);
}

// Start logs this entry while the suite is being set up, so no request is needed and the order of
// tests does not matter.
TEST_F(WebhookTest, LogsStartingManager) {
  bool found = false;
  for (const std::string& e : (*sink_)->Entries()) {
    const Json entry = Json::parse(e);
    // A matching entry at another level sets the flag to false, so the last match decides.
    if (entry["msg"] == "starting manager" && entry["logger"] == "webhook") found = entry["level"] == "info";
  }
  EXPECT_TRUE(found);
}

// Start's own failures, each logged and returned before anything is served.
TEST(WebhookStartTest, FailuresAreLoggedAndReturned) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Config config = log::ProductionConfig();
  config.sink = sink;
  const log::Logger logger = log::New(config);
  IoPool io(IoPool::Options{.io_threads = 1, .blocking_threads = 1});
  io.Start();

  const Error no_kubeconfig = New("no kubeconfig");
  FakeClients no_rest(no_kubeconfig);
  // Start runs on the test's own thread with a context nobody cancels, so these calls return only
  // because each of them fails; a Start that got as far as serving would hang here.
  EXPECT_EQ(Start(Context::Background(), no_rest, logger, Options(), io.io_context()), no_kubeconfig);

  FakeClients clients;
  Options no_cert;
  no_cert.cert_dir = (fs::temp_directory_path() / "webhook-test-no-such-dir").string();
  const Error err = Start(Context::Background(), clients, logger, no_cert, io.io_context());
  EXPECT_THAT(err.Text(), HasSubstr("tls.crt"));

  Options bad_port;
  // Beyond 65535, the highest TCP port.
  bad_port.port = 70000;
  EXPECT_EQ(Start(Context::Background(), clients, logger, bad_port, io.io_context()).Text(),
            "invalid webhook port 70000");

  std::vector<std::pair<std::string, std::string>> logged;
  for (const std::string& e : sink->Entries()) {
    const Json entry = Json::parse(e);
    // Entries without an error field, such as "starting manager", get an empty string.
    logged.emplace_back(entry["msg"], entry.value("error", ""));
    EXPECT_EQ(entry["logger"], "webhook");
  }
  // The order shows how far each call came. The missing configuration ends the first at once. The
  // missing certificate is noticed only after "starting manager" has been logged. The bad port is
  // refused before that entry, so the third call adds a single line.
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          std::pair<std::string, std::string>{"unable to get rest config", "no kubeconfig"},
                          std::pair<std::string, std::string>{"starting manager", ""},
                          std::pair<std::string, std::string>{"unable to run manager", err.Text()},
                          std::pair<std::string, std::string>{"unable to set up overall controller manager",
                                                              "invalid webhook port 70000"}));
  io.Stop();
  io.Join();
}

TEST(WebhookStartTest, MetricsAddressAndCertificateDirectory) {
  // An empty setting gives port 8080, a bare number gets a colon in front, and a value that
  // already has one stays as it is.
  EXPECT_EQ(MetricsAddress(""), ":8080");
  EXPECT_EQ(MetricsAddress("9090"), ":9090");
  EXPECT_EQ(MetricsAddress(":9090"), ":9090");

  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment is changed below.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("TMPDIR");
  EXPECT_EQ(DefaultCertDir(), "/tmp/k8s-webhook-server/serving-certs");
  ::setenv("TMPDIR", "/var/tmp/", 1);
  // The slash at the end of TMPDIR must not be doubled in the result.
  EXPECT_EQ(DefaultCertDir(), "/var/tmp/k8s-webhook-server/serving-certs");
  if (restore) {
    ::setenv("TMPDIR", restore->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace quarvel::webhook
