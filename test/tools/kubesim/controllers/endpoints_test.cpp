/*
 * Tests EndpointsController from outside: the tests write Pods and Services as JSON through the
 * API, and the controller, running with its own client against the same simulated server, answers
 * by writing Endpoints. As it works concurrently, results are polled for: WaitFor reduces what it
 * reads with Summarize and compares that with the wanted Summary. Pod must come before Status for
 * the same name, because Status patches a pod that already exists.
 */
#include "tools/kubesim/controllers/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "lib/kube/rest/client.h"
#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

const std::string kPods = "/api/v1/namespaces/default/pods";
const std::string kServices = "/api/v1/namespaces/default/services";
const std::string kEndpoints = "/api/v1/namespaces/default/endpoints";

// The pods' names per subset, the subset named by its ports ("http:8080,metrics:9100").
struct Listed {
  // Summarize sorts both lists, so the defaulted comparison does not depend on the order in which
  // addresses were written.
  std::vector<std::string> ready, not_ready;
  bool operator==(const Listed&) const = default;
};
using Summary = std::map<std::string, Listed>;

// Missing subsets, ports or address fields read as empty. Subsets with the same ports are merged
// into one entry, so a Summary does not show how many subsets there were.
Summary Summarize(const json& eps) {
  Summary out;
  for (const json& s : eps.value("subsets", json::array())) {
    std::vector<std::string> ports;
    for (const json& p : s.value("ports", json::array())) {
      // A port without a name keeps its colon: an unnamed 8080 becomes ":8080".
      ports.push_back(p.value("name", "") + ":" + std::to_string(p.value("port", 0)));
    }
    std::sort(ports.begin(), ports.end());
    // Indexing creates the entry even if the subset has no addresses, so an empty subset still
    // differs from an absent one.
    Listed& l = out[fmt::format("{}", fmt::join(ports, ","))];
    for (const char* field : {"addresses", "notReadyAddresses"}) {
      // The field's first letter picks the list. Addresses need a targetRef here, since operator[]
      // on a const json requires the key to exist.
      for (const json& a : s.value(field, json::array())) {
        (field[0] == 'a' ? l.ready : l.not_ready).push_back(a["targetRef"].value("name", ""));
      }
    }
    std::sort(l.ready.begin(), l.ready.end());
    std::sort(l.not_ready.begin(), l.not_ready.end());
  }
  return out;
}

std::string Print(const Summary& s) {
  std::string out;
  for (const auto& [ports, l] : s) {
    out += fmt::format("[{}: ready {} not ready {}] ", ports, fmt::join(l.ready, " "),
                       fmt::join(l.not_ready, " "));
  }
  return out;
}

class EndpointsTest : public SimTest {
 protected:
  // The sim has to run before its URL is read, and the controller is up before a test writes its
  // first object.
  void SetUp() override {
    StartSim();
    kube::RestConfig rc;
    rc.host = sim().url();
    rc.bearer_token = "test";
    auto client = kube::RestClient::Make(pool_.io_context().get_executor(), rc);
    ASSERT_TRUE(client.ok());
    controller_ = EndpointsController::Start(*client, {});
  }
  void TearDown() override { controller_->Stop(); }

  // Plays the kubelet: a pod bound to the node, with a container port named "web" unless told otherwise.
  void Pod(const std::string& name, const std::string& app, bool named_port = true) {
    json container = {{"name", "c"}, {"image", "runtime"}};
    // A Service port whose targetPort is "web" finds its number through this name; a numeric
    // targetPort does not need it.
    if (named_port) container["ports"] = {{{"name", "web"}, {"containerPort", 8080}}};
    MustCreate(kPods, {{"metadata", {{"name", name}, {"labels", {{"app", app}}}}},
                       {"spec", {{"nodeName", "kubesim"}, {"containers", {container}}}}});
  }
  // The merge patch replaces the conditions array whole but keeps keys it does not mention, so an
  // empty `ip` leaves an earlier address in place.
  void Status(const std::string& name, const std::string& ip, bool ready) {
    json status = {{"phase", "Running"},
                   {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}};
    if (!ip.empty()) status["podIP"] = ip, status["podIPs"] = {{{"ip", ip}}};
    Reply r =
        client().Patch(kPods + "/" + name + "/status", {{"status", status}}, "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Waits (a few seconds at most) until the Endpoints of "web" read as `want`; its last state otherwise.
  std::string WaitFor(const std::optional<Summary>& want) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      Reply r = client().Get(kEndpoints + "/web");
      // Without a `want` the object has to be gone. With one, a 404 only means that the controller
      // has not written it yet, and polling goes on.
      if (r.status == 404 && !want) return "";
      if (r.status == 200 && want && Summarize(r.Json()) == *want) return "";
      last = r.status == 200 ? Print(Summarize(r.Json())) : std::to_string(r.status);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Callers compare the result with "", so a timeout puts this text into the failure message.
    return "last seen: " + last;
  }

  std::unique_ptr<EndpointsController> controller_;
};

TEST_F(EndpointsTest, FollowsPodsAndTheSelector) {
  Pod("a", "web");
  Status("a", "127.20.0.1", true);
  Pod("b", "web");
  Status("b", "127.20.0.2", false);
  Pod("deleting", "web");
  Status("deleting", "127.20.0.3", true);
  // The finalizer keeps the pod in the API after the Delete below. It stays ready and addressed,
  // so only its pending deletion can keep it out of the Endpoints.
  ASSERT_EQ(client()
                .Patch(kPods + "/deleting", {{"metadata", {{"finalizers", {"test/hold"}}}}},
                       "application/merge-patch+json")
                .status,
            200);
  ASSERT_EQ(client().Delete(kPods + "/deleting").status, 200);
  Pod("no-ip", "web");
  Pod("unnamed", "web", /*named_port=*/false);
  Status("unnamed", "127.20.0.6", true);
  Pod("other", "other");
  Status("other", "127.20.0.5", true);
  // "web" resolves to 8080 on pods that name the port, while 9100 is taken as it stands. Hence
  // "http:8080,metrics:9100" for a and b, but "metrics:9100" for unnamed.
  MustCreate(kServices, {{"metadata", {{"name", "web"}, {"labels", {{"team", "t"}}}}},
                         {"spec",
                          {{"selector", {{"app", "web"}}},
                           {"ports",
                            {{{"name", "http"}, {"port", 80}, {"targetPort", "web"}},
                             {{"name", "metrics"}, {"port", 9090}, {"targetPort", 9100}}}}}}});

  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<Summary> want;
  };
  // Each step starts from the state the previous one left, so their order matters.
  const Step steps[] = {
      {"created: ready and not ready apart; deleting, unaddressed and unselected pods left out; a pod "
       "without the named port only under the other",
       [] {}, Summary{{"http:8080,metrics:9100", {{"a"}, {"b"}}}, {"metrics:9100", {{"unnamed"}, {}}}}},
      {"a pod gets its address and turns ready", [&] { Status("no-ip", "127.20.0.4", true); },
       Summary{{"http:8080,metrics:9100", {{"a", "no-ip"}, {"b"}}}, {"metrics:9100", {{"unnamed"}, {}}}}},
      {"a ready pod turns not ready", [&] { Status("a", "127.20.0.1", false); },
       Summary{{"http:8080,metrics:9100", {{"no-ip"}, {"a", "b"}}}, {"metrics:9100", {{"unnamed"}, {}}}}},
      {"the selector changes",
       [&] {
         // The patch overwrites the selector's "app" key, so every "web" pod drops out and the
         // "metrics:9100" subset goes with unnamed.
         ASSERT_EQ(client()
                       .Patch(kServices + "/web", {{"spec", {{"selector", {{"app", "other"}}}}}},
                              "application/merge-patch+json")
                       .status,
                   200);
       },
       Summary{{"http:8080,metrics:9100", {{"other"}, {}}}}},
      {"Endpoints deleted under a live Service come back",
       [&] { ASSERT_EQ(client().Delete(kEndpoints + "/web").status, 200); },
       Summary{{"http:8080,metrics:9100", {{"other"}, {}}}}},
      {"the Service goes, its Endpoints with it",
       [&] { ASSERT_EQ(client().Delete(kServices + "/web").status, 200); }, std::nullopt},
  };
  // A failed ASSERT inside `act` leaves only that lambda; the wait and the later steps still run.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(WaitFor(s.want), "");
  }
}

TEST_F(EndpointsTest, AddressesNameTheirPodsAndLabelsFollowTheService) {
  Pod("a", "web");
  Status("a", "127.20.0.1", true);
  // Read back for the uid, which the test did not set and the address must carry.
  json pod = client().Get(kPods + "/a").Json();
  MustCreate(kServices,
             {{"metadata", {{"name", "web"}, {"labels", {{"team", "t"}}}}},
              {"spec", {{"selector", {{"app", "web"}}}, {"ports", {{{"port", 80}, {"targetPort", 8080}}}}}}});
  // Also makes sure the Endpoints exist before they are read in full below.
  ASSERT_EQ(WaitFor(Summary{{":8080", {{"a"}, {}}}}), "");
  json eps = client().Get(kEndpoints + "/web").Json();
  EXPECT_EQ(eps["metadata"]["labels"], json({{"team", "t"}}));
  const json address = {
      {"ip", "127.20.0.1"},
      {"nodeName", "kubesim"},
      {"targetRef",
       {{"kind", "Pod"}, {"namespace", "default"}, {"name", "a"}, {"uid", pod["metadata"]["uid"]}}}};
  const json port = {{"port", 8080}, {"protocol", "TCP"}};
  // Whole-value equality also rules out extra fields, such as a port name or an empty
  // notReadyAddresses.
  EXPECT_EQ(eps["subsets"], json::array({{{"addresses", {address}}, {"ports", {port}}}}));
  // A Service without a selector leaves its Endpoints to whoever writes them.
  json manual_svc = {{"metadata", {{"name", "manual"}}}};
  manual_svc["spec"]["ports"] = json::array({{{"port", 80}}});
  MustCreate(kServices, manual_svc);
  json manual = {{"metadata", {{"name", "manual"}}}};
  manual["subsets"] = json::array(
      {{{"addresses", json::array({{{"ip", "127.20.9.9"}}})}, {"ports", json::array({{{"port", 80}}})}}});
  MustCreate(kEndpoints, manual);
  Pod("b", "web");  // more work for the controller meanwhile
  Status("b", "127.20.0.2", true);
  // Seeing b here shows that the controller has handled changes made after the manual objects, so
  // the next check does not simply run before it had a chance to act.
  ASSERT_EQ(WaitFor(Summary{{":8080", {{"a", "b"}, {}}}}), "");
  EXPECT_EQ(client().Get(kEndpoints + "/manual").Json()["subsets"], manual["subsets"]);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
