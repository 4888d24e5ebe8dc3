#include "tools/kubesim/controllers/controller.h"

#include <fmt/format.h>

#include <utility>

#include "lib/kube/informer/store.h"
#include "lib/kube/labels/label_selector.h"

namespace quarvel::tools::kubesim::controllers {

KeyedController::KeyedController(std::string name, kube::RestClientPtr client, Context ctx, LogFunc log,
                                 ClockPtr queue_clock)
    : name_(std::move(name)),
      client_(std::move(client)),
      ctx_(std::move(ctx)),
      log_(std::move(log)),
      queue_(kube::workqueue::NewDefaultRateLimitingQueue<std::string>(name_, std::move(queue_clock))) {}

KeyedController::~KeyedController() { StopWorkers(); }

void KeyedController::StartWorkers(int workers) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

void KeyedController::StopWorkers() {
  queue_->ShutDown();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void KeyedController::EnqueueObject(const json& obj) {
  std::string key = KeyOf(obj);
  if (!key.empty()) Enqueue(key);
}

void KeyedController::Log(std::string_view text) const {
  if (log_) log_(text);
}

void KeyedController::Work() {
  while (true) {
    auto [key, shutdown] = queue_->Get();
    if (shutdown) return;
    Error err;
    try {
      if (!ctx_.Done()) err = Sync(key);
    } catch (const std::exception& e) {
      // An object of a shape no controller expects (a field of the wrong type): retrying cannot mend
      // it; its next change brings it back.
      Log(fmt::format("kubesim {}: syncing {}: {}", name_, key, e.what()));
    }
    if (err && !ctx_.Done()) {
      // A conflict is a cache behind the server: the retry reads the newer object, nothing to report.
      if (!kube::IsConflict(err)) Log(fmt::format("kubesim {}: syncing {}: {}", name_, key, err));
      queue_->AddRateLimited(key);
    } else {
      queue_->Forget(key);
    }
    queue_->Done(key);
  }
}

Result<kube::labels::Selector> SelectorFromLabelSelector(const json& ls) {
  if (!ls.is_object()) return Errorf("no selector");
  auto sel = kube::labels::FromLabelSelector(ls);
  if (!sel.ok()) return sel.error();
  // An empty selector would take every pod of the namespace: refused, as the workload controllers do.
  if (sel->Empty()) return Errorf("empty selector");
  return sel;
}

const json* FindCondition(const json& status, std::string_view type) {
  if (!status.is_object()) return nullptr;
  auto it = status.find("conditions");
  if (it == status.end() || !it->is_array()) return nullptr;
  for (const json& c : *it) {
    if (c.is_object() && c.value("type", "") == type) return &c;
  }
  return nullptr;
}

bool IsPodReady(const json& pod) {
  if (!pod.is_object() || !pod.contains("status")) return false;
  const json* c = FindCondition(pod["status"], "Ready");
  return c && c->value("status", "") == "True";
}

bool IsPodActive(const json& pod) {
  if (pod.contains("metadata") && pod["metadata"].contains("deletionTimestamp") &&
      !pod["metadata"]["deletionTimestamp"].is_null()) {
    return false;
  }
  const std::string phase = pod.value(json::json_pointer("/status/phase"), "");
  return phase != "Succeeded" && phase != "Failed";
}

std::string KeyOf(const json& obj) {
  auto key = kube::MetaNamespaceKeyFunc(obj);
  return key.ok() ? *key : std::string();
}

void SetCondition(json& status, std::string_view type, std::string_view condition_status,
                  std::string_view reason, std::string_view message, const std::string& now,
                  bool with_update_time) {
  json& conds = status["conditions"];
  if (!conds.is_array()) conds = json::array();
  json* found = nullptr;
  for (json& c : conds) {
    if (c.is_object() && c.value("type", "") == type) found = &c;
  }
  if (!found) {
    conds.push_back(json{{"type", type}});
    found = &conds.back();
  }
  json& c = *found;
  const bool status_changed = c.value("status", "") != condition_status;
  const bool changed = status_changed || c.value("reason", "") != reason || c.value("message", "") != message;
  c["status"] = condition_status;
  c["reason"] = reason;
  c["message"] = message;
  if (status_changed || !c.contains("lastTransitionTime")) c["lastTransitionTime"] = now;
  if (with_update_time && (changed || !c.contains("lastUpdateTime"))) c["lastUpdateTime"] = now;
}

int64_t IntAt(const json& obj, const json::json_pointer& path, int64_t fallback) {
  if (!obj.contains(path)) return fallback;
  const json& v = obj.at(path);
  return v.is_number_integer() ? v.get<int64_t>() : fallback;
}

}  // namespace quarvel::tools::kubesim::controllers
