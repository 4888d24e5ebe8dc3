#include "tools/kubesim/controllers/replicaset.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "lib/core/thread_annotations.h"
#include "lib/core/timefmt.h"
#include "lib/kube/meta/object_meta.h"

namespace quarvel::tools::kubesim::controllers {

namespace {

// Creations or deletions the informer has not shown yet are waited for this long at most: a watch event
// that never comes (a create that failed after the server took it) must not stall the ReplicaSet.
constexpr auto kExpectationsTimeout = std::chrono::minutes(5);
// Pods made or removed per sync; the rest follow in the next ones.
constexpr int64_t kBurst = 500;

}  // namespace

// What each ReplicaSet still waits to see: a number of pods created, and the keys of pods deleted.
struct ReplicaSetController::Expectations {
  struct Entry {
    int64_t adds = 0;
    std::set<std::string> deletes;
    std::chrono::steady_clock::time_point at;
  };
  Mutex mu;
  std::map<std::string, Entry> entries GUARDED_BY(mu);

  bool Satisfied(const std::string& key) {
    MutexLock lock(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return true;
    const Entry& e = it->second;
    if ((e.adds <= 0 && e.deletes.empty()) ||
        std::chrono::steady_clock::now() - e.at > kExpectationsTimeout) {
      entries.erase(it);
      return true;
    }
    return false;
  }
  void Expect(const std::string& key, int64_t adds, std::set<std::string> deletes) {
    MutexLock lock(mu);
    entries[key] = Entry{adds, std::move(deletes), std::chrono::steady_clock::now()};
  }
  void CreationObserved(const std::string& key) {
    MutexLock lock(mu);
    if (auto it = entries.find(key); it != entries.end()) --it->second.adds;
  }
  void DeletionObserved(const std::string& key, const std::string& pod_key) {
    MutexLock lock(mu);
    if (auto it = entries.find(key); it != entries.end()) it->second.deletes.erase(pod_key);
  }
  void Forget(const std::string& key) {
    MutexLock lock(mu);
    entries.erase(key);
  }
};

ReplicaSetController::ReplicaSetController(kube::SharedInformerFactory& factory, kube::RestClientPtr client,
                                           Context ctx, ClockPtr clock, LogFunc log)
    : KeyedController("replicaset-controller", std::move(client), std::move(ctx), std::move(log),
                      RealClock()),
      clock_(std::move(clock)),
      replicasets_(factory.InformerFor(kube::resources::kReplicaSets)),
      pods_(factory.InformerFor(kube::resources::kPods)),
      expectations_(std::make_unique<Expectations>()) {}

ReplicaSetController::~ReplicaSetController() { StopWorkers(); }

Result<std::unique_ptr<ReplicaSetController>> ReplicaSetController::Make(kube::SharedInformerFactory& factory,
                                                                         kube::RestClientPtr client,
                                                                         Context ctx, ClockPtr clock,
                                                                         LogFunc log) {
  std::unique_ptr<ReplicaSetController> c(
      new ReplicaSetController(factory, std::move(client), std::move(ctx), std::move(clock), std::move(log)));
  ReplicaSetController* self = c.get();
  Error err = self->replicasets_->AddEventHandler(
      {.add_func = [self](const kube::ObjectPtr& rs, bool) { self->EnqueueObject(rs->raw); },
       .update_func = [self](const kube::ObjectPtr&,
                             const kube::ObjectPtr& rs) { self->EnqueueObject(rs->raw); },
       .delete_func =
           [self](const kube::DeleteEvent& e) {
             const std::string key = KeyOf(kube::DeletedObject(e)->raw);
             self->expectations_->Forget(key);
             self->Enqueue(key);
           }});
  if (err) return err;
  err = self->pods_->AddEventHandler(
      {.add_func = [self](const kube::ObjectPtr& pod, bool) { self->OnPod(pod, PodEvent::kAdded); },
       .update_func =
           [self](const kube::ObjectPtr& old_pod, const kube::ObjectPtr& pod) {
             // A pod handed to another controller: the old one has lost it.
             auto before = kube::meta::GetControllerOf(old_pod->raw);
             auto after = kube::meta::GetControllerOf(pod->raw);
             if (before && (!after || before->uid != after->uid)) self->OnPod(old_pod, PodEvent::kUpdated);
             // An orphan whose labels (or lost owner) may now match another ReplicaSet's selector.
             if (!after &&
                 (!before || kube::meta::GetLabels(old_pod->raw) != kube::meta::GetLabels(pod->raw))) {
               for (const std::string& key : MatchingOwners(self->replicasets_, pod->raw)) self->Enqueue(key);
             }
             self->OnPod(pod, PodEvent::kUpdated);
           },
       .delete_func =
           [self](const kube::DeleteEvent& e) { self->OnPod(kube::DeletedObject(e), PodEvent::kDeleted); }});
  if (err) return err;
  return c;
}

void ReplicaSetController::OnPod(const kube::ObjectPtr& pod, PodEvent event) {
  auto ref = kube::meta::GetControllerOf(pod->raw);
  if (!ref && event == PodEvent::kAdded) {
    // An orphan: the ReplicaSets that may adopt it.
    for (const std::string& key : MatchingOwners(replicasets_, pod->raw)) Enqueue(key);
    return;
  }
  if (!ref || ref->kind != "ReplicaSet") return;
  const std::string rs_key = kube::meta::GetNamespace(pod->raw) + "/" + ref->name;
  if (event == PodEvent::kDeleted || kube::meta::IsBeingDeleted(pod->raw)) {
    expectations_->DeletionObserved(rs_key, KeyOf(pod->raw));
  } else if (event == PodEvent::kAdded) {
    expectations_->CreationObserved(rs_key);
  }
  Enqueue(rs_key);
}

Error ReplicaSetController::Sync(const std::string& key) {
  auto [ns, name] = kube::SplitMetaNamespaceKey(key);
  auto cached = replicasets_->Lister().ByNamespace(ns).Get(name);
  if (!cached.ok()) {
    if (kube::IsNotFound(cached.error())) {
      expectations_->Forget(key);
      return {};
    }
    return cached.error();
  }
  const json& rs = (*cached)->raw;
  auto selector = SelectorFromLabelSelector(rs.value("/spec/selector"_json_pointer, json()));
  if (!selector.ok()) {
    Log(fmt::format("kubesim replicaset-controller: {}: invalid selector: {}", key, selector.error()));
    return {};
  }
  auto claimed =
      Claim(rs, kube::resources::kReplicaSets, "apps/v1", "ReplicaSet", *selector, kube::resources::kPods,
            pods_->Lister().ByNamespace(ns).List(kube::labels::Selector()));
  if (!claimed.ok()) return claimed.error();
  std::vector<json> pods;
  for (json& p : *claimed) {
    if (IsPodActive(p)) pods.push_back(std::move(p));
  }
  if (expectations_->Satisfied(key) && !kube::meta::IsBeingDeleted(rs)) {
    if (Error e = ManageReplicas(rs, pods)) {
      (void)UpdateStatus(rs, pods);  // what exists is still worth reporting; the retry writes it again
      return e;
    }
  }
  return UpdateStatus(rs, pods);
}

Error ReplicaSetController::ManageReplicas(const json& rs, std::vector<json> pods) {
  const std::string key = KeyOf(rs);
  const std::string ns = kube::meta::GetNamespace(rs);
  const int64_t want = std::max<int64_t>(0, IntAt(rs, "/spec/replicas"_json_pointer, 1));
  const int64_t have = int64_t(pods.size());
  if (have < want) {
    const int64_t n = std::min(want - have, kBurst);
    expectations_->Expect(key, n, {});
    json pod = {
        {"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", json::object()}, {"spec", json::object()}};
    const json tmpl = rs.value("/spec/template"_json_pointer, json::object());
    if (tmpl.contains("metadata")) {
      for (const char* f : {"labels", "annotations"}) {
        if (tmpl["metadata"].contains(f)) pod["metadata"][f] = tmpl["metadata"][f];
      }
    }
    if (tmpl.contains("spec")) pod["spec"] = tmpl["spec"];
    pod["metadata"]["generateName"] = kube::meta::GetName(rs) + "-";
    pod["metadata"]["namespace"] = ns;
    kube::meta::SetOwnerReferences(pod, {kube::meta::MakeControllerRef(rs, "apps/v1", "ReplicaSet")});
    Error first;
    for (int64_t i = 0; i < n; ++i) {
      auto r = Call(client_->Create(ctx_, kube::resources::kPods, ns, pod));
      if (!r.ok()) {
        // The informer will never show this one.
        expectations_->CreationObserved(key);
        if (!first) first = r.error();
        // A refused template is refused every time: stop this round.
        if (kube::IsInvalid(r.error()) || kube::IsForbidden(r.error())) {
          for (int64_t j = i + 1; j < n; ++j) expectations_->CreationObserved(key);
          break;
        }
      }
    }
    if (first) return Errorf("creating pods: {}", first);
  } else if (have > want) {
    const int64_t n = std::min(have - want, kBurst);
    // Not-ready pods go first (they serve nothing), then the newest (the least proven).
    std::stable_sort(pods.begin(), pods.end(), [](const json& a, const json& b) {
      const bool ra = IsPodReady(a), rb = IsPodReady(b);
      if (ra != rb) return !ra;
      const std::string ca = StringAt(a, "/metadata/creationTimestamp"),
                        cb = StringAt(b, "/metadata/creationTimestamp");
      if (ca != cb) return ca > cb;
      return kube::meta::GetName(a) > kube::meta::GetName(b);
    });
    std::set<std::string> doomed;
    for (int64_t i = 0; i < n; ++i) doomed.insert(KeyOf(pods[size_t(i)]));
    expectations_->Expect(key, 0, doomed);
    Error first;
    for (int64_t i = 0; i < n; ++i) {
      const json& pod = pods[size_t(i)];
      kube::DeleteOptions opts;
      opts.precondition_uid = kube::meta::GetUID(pod);
      auto r = Call(client_->Delete(ctx_, kube::resources::kPods, ns, kube::meta::GetName(pod), opts));
      if (!r.ok()) {
        if (!kube::IsNotFound(r.error())) {
          expectations_->DeletionObserved(key, KeyOf(pod));
          if (!first) first = r.error();
        }
      }
    }
    if (first) return Errorf("deleting pods: {}", first);
  }
  return {};
}

Error ReplicaSetController::UpdateStatus(const json& rs, const std::vector<json>& pods) {
  const json tmpl_labels = rs.value("/spec/template/metadata/labels"_json_pointer, json::object());
  const auto min_ready =
      std::chrono::seconds(std::max<int64_t>(0, IntAt(rs, "/spec/minReadySeconds"_json_pointer, 0)));
  const WallTime now = clock_->Now();
  int64_t fully_labeled = 0, ready = 0, available = 0;
  std::optional<Duration> next_available;
  for (const json& pod : pods) {
    const json labels = pod.value("/metadata/labels"_json_pointer, json::object());
    bool all = true;
    for (const auto& [k, v] : tmpl_labels.items()) all = all && labels.contains(k) && labels[k] == v;
    if (all) ++fully_labeled;
    if (!IsPodReady(pod)) continue;
    ++ready;
    if (min_ready == Duration::zero()) {
      ++available;
      continue;
    }
    // Ready since its Ready condition last changed; a pod that does not say when is not available yet.
    const auto st = pod.find("status");
    const json* cond = st == pod.end() ? nullptr : FindCondition(*st, "Ready");
    auto since = ParseRFC3339(cond ? cond->value("lastTransitionTime", "") : "");
    if (!since.ok()) continue;
    const Duration left = *since + min_ready - now;
    if (left <= Duration::zero()) {
      ++available;
    } else if (!next_available || left < *next_available) {
      next_available = left;
    }
  }
  // Filed before the status is written, so whoever sees the status finds the timer set.
  if (next_available) EnqueueAfterOn(clock_, KeyOf(rs), *next_available);
  json status = rs.value("status", json::object());
  status["replicas"] = int64_t(pods.size());
  status["fullyLabeledReplicas"] = fully_labeled;
  status["readyReplicas"] = ready;
  status["availableReplicas"] = available;
  status["observedGeneration"] = kube::meta::GetGeneration(rs);
  if (rs.contains("status") && rs["status"] == status) return {};
  json next = rs;
  next["status"] = std::move(status);
  auto r =
      Call(client_->UpdateStatus(ctx_, kube::resources::kReplicaSets, kube::meta::GetNamespace(rs), next));
  if (!r.ok() && !kube::IsNotFound(r.error())) return Errorf("updating status: {}", r.error());
  return {};
}

}  // namespace quarvel::tools::kubesim::controllers
