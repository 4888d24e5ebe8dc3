// Admission webhooks against an in-process kubesim: a small HTTPS webhook in the test answers by path
// (allow, deny, patch, stall, garbage), and configurations stored in kubesim decide who is called.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/core/base64.h"
#include "lib/http/server.h"
#include "test/tools/kubesim/sim_fixture.h"
#include "tools/kubesim/apiserver/tls.h"

namespace quarvel::tools::kubesim::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Kubernetes carries byte fields as base64 text inside JSON, so both `caBundle` and a review's
// `patch` go through here.
std::string B64(const std::string& s) { return quarvel::Base64Encode(std::string_view(s)); }

// Takes `response` by value so that it can add the uid. The AdmissionReview protocol requires the
// answer to repeat the request's uid, which is how a caller ties the two together.
json Review(const json& request, json response) {
  response["uid"] = request["uid"];
  return {{"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"response", response}};
}

// An HTTPS webhook on 127.0.0.1 whose certificate also names the Service "hook.hooks.svc". It records
// every review it is sent and answers by path.
class Webhook {
 public:
  // Listen gets the certificate and key as file paths, so both files are written first. The
  // handler captures `this`, which ties the server to this object's address and lifetime.
  explicit Webhook(asio::io_context& io) {
    auto cert = MakeSelfSignedCertificate({"hook.hooks.svc"});
    EXPECT_TRUE(cert.ok());
    dir_ = fs::temp_directory_path() / ("kubesim-admission-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Each ofstream is a temporary that closes at the end of its statement, so the file is
    // complete on disk before Listen is given its path.
    std::ofstream(dir_ / "tls.crt") << cert->cert;
    std::ofstream(dir_ / "tls.key") << cert->key;
    // The certificate is self-signed and so is its own issuer: the same PEM serves as the CA
    // bundle that lets a caller verify this server.
    ca_ = cert->cert;
    http::ServerOptions so;
    // Port 0 lets the system pick a free port, so configurations have to take the number from
    // port() once the server listens.
    so.address = "127.0.0.1:0";
    so.tls_cert_file = (dir_ / "tls.crt").string();
    so.tls_key_file = (dir_ / "tls.key").string();
    so.handler = [this](http::ResponseWriter& w, http::Request& req) { return Serve(w, req); };
    auto server = http::Server::Listen(io, std::move(so));
    EXPECT_TRUE(server.ok());
    server_ = std::move(server).value();
  }
  ~Webhook() {
    // Closed here rather than left to the members: `server_` is declared before `mu_` and
    // `calls_`, so it would be destroyed after them, while its handler uses both.
    server_->Close();
    fs::remove_all(dir_);
  }

  uint16_t port() const { return server_->port(); }
  std::string ca_bundle() const { return B64(ca_); }
  json UrlConfig(const std::string& path) const {
    return {{"url", "https://127.0.0.1:" + std::to_string(port()) + path}, {"caBundle", ca_bundle()}};
  }
  // Returns a copy made under the lock, because Serve appends from the server's side while the
  // test thread reads. The list only grows, so a test that shares the webhook between steps
  // compares sizes before and after.
  std::vector<json> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits (in real time, bounded) until `n` reviews came in.
  bool WaitForCalls(size_t n) {
    // 500 rounds of 10 ms bound the wait to about five seconds. It sleeps on the real clock, so it
    // makes progress while the fake clock stands still.
    for (int i = 0; i < 500; ++i) {
      if (Calls().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Records the review before it works out an answer. A test that has its reply therefore finds
  // the call already counted, and WaitForCalls sees a "/slow" call while that one is still
  // stalling.
  asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& req) {
    auto body = co_await req.body.ReadAll(16 << 20);
    // The `false` turns parse exceptions off: an unreadable body gives a discarded value, which is
    // not an object, so `request` becomes an empty object. The review is recorded either way.
    const json review = json::parse(body.ok() ? *body : "", nullptr, false);
    const json request = review.is_object() ? review.value("request", json::object()) : json::object();
    {
      // The lock has a block of its own so that it is released before the co_await below; a mutex
      // held across a suspension would block Calls() and might be unlocked on another thread.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(review);
    }
    w.Header().Set("Content-Type", "application/json");
    json answer;
    if (req.path == "/allow") {
      answer = Review(request, {{"allowed", true}});
    } else if (req.path == "/deny") {
      answer = Review(
          request, {{"allowed", false},
                    {"status", {{"code", 403}, {"reason", "Forbidden"}, {"message", "no widgets today"}}}});
    } else if (req.path == "/mutate" || req.path == "/rename") {
      // A JSON Patch "add" needs the parent of its path to exist. "/metadata/labels/mutated" works
      // because Widget always sets `labels`; on an object without labels the patch would fail.
      const json ops =
          req.path == "/mutate"
              ? json::array({{{"op", "add"}, {"path", "/metadata/labels/mutated"}, {"value", "yes"}}})
              : json::array({{{"op", "replace"}, {"path", "/metadata/name"}, {"value", "other"}}});
      answer = Review(request, {{"allowed", true}, {"patchType", "JSONPatch"}, {"patch", B64(ops.dump())}});
    } else if (req.path == "/bomb") {
      // Each copy doubles the object: forty of them would make terabytes.
      json ops =
          json::array({{{"op", "add"}, {"path", "/spec/pad"}, {"value", std::string(256 << 10, 'x')}}});
      // With 256 KiB in `pad`, three copies already bring the spec to 2 MiB (256 to 512 KiB, 1
      // MiB, 2 MiB). The patch itself stays small, about 350 KB in base64, so it is the patched
      // object that grows too large, not the answer.
      for (int i = 0; i < 40; ++i) {
        ops.push_back({{"op", "copy"}, {"from", "/spec"}, {"path", "/spec/x" + std::to_string(i)}});
      }
      answer = Review(request, {{"allowed", true}, {"patchType", "JSONPatch"}, {"patch", B64(ops.dump())}});
    } else if (req.path == "/slow") {
      // Answers only once the caller gave up (or after five seconds).
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls every 10 ms for the request's context to end, at most 500 times. The timer runs in
      // real time, so moving the fake clock does not shorten this stall directly; it ends early
      // when the caller drops the request.
      for (int i = 0; i < 500 && !req.ctx.Done(); ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      answer = Review(request, {{"allowed", true}});
    } else if (req.path == "/huge") {
      // Well formed and allowing apart from its 4 MiB of padding, so a refusal can only come from
      // the answer's size.
      answer = Review(request, {{"allowed", true}, {"padding", std::string(4 << 20, 'x')}});
    } else {
      (co_await w.Write("{not json")).IgnoreError();
      co_return;
    }
    (co_await w.Write(answer.dump())).IgnoreError();
  }

  fs::path dir_;
  std::string ca_;
  std::unique_ptr<http::Server> server_;
  // Guards `calls_`, which the handler and the test thread both use.
  std::mutex mu_;
  std::vector<json> calls_;
};

// The label app=w matters twice: the object selector case asks for app=x and must miss it, and the
// "/mutate" patch adds its label to this map.
json Widget(const std::string& name) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"labels", {{"app", "w"}}}}},
          {"spec", {{"size", 1}}}};
}

// One webhook of a configuration: widgets in v1, create and update, no side effects; `extra` overrides.
json Hook(const std::string& name, const json& client_config, const json& extra) {
  // No `failurePolicy` or `matchPolicy` is set, so the API's defaults, Fail and Equivalent, apply
  // unless `extra` names others.
  json h = {{"name", name},
            {"clientConfig", client_config},
            {"rules",
             {{{"operations", {"CREATE", "UPDATE"}},
               {"apiGroups", {"example.com"}},
               {"apiVersions", {"v1"}},
               {"resources", {"widgets"}}}}},
            {"sideEffects", "None"},
            {"admissionReviewVersions", {"v1"}}};
  // update() replaces whole top-level fields: a `rules` in `extra` takes the place of the default
  // rule instead of adding to it. A null `extra` is not an object and leaves the defaults as they
  // are.
  if (extra.is_object()) h.update(extra);
  return h;
}

// `hooks` is an array: pass json::array({...}), since a braced list of one json is an array holding it to
// g++ but a copy of it to clang.
json Configuration(bool mutating, const std::string& name, json hooks) {
  return {{"apiVersion", "admissionregistration.k8s.io/v1"},
          {"kind", mutating ? "MutatingWebhookConfiguration" : "ValidatingWebhookConfiguration"},
          {"metadata", {{"name", name}}},
          {"webhooks", std::move(hooks)}};
}

const std::string kMutating = "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations";
const std::string kValidating = "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations";
const std::string kNs1Widgets = "/apis/example.com/v1/namespaces/ns1/widgets";

class AdmissionTest : public SimTest {
 protected:
  // A fresh kubesim with the Widget kind, a labelled namespace "ns1" and the Service "hooks/hook" whose
  // ready endpoint is the webhook (and whose not-ready one leads nowhere).
  void Fresh() {
    StartSim();
    MustCreate("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", WidgetCrd(true, false));
    MustCreate("/api/v1/namespaces", {{"apiVersion", "v1"},
                                      {"kind", "Namespace"},
                                      {"metadata", {{"name", "ns1"}, {"labels", {{"team", "a"}}}}}});
    // The Service's targetPort 9443 is not where the webhook listens. The port name "https" links
    // the Service to its Endpoints, whose port is set to the real one below, so a call arrives
    // only if it is resolved through the Endpoints.
    MustCreate("/api/v1/namespaces/hooks/services", json::parse(R"({
      "apiVersion": "v1", "kind": "Service", "metadata": {"name": "hook"},
      "spec": {"ports": [{"name": "https", "port": 443, "targetPort": 9443}]}})"));
    json endpoints = json::parse(R"({
      "apiVersion": "v1", "kind": "Endpoints", "metadata": {"name": "hook"},
      "subsets": [{"addresses": [{"ip": "127.0.0.1"}], "notReadyAddresses": [{"ip": "127.0.0.3"}],
                   "ports": [{"name": "https"}]}]})");
    endpoints["subsets"][0]["ports"][0]["port"] = hook_.port();
    MustCreate("/api/v1/namespaces/hooks/endpoints", endpoints);
  }

  // Lives for the whole test while Fresh replaces kubesim, so its recorded calls add up over all
  // the runs of one test. It runs on the base class's `pool_`, which is built before it and
  // destroyed after it.
  Webhook hook_{pool_.io_context()};
};

// One row of the table: a single webhook entry, one kind of request, and what the client, the
// webhook and the store must show afterwards.
struct Case {
  std::string name;
  bool mutating;
  std::string path;  // webhook path; empty: `client_config` as given
  json extra;        // fields of the webhook entry that differ from Hook's
  std::string request;
  // For "create twice" this is the status of the second create, or of the first if that one
  // failed.
  int want_status;
  std::string want_message;  // a part of the answer's message; empty: not checked
  size_t want_calls;
  std::string want_label;  // metadata.labels.mutated of the stored object; empty: none
};

TEST_F(AdmissionTest, WebhooksDecideWrites) {
  const json service = {{"service", {{"namespace", "hooks"}, {"name", "hook"}, {"path", "/allow"}}},
                        {"caBundle", hook_.ca_bundle()}};
  const json no_endpoint = {{"service", {{"namespace", "hooks"}, {"name", "nothing"}, {"path", "/allow"}}},
                            {"caBundle", hook_.ca_bundle()}};
  // A second self-signed certificate, unrelated to the one the webhook presents. Verification
  // fails in the TLS handshake, before a review is sent, hence the zero calls expected.
  const json other_ca = {{"url", "https://127.0.0.1:" + std::to_string(hook_.port()) + "/allow"},
                         {"caBundle", B64(MakeSelfSignedCertificate()->cert)}};
  // "widgets/status" covers only the subresource, so even with every group, version and operation
  // allowed this rule does not match a create of a widget.
  const json only_gadgets = {{"rules",
                              {{{"operations", {"*"}},
                                {"apiGroups", {"*"}},
                                {"apiVersions", {"*"}},
                                {"resources", {"gadgets", "widgets/status"}}}}}};
  // The tests write widgets as v1, so this rule matches only if equivalent versions count. With
  // "Exact" below, the same rule is passed over and the webhook is not called.
  const json beta_rule = {{"rules",
                           {{{"operations", {"CREATE"}},
                             {"apiGroups", {"example.com"}},
                             {"apiVersions", {"v1beta1"}},
                             {"resources", {"widgets"}}}}}};
  json beta_exact = beta_rule;
  beta_exact["matchPolicy"] = "Exact";
  const json delete_rule = {{"rules",
                             {{{"operations", {"DELETE"}},
                               {"apiGroups", {"example.com"}},
                               {"apiVersions", {"v1"}},
                               {"resources", {"*/*"}}}}}};
  // `want_calls` tells apart rows with the same status: "malformed answer, Ignore" and "rule for
  // other resources" both end in 201, but the first had its webhook called and the failure
  // ignored, the second never called it. The renaming row sets Ignore and still wants 500: the
  // policy does not excuse a patch that changes the name.
  const std::vector<Case> cases = {
      {"allowed", false, "/allow", nullptr, "create", 201, "", 1, ""},
      {"denied with the webhook's message", false, "/deny", nullptr, "create", 403,
       "admission webhook \"deny.example.com\" denied the request: no widgets today", 1, ""},
      {"mutated by a patch", true, "/mutate", nullptr, "create", 201, "", 1, "yes"},
      {"mutated on a merge patch", true, "/mutate", nullptr, "patch", 200, "", 1, "yes"},
      {"patch renaming the object",
       true,
       "/rename",
       {{"failurePolicy", "Ignore"}},
       "create",
       500,
       "may not change metadata.name",
       1,
       ""},
      {"patch growing the object without bound", true, "/bomb", nullptr, "create", 500, "larger than", 1, ""},
      {"timeout, failure policy Fail",
       false,
       "/slow",
       {{"timeoutSeconds", 2}},
       "create",
       500,
       "failed calling webhook \"slow.example.com\"",
       1,
       ""},
      {"timeout, failure policy Ignore",
       false,
       "/slow",
       {{"timeoutSeconds", 2}, {"failurePolicy", "Ignore"}},
       "create",
       201,
       "",
       1,
       ""},
      {"malformed answer, Fail", true, "/garbage", nullptr, "create", 500,
       "failed calling webhook \"garbage.example.com\"", 1, ""},
      {"malformed answer, Ignore", true, "/garbage", {{"failurePolicy", "Ignore"}}, "create", 201, "", 1, ""},
      {"oversized answer", false, "/huge", nullptr, "create", 500, "larger than", 1, ""},
      {"untrusted certificate", false, "", {{"clientConfig", other_ca}}, "create", 500, "certificate", 0, ""},
      {"rule for other resources", false, "/deny", only_gadgets, "create", 201, "", 0, ""},
      {"other version, Equivalent", false, "/deny", beta_rule, "create", 403, "no widgets today", 1, ""},
      {"other version, Exact", false, "/deny", beta_exact, "create", 201, "", 0, ""},
      {"namespace selector matches",
       false,
       "/deny",
       {{"namespaceSelector", {{"matchLabels", {{"team", "a"}}}}}},
       "create",
       403,
       "",
       1,
       ""},
      {"namespace selector does not",
       false,
       "/deny",
       {{"namespaceSelector", {{"matchLabels", {{"team", "b"}}}}}},
       "create",
       201,
       "",
       0,
       ""},
      {"object selector does not",
       false,
       "/deny",
       {{"objectSelector", {{"matchLabels", {{"app", "x"}}}}}},
       "create",
       201,
       "",
       0,
       ""},
      {"service reference through Endpoints",
       false,
       "",
       {{"clientConfig", service}},
       "create twice",
       201,
       "",
       2,
       ""},
      {"service without endpoints",
       false,
       "",
       {{"clientConfig", no_endpoint}},
       "create",
       500,
       "nothing",
       0,
       ""},
      {"dry run, no side effects", false, "/deny", nullptr, "dry-run", 403, "", 1, ""},
      {"dry run, side effects",
       false,
       "/deny",
       {{"sideEffects", "Some"}},
       "dry-run",
       400,
       "does not support dry run",
       0,
       ""},
      {"delete denied", false, "/deny", delete_rule, "delete", 403, "denied the request", 1, ""},
      {"update not matched by a delete rule", false, "/deny", delete_rule, "patch", 200, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The widget has to exist before the webhook is configured; otherwise its creation could
    // itself be reviewed, and would add to the calls counted.
    if (c.request == "patch" || c.request == "delete") MustCreate(kNs1Widgets, Widget("w1"));
    const size_t calls_before = hook_.Calls().size();
    // The name follows the path, "/deny" giving "deny.example.com", which the expected messages
    // quote. Rows without a path get "hook.example.com" and a null client config, which their
    // `extra` replaces.
    const std::string hook_name = (c.path.empty() ? "hook" : c.path.substr(1)) + ".example.com";
    const json config = c.path.empty() ? json(nullptr) : hook_.UrlConfig(c.path);
    MustCreate(c.mutating ? kMutating : kValidating,
               Configuration(c.mutating, "config", json::array({Hook(hook_name, config, c.extra)})));

    // A stalled webhook is given up on when the (fake) clock passes its time limit.
    std::thread advance;
    // The request below blocks this thread, so another one has to move the clock. It waits for the
    // review to arrive first, so that the time limit is already running; 3 s then passes the 2 s
    // these rows set.
    if (c.path == "/slow") {
      advance = std::thread([&] {
        if (hook_.WaitForCalls(calls_before + 1)) clock_->Advance(std::chrono::seconds(3));
      });
    }
    Reply r;
    if (c.request == "create") {
      r = client().Post(kNs1Widgets, Widget("w1"));
    } else if (c.request == "create twice") {
      // Calls spread over the ready endpoints: a second one shows the not-ready address is not among them.
      r = client().Post(kNs1Widgets, Widget("w1"));
      if (r.status == 201) r = client().Post(kNs1Widgets, Widget("w2"));
    } else if (c.request == "dry-run") {
      r = client().Post(kNs1Widgets + "?dryRun=All", Widget("w1"));
    } else if (c.request == "patch") {
      r = client().Patch(kNs1Widgets + "/w1", {{"spec", {{"size", 2}}}}, "application/merge-patch+json");
    } else {
      r = client().Delete(kNs1Widgets + "/w1");
    }
    // Joined before the checks: destroying a thread that is still joinable would end the process.
    if (advance.joinable()) advance.join();

    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_message.empty()) {
      EXPECT_NE(r.Json().value("message", "").find(c.want_message), std::string::npos) << r.body;
    }
    EXPECT_EQ(hook_.Calls().size() - calls_before, c.want_calls);
    const Reply stored = client().Get(kNs1Widgets + "/w1");
    const bool refused = c.want_status >= 300;
    // A patched widget existed beforehand and stays whatever the outcome; a deleted one stays only
    // if the delete was refused; a created one is there only if accepted. "dry-run" fits none of
    // these, so nothing may be stored. For example, "delete denied" wants 403, so the GET must
    // still find w1.
    const bool want_stored = c.request == "patch" || (c.request == "delete" && refused) ||
                             (c.request.starts_with("create") && !refused);
    EXPECT_EQ(stored.status, want_stored ? 200 : 404) << stored.body;
    if (want_stored && stored.status == 200) {
      const json labels = stored.Json()["metadata"].value("labels", json::object());
      // A missing label reads as the empty string, so rows with an empty `want_label` also check
      // that no patch was applied.
      EXPECT_EQ(labels.value("mutated", ""), c.want_label) << stored.body;
    }
  }
}

// What a webhook is sent: the review's request fields, the object in the version the webhook asked for
// and, on an update, the old object beside the new one; a status write only reaches "*/status" rules.
TEST_F(AdmissionTest, ReviewCarriesTheRequest) {
  Fresh();
  json beta = Hook("beta.example.com", hook_.UrlConfig("/allow"),
                   {{"rules",
                     {{{"operations", {"CREATE", "UPDATE"}},
                       {"apiGroups", {"example.com"}},
                       {"apiVersions", {"v1beta1"}},
                       {"resources", {"widgets"}}}}}});
  json status = Hook("status.example.com", hook_.UrlConfig("/allow"),
                     {{"rules",
                       {{{"operations", {"UPDATE"}},
                         {"apiGroups", {"*"}},
                         {"apiVersions", {"*"}},
                         {"resources", {"*/status"}}}}}});
  // Both hooks share one configuration and one path, so the number of calls after each write shows
  // which of the two rules matched.
  MustCreate(kValidating, Configuration(false, "config", {beta, status}));

  ASSERT_EQ(client().Post(kNs1Widgets, Widget("w1")).status, 201);
  auto calls = hook_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const json req = calls[0]["request"];
  EXPECT_EQ(calls[0]["apiVersion"], "admission.k8s.io/v1");
  EXPECT_FALSE(req.value("uid", "").empty());
  EXPECT_EQ(req["operation"], "CREATE");
  // `kind` and `resource` name the version the rule asked for, while `requestKind` keeps the v1
  // the client wrote. The object itself is converted to v1beta1 as well.
  EXPECT_EQ(req["kind"], json({{"group", "example.com"}, {"version", "v1beta1"}, {"kind", "Widget"}}));
  EXPECT_EQ(req["requestKind"], json({{"group", "example.com"}, {"version", "v1"}, {"kind", "Widget"}}));
  EXPECT_EQ(req["resource"],
            json({{"group", "example.com"}, {"version", "v1beta1"}, {"resource", "widgets"}}));
  EXPECT_EQ(req["name"], "w1");
  EXPECT_EQ(req["namespace"], "ns1");
  EXPECT_EQ(req["object"]["apiVersion"], "example.com/v1beta1");
  EXPECT_EQ(req["object"]["metadata"]["namespace"], "ns1");
  EXPECT_TRUE(req["oldObject"].is_null());
  EXPECT_EQ(req["dryRun"], false);
  EXPECT_EQ(req["options"]["kind"], "CreateOptions");
  EXPECT_FALSE(req["userInfo"].value("username", "").empty());

  ASSERT_EQ(client()
                .Put(kNs1Widgets + "/w1",
                     [&] {
                       json w = Widget("w1");
                       w["spec"]["size"] = 5;
                       return w;
                     }())
                .status,
            200);
  calls = hook_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["request"]["operation"], "UPDATE");
  EXPECT_EQ(calls[1]["request"]["object"]["spec"]["size"], 5);
  EXPECT_EQ(calls[1]["request"]["oldObject"]["spec"]["size"], 1);
  EXPECT_EQ(calls[1]["request"]["options"]["kind"], "UpdateOptions");

  // Starts from the stored object, so the write carries its current metadata and spec and differs
  // only in `status`.
  json with_status = client().Get(kNs1Widgets + "/w1").Json();
  with_status["status"] = {{"size", 5}};
  ASSERT_EQ(client().Put(kNs1Widgets + "/w1/status", with_status).status, 200);
  calls = hook_.Calls();
  // One more call, not two: the plain "widgets" rule does not cover the status subresource. The
  // rule that does accepts any version, so the object stays in v1.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["request"]["subResource"], "status");
  EXPECT_EQ(calls[2]["request"]["kind"]["version"], "v1");
}

// A webhook that refuses everything cannot keep its own configuration from being removed.
TEST_F(AdmissionTest, ConfigurationsAreNotSentToWebhooks) {
  Fresh();
  const json everything = {{"rules",
                            {{{"operations", {"*"}},
                              {"apiGroups", {"*"}},
                              {"apiVersions", {"*"}},
                              {"resources", {"*/*"}},
                              {"scope", "*"}}}}};
  MustCreate(kValidating,
             Configuration(false, "wall",
                           json::array({Hook("deny.example.com", hook_.UrlConfig("/deny"), everything)})));
  EXPECT_EQ(client().Post(kNs1Widgets, Widget("w1")).status, 403);
  EXPECT_EQ(client()
                .Post("/api/v1/namespaces",
                      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns2"}}}})
                .status,
            403);
  EXPECT_EQ(client().Delete(kValidating + "/wall").status, 200);
  EXPECT_EQ(client().Post(kNs1Widgets, Widget("w1")).status, 201);
  // The two calls are the refused widget and the refused Namespace. Deleting the configuration was
  // not reviewed, and the last create came after it was gone.
  EXPECT_EQ(hook_.Calls().size(), 2u);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
