// Ingress work against an in-process kubesim.
#include "pkg/router/ingress.h"

#include <gtest/gtest.h>

#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/eventually.h"
#include "test/support/kubesim.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::router {
namespace {

namespace sim = tools::kubesim;
using json = nlohmann::json;

// The name is fixed to t, so triggers from different namespaces compete for one Ingress name.
// `ann` becomes the annotations of the ingress configuration.
std::shared_ptr<v1::HTTPTrigger> Trigger(std::string ns, bool create,
                                         std::map<std::string, std::string> ann = {}) {
  auto t = std::make_shared<v1::HTTPTrigger>();
  t->metadata.namespace_ = std::move(ns);
  t->metadata.name = "t";
  t->spec.relative_url = "/hello";
  t->spec.create_ingress = create;
  t->spec.function_reference = {.type = v1::FunctionReferenceTypeFunctionName, .name = "fn"};
  t->spec.ingress_config.annotations = std::move(ann);
  return t;
}

// An unset prefix and an empty one both fall back to the relative URL. The host and path of the
// ingress configuration count just as a pair: b.example without a path is ignored, and the rule
// keeps a.example and /hello. A host of * becomes no host at all.
TEST(IngressSpecTest, RuleFollowsTheTrigger) {
  struct Case {
    std::optional<std::string> prefix;
    std::string host, ic_host, ic_path, tls;
    std::string want_host, want_path;
    std::string want_tls;  // the TLS entry as JSON, or empty for none
  } cases[] = {
      {"/api", "", "", "", "", "", "/api", ""},
      {std::nullopt, "a.example", "", "", "", "a.example", "/hello", ""},
      {std::string(""), "a.example", "", "", "", "a.example", "/hello", ""},
      {std::nullopt, "a.example", "b.example", "/b", "", "b.example", "/b", ""},
      {std::nullopt, "a.example", "b.example", "", "", "a.example", "/hello", ""},  // only one of the two
      {std::nullopt, "*", "", "", "", "", "/hello", ""},
      {std::nullopt, "", "", "", "cert", "", "/hello", R"([{"hosts":[""],"secretName":"cert"}])"},
  };
  for (const Case& c : cases) {
    auto t = Trigger("ns", true);
    t->spec.prefix = c.prefix;
    t->spec.host = c.host;
    t->spec.ingress_config.host = c.ic_host;
    t->spec.ingress_config.path = c.ic_path;
    t->spec.ingress_config.tls = c.tls;
    json ing = GetIngressSpec("quarvel", *t);
    const json& rule = ing["spec"]["rules"][0];
    // Reads a missing host and an empty one alike as "", so the table does not tell these two
    // apart.
    EXPECT_EQ(rule.value("host", ""), c.want_host);
    EXPECT_EQ(rule["http"]["paths"][0]["path"], c.want_path);
    EXPECT_EQ(rule["http"]["paths"][0]["backend"]["service"],
              json::parse(R"({"name":"router","port":{"number":80}})"));
    // The `contains` check comes first because indexing a missing key of a non-const json object
    // would insert a null there.
    EXPECT_EQ(ing["spec"].contains("tls") ? ing["spec"]["tls"].dump() : "", c.want_tls);
    EXPECT_EQ(ing["metadata"]["labels"],
              json::parse(R"({"triggerName":"t","functionName":"fn","triggerNamespace":"ns"})"));
    // The Ingress lives in the namespace passed to the call, not in the trigger's. The trigger's
    // own namespace survives in the labels checked above.
    EXPECT_EQ(ing["metadata"]["namespace"], "quarvel");
  }
}

// Runs the manager against a simulated API server and reads the result back through the same REST
// client. Members are destroyed in reverse order, so `sim_`, whose pool runs the client's and the
// manager's work, goes last.
class IngressTest : public ::testing::Test {
 protected:
  IngressTest() {
    kube::RestConfig cfg;
    cfg.host = sim_.server().url();
    client_ = kube::RestClient::Make(sim_.pool().io_context().get_executor(), cfg).value();
    manager_ = std::make_shared<IngressManager>(log::Logger(), client_,
                                                sim_.pool().io_context().get_executor(), "quarvel");
  }
  // The Ingress once the queued work is done; null when there is none.
  json Current() {
    // The event calls merely queue work, so reading before the queue is empty could show the state
    // before the event. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(test_support::Eventually([&] { return manager_->pending() == 0; }));
    auto got = io_.Run(client_->Get(Context(), kube::resources::kIngresses, "quarvel", "t"));
    if (!got.ok()) {
      // Not found is an ordinary outcome and gives null. Another error fails the test here, but
      // also returns null.
      EXPECT_TRUE(kube::IsNotFound(got.error())) << got.error().Text();
      return nullptr;
    }
    return *got;
  }

  test_support::Kubesim sim_{[](sim::Options& o) { o.clock = RealClock(); }};
  kube::testing::IoThread io_;
  kube::RestClientPtr client_;
  std::shared_ptr<IngressManager> manager_;
};

TEST_F(IngressTest, IngressFollowsTheTriggersEvents) {
  manager_->Created(Trigger("ns", false));
  EXPECT_TRUE(Current().is_null());

  // Turning the flag on in an update has to create the Ingress, as there was none to change.
  manager_->Updated(Trigger("ns", false), Trigger("ns", true, {{"a", "1"}, {"b", "2"}}));
  json ing = Current();
  ASSERT_FALSE(ing.is_null());
  EXPECT_EQ(ing["spec"]["rules"][0]["http"]["paths"][0]["path"], "/hello");

  // A subset of the annotations keeps the others; none at all removes them all.
  manager_->Updated(Trigger("ns", true, {{"a", "1"}, {"b", "2"}}), Trigger("ns", true, {{"a", "9"}}));
  EXPECT_EQ(Current()["metadata"]["annotations"], json::parse(R"({"a":"9","b":"2"})"));
  // The old trigger passed here names just a, but b must go too: an empty set of annotations
  // clears whatever the Ingress carries.
  manager_->Updated(Trigger("ns", true, {{"a", "9"}}), Trigger("ns", true));
  EXPECT_FALSE(Current()["metadata"].contains("annotations"));

  manager_->Updated(Trigger("ns", true), Trigger("ns", false));
  EXPECT_TRUE(Current().is_null());
}

TEST_F(IngressTest, QuickAddAndDeleteLeaveNothingBehind) {
  // Nothing waits between the calls, so the events pile up in the queue. If a delete overtook the
  // create before it, an Ingress would be left at the end; five rounds give that more chances to
  // show.
  for (int i = 0; i < 5; ++i) {
    manager_->Created(Trigger("ns", true));
    manager_->Deleted(Trigger("ns", true));
  }
  EXPECT_TRUE(Current().is_null());
}

TEST_F(IngressTest, SameNameInAnotherNamespaceDoesNotTakeTheIngress) {
  manager_->Created(Trigger("ns", true));
  ASSERT_FALSE(Current().is_null());          // (work of different triggers runs side by side)
  manager_->Created(Trigger("other", true));  // finds the first one's Ingress and leaves it
  ASSERT_EQ(Current()["metadata"]["labels"]["triggerNamespace"], "ns");
  // The other trigger maps to the same Ingress name, so deleting by name alone would remove the
  // Ingress that belongs to ns. The last delete, from the owner, does remove it.
  manager_->Deleted(Trigger("other", true));
  EXPECT_FALSE(Current().is_null());
  manager_->Deleted(Trigger("ns", true));
  EXPECT_TRUE(Current().is_null());
}

}  // namespace
}  // namespace quarvel::router
