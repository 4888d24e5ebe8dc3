/*
 * Keeps one Endpoints object in step with each Service that has a selector. Informer events on
 * Services, Pods and Endpoints are turned into Service keys on a rate-limited queue; worker
 * threads take a key, read the Service and its pods from the informer caches, build the wanted
 * subsets and labels, and write only when they differ from the cached Endpoints. Handlers and
 * workers share one State through a raw pointer, so both must have ended before it is released.
 * Workers wait for all three caches to fill before taking a key, and a failed sync goes back on
 * the queue with back-off.
 */
#include "tools/kubesim/controllers/endpoints.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "lib/kube/informer/informer.h"
#include "lib/kube/workqueue/rate_limiting_queue.h"

namespace quarvel::tools::kubesim {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

const kube::Resource kEndpoints{.group = "", .version = "v1", .resource = "endpoints", .kind = "Endpoints"};

// A missing path and a value that is not a string both read as the empty string, so callers need
// only test for empty.
std::string Str(const json& obj, const char* ptr) {
  const json::json_pointer p(ptr);
  return obj.contains(p) && obj[p].is_string() ? obj[p].get<std::string>() : "";
}

// The first condition of type Ready decides; a pod without a conditions list, or without a Ready
// entry in it, counts as not ready.
bool PodReady(const json& pod) {
  const json::json_pointer p("/status/conditions");
  if (!pod.contains(p) || !pod[p].is_array()) return false;
  for (const json& c : pod[p]) {
    if (c.is_object() && c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// The container port a Service port's targetPort names on this pod; nullopt when the pod has none.
std::optional<int64_t> TargetPort(const json& svc_port, const json& pod) {
  // Without a targetPort the Service's own port number is used, so a port of 80 alone reaches
  // container port 80. A number is taken as it is, whether or not the pod declares that port.
  auto tp = svc_port.find("targetPort");
  if (tp == svc_port.end()) tp = svc_port.find("port");
  if (tp == svc_port.end()) return std::nullopt;
  if (tp->is_number_integer()) return tp->get<int64_t>();
  if (!tp->is_string()) return std::nullopt;
  const std::string name = tp->get<std::string>();
  // The name alone is not enough: the protocol has to match too, with TCP standing in for a
  // missing one on either side, so a UDP Service port does not resolve to a TCP container port of
  // the same name.
  const std::string protocol = svc_port.value("protocol", "TCP");
  const json::json_pointer containers("/spec/containers");
  if (!pod.contains(containers) || !pod[containers].is_array()) return std::nullopt;
  for (const json& c : pod[containers]) {
    auto ports = c.find("ports");
    if (ports == c.end() || !ports->is_array()) continue;
    for (const json& p : *ports) {
      if (p.is_object() && p.value("name", "") == name && p.value("protocol", "TCP") == protocol &&
          p.contains("containerPort") && p["containerPort"].is_number_integer()) {
        return p["containerPort"].get<int64_t>();
      }
    }
  }
  return std::nullopt;
}

// The Service's selector as labels; empty when it has none.
kube::labels::Set SelectorOf(const json& svc) {
  kube::labels::Set set;
  const json::json_pointer p("/spec/selector");
  if (!svc.contains(p) || !svc[p].is_object()) return set;
  for (const auto& [k, v] : svc[p].items()) {
    if (v.is_string()) set.emplace(k, v.get<std::string>());
  }
  return set;
}

// Every pair of the selector must be among the labels. An empty selector therefore matches every
// pod, which is why both callers rule it out first.
bool Selects(const kube::labels::Set& selector, const kube::labels::Set& labels) {
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

// Sync compares this whole set with the labels stored, so a label that someone else put on the
// Endpoints is taken off at the Service's next sync.
json DesiredLabels(const json& svc) {
  const json::json_pointer p("/metadata/labels");
  json labels = svc.contains(p) && svc[p].is_object() ? svc[p] : json::object();
  if (Str(svc, "/spec/clusterIP") == "None") labels["service.kubernetes.io/headless"] = "";
  return labels;
}

}  // namespace

// Works in two passes: first one entry per pod address with the set of ports it serves, then
// entries with equal port sets gathered into one subset. Both go through ordered maps, so the same
// pods in another order give the same JSON and Sync can compare by plain equality.
json EndpointsSubsets(const json& service, const std::vector<json>& pods) {
  const bool publish_not_ready = service.value(json::json_pointer("/spec/publishNotReadyAddresses"), false);
  const json::json_pointer ports_ptr("/spec/ports");
  const json svc_ports =
      service.contains(ports_ptr) && service[ports_ptr].is_array() ? service[ports_ptr] : json::array();
  const bool headless = Str(service, "/spec/clusterIP") == "None";
  // Each address with its readiness and the ports it serves; then addresses serving the same ports
  // share a subset.
  struct Entry {
    json address;
    bool ready = false;
    std::set<std::string> ports;  // the ports' JSON texts, so equal sets compare equal
  };
  std::map<std::pair<std::string, std::string>, Entry> entries;  // by (ip, pod uid)
  for (const json& pod : pods) {
    const std::string ip = Str(pod, "/status/podIP");
    if (ip.empty()) continue;
    const std::string phase = Str(pod, "/status/phase");
    if (phase == "Succeeded" || phase == "Failed") continue;
    if (!Str(pod, "/metadata/deletionTimestamp").empty() && !publish_not_ready) continue;
    json address = {{"ip", ip},
                    {"targetRef",
                     {{"kind", "Pod"},
                      {"namespace", Str(pod, "/metadata/namespace")},
                      {"name", Str(pod, "/metadata/name")},
                      {"uid", Str(pod, "/metadata/uid")}}}};
    if (const std::string node = Str(pod, "/spec/nodeName"); !node.empty()) address["nodeName"] = node;
    Entry e{std::move(address), publish_not_ready || PodReady(pod), {}};
    for (const json& sp : svc_ports) {
      if (!sp.is_object()) continue;
      auto port = TargetPort(sp, pod);
      if (!port) continue;
      json ep = {{"port", *port}, {"protocol", sp.value("protocol", "TCP")}};
      if (const std::string name = sp.value("name", ""); !name.empty()) ep["name"] = name;
      if (sp.contains("appProtocol")) ep["appProtocol"] = sp["appProtocol"];
      // The JSON library keeps object keys sorted, so two pods that resolve a port to the same
      // name, number and protocol produce the same text here.
      e.ports.insert(ep.dump());
    }
    // A pod that has none of the Service's ports is left out altogether; an empty port set is kept
    // only for a headless Service that declares no ports.
    if (e.ports.empty() && !(svc_ports.empty() && headless)) continue;
    entries[{ip, Str(pod, "/metadata/uid")}] = std::move(e);
  }
  // When a named port is 8080 on two pods and 9090 on a third, the port sets differ and two
  // subsets come out, the first pods sharing one.
  std::map<std::set<std::string>, json> by_ports;
  for (auto& [key, e] : entries) {
    json& subset = by_ports[e.ports];
    // A null value was just created by the lookup above, which marks the first address with this
    // port set; the ports are written only then.
    if (subset.is_null()) {
      subset = json::object();
      if (!e.ports.empty()) {
        json ports = json::array();
        for (const std::string& p : e.ports) ports.push_back(json::parse(p));
        subset["ports"] = std::move(ports);
      }
    }
    // Appending to a list that is not there yet creates it, so a subset carries `addresses` or
    // `notReadyAddresses` only when it has an entry for it.
    subset[e.ready ? "addresses" : "notReadyAddresses"].push_back(std::move(e.address));
  }
  json subsets = json::array();
  for (auto& [ports, subset] : by_ports) subsets.push_back(std::move(subset));
  return subsets;
}

// Owned by the controller; handlers and workers hold only a raw pointer, which stays valid because
// the destructor runs Stop before the state is released.
struct EndpointsController::State {
  kube::RestClientPtr client;
  EndpointsControllerOptions opts;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<kube::SharedInformerFactory> factory;
  kube::SharedIndexInformerPtr services, pods, endpoints;
  std::unique_ptr<kube::workqueue::RateLimitingQueue<std::string>> queue;
  std::vector<std::thread> workers;
  std::atomic<bool> stopped{false};

  void Log(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  // Also called with a deleted Endpoints: it has the namespace and name of its Service, so its key
  // is the Service's key.
  void EnqueueService(const kube::ObjectPtr& svc) {
    if (!svc) return;
    auto key = kube::MetaNamespaceKeyFunc(svc->raw);
    if (key.ok()) queue->Add(*key);
  }

  // Queues every Service of the pod's namespace that selects it.
  void EnqueueForPod(const json& pod) {
    const std::string ns = Str(pod, "/metadata/namespace");
    const kube::labels::Set labels = kube::ObjectLabels(pod);
    // Pods do not name the Services that select them, so each pod event walks all Services of the
    // namespace.
    for (const kube::ObjectPtr& svc : services->Lister().ByNamespace(ns).List(kube::labels::Selector())) {
      const kube::labels::Set sel = SelectorOf(svc->raw);
      if (!sel.empty() && Selects(sel, labels)) EnqueueService(svc);
    }
  }

  // Brings one Service's Endpoints to the wanted state; a returned error makes Work queue the key
  // again. The key is taken by value so that the coroutine owns it across its suspensions.
  asio::awaitable<Error> Sync(std::string key) {
    const auto [ns, name] = kube::SplitMetaNamespaceKey(key);
    auto svc = services->Lister().ByNamespace(ns).Get(name);
    if (!svc.ok()) {
      if (!kube::IsNotFound(svc.error())) co_return svc.error();
      // The Service is gone, so its Endpoints go too, whether or not it had a selector, which the
      // cache can no longer tell. An Endpoints already missing is a success, so a repeated key
      // settles.
      auto gone = co_await client->Delete(ctx, kEndpoints, ns, name);
      if (!gone.ok() && !kube::IsNotFound(gone.error())) co_return gone.error();
      co_return Error();
    }
    const json& service = (*svc)->raw;
    const kube::labels::Set selector = SelectorOf(service);
    if (selector.empty()) co_return Error();
    std::vector<json> pods;
    for (const kube::ObjectPtr& pod : pods_lister(ns)) {
      if (Selects(selector, kube::ObjectLabels(pod->raw))) pods.push_back(pod->raw);
    }
    json subsets = EndpointsSubsets(service, pods);
    json labels = DesiredLabels(service);
    auto current = endpoints->Lister().ByNamespace(ns).Get(name);
    if (current.ok()) {
      const json& cur = (*current)->raw;
      // Missing subsets or labels are read as empty, just as empty ones are left out when written
      // below. Otherwise an Endpoints without addresses would look changed at each sync and be
      // written again.
      const json cur_subsets =
          cur.contains("subsets") && cur["subsets"].is_array() ? cur["subsets"] : json::array();
      const json::json_pointer lp("/metadata/labels");
      const json cur_labels = cur.contains(lp) && cur[lp].is_object() ? cur[lp] : json::object();
      if (cur_subsets == subsets && cur_labels == labels) co_return Error();
      // Starting from the cached object keeps its other fields and its resourceVersion, so a write
      // based on an outdated copy is refused as a conflict and tried again.
      json next = cur;
      if (labels.empty()) {
        next["metadata"].erase("labels");
      } else {
        next["metadata"]["labels"] = std::move(labels);
      }
      if (subsets.empty()) {
        next.erase("subsets");
      } else {
        next["subsets"] = std::move(subsets);
      }
      auto r = co_await client->Update(ctx, kEndpoints, ns, std::move(next));
      co_return r.ok() ? Error() : r.error();
    }
    json obj = {
        {"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
    if (!labels.empty()) obj["metadata"]["labels"] = std::move(labels);
    if (!subsets.empty()) obj["subsets"] = std::move(subsets);
    auto r = co_await client->Create(ctx, kEndpoints, ns, std::move(obj));
    // Written meanwhile (our own earlier write not yet in the cache): the retry compares again.
    co_return r.ok() ? Error() : r.error();
  }

  std::vector<kube::ObjectPtr> pods_lister(const std::string& ns) {
    return pods->Lister().ByNamespace(ns).List(kube::labels::Selector());
  }

  // Each Sync runs as a coroutine on the client's executor while this thread blocks on its future,
  // so this loop needs threads of its own: on the executor's it could block the very thread the
  // coroutine waits for.
  void Work() {
    while (true) {
      auto [key, shutdown] = queue->Get();
      if (shutdown) return;
      // Stays empty when get() below rethrows an exception from the coroutine, so such a key ends
      // in the Forget branch and is not retried.
      Error err;
      try {
        err = asio::co_spawn(client->executor(), Sync(key), asio::use_future).get();
      } catch (const std::exception& e) {
        // An object of a shape no API server would have stored; nothing to retry.
        Log(fmt::format("kubesim: endpoints {}: {}", key, e.what()));
      }
      // Once the context is cancelled a failed call is neither logged nor retried. Forget clears
      // the key's back-off, so a later failure starts again from the shortest delay.
      if (err && !ctx.Done()) {
        Log(fmt::format("kubesim: endpoints {}: {}", key, err));
        queue->AddRateLimited(key);
      } else {
        queue->Forget(key);
      }
      queue->Done(key);
    }
  }
};

std::unique_ptr<EndpointsController> EndpointsController::Start(kube::RestClientPtr client,
                                                                EndpointsControllerOptions options) {
  auto s = std::make_shared<State>();
  // Filled in before the options move into the state, since the queue and the informer factory
  // both take their clock from there.
  if (!options.clock) options.clock = RealClock();
  s->client = std::move(client);
  s->opts = std::move(options);
  std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
  s->queue = kube::workqueue::NewDefaultRateLimitingQueue<std::string>("endpoints", s->opts.clock);
  s->factory = std::make_unique<kube::SharedInformerFactory>(
      s->client, Duration::zero(),
      kube::FactoryOptions{
          .clock = s->opts.clock, .executor = s->client->executor(), .logger = log::Logger()});
  s->services = s->factory->InformerFor(kube::resources::kServices);
  s->pods = s->factory->InformerFor(kube::resources::kPods);
  // Serves two ends: its cache is what Sync compares with, and its delete events bring back an
  // Endpoints removed under a live Service. Updates of Endpoints queue nothing, so our own updates
  // start no further round.
  s->endpoints = s->factory->InformerFor(kEndpoints);
  State* st = s.get();
  // The handlers only queue keys; the state outlives the informers (Stop joins them).
  (void)s->services->AddEventHandler(
      {.add_func = [st](const kube::ObjectPtr& o, bool) { st->EnqueueService(o); },
       .update_func = [st](const kube::ObjectPtr&, const kube::ObjectPtr& n) { st->EnqueueService(n); },
       .delete_func = [st](const kube::DeleteEvent& e) { st->EnqueueService(kube::DeletedObject(e)); }});
  (void)s->pods->AddEventHandler(
      {.add_func = [st](const kube::ObjectPtr& o, bool) { st->EnqueueForPod(o->raw); },
       .update_func =
           [st](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
             if (o == n) return;  // a resync
             st->EnqueueForPod(n->raw);
             // Services that selected the pod before its labels changed.
             if (kube::ObjectLabels(o->raw) != kube::ObjectLabels(n->raw)) st->EnqueueForPod(o->raw);
           },
       .delete_func =
           [st](const kube::DeleteEvent& e) {
             if (const kube::ObjectPtr& o = kube::DeletedObject(e)) st->EnqueueForPod(o->raw);
           }});
  (void)s->endpoints->AddEventHandler(
      {.delete_func = [st](const kube::DeleteEvent& e) { st->EnqueueService(kube::DeletedObject(e)); }});
  // Started only after the handlers are registered, so they are in place for the first lists.
  s->factory->Start(s->ctx);
  // A count of zero or less still gives one worker, or the queue would never be drained.
  const int workers = std::max(1, s->opts.workers);
  for (int i = 0; i < workers; ++i) {
    s->workers.emplace_back([st] {
      // Nothing is written from a cache that is still filling: a Service seen before its pods would get
      // an empty Endpoints for a moment.
      if (!kube::WaitForCacheSync(
              st->ctx, {[st] { return st->services->HasSynced(); }, [st] { return st->pods->HasSynced(); },
                        [st] { return st->endpoints->HasSynced(); }})) {
        // The context ended before the caches filled; the thread leaves without touching the queue
        // and Stop joins it.
        return;
      }
      st->Work();
    });
  }
  return std::unique_ptr<EndpointsController>(new EndpointsController(std::move(s)));
}

EndpointsController::EndpointsController(std::shared_ptr<State> state) : state_(std::move(state)) {}

EndpointsController::~EndpointsController() { Stop(); }

bool EndpointsController::HasSynced() const {
  return state_->services->HasSynced() && state_->pods->HasSynced() && state_->endpoints->HasSynced();
}

// Only the first call does the work. Cancelling releases workers still waiting for the caches, and
// shutting the queue down releases those waiting for a key; without both the joins could block for
// good. The informers go last, when no worker reads their caches any more.
void EndpointsController::Stop() {
  if (state_->stopped.exchange(true)) return;
  state_->cancel();
  state_->queue->ShutDown();
  for (std::thread& t : state_->workers) t.join();
  state_->factory->Shutdown();
}

}  // namespace quarvel::tools::kubesim
