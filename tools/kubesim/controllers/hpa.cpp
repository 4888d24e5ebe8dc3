/*
 * Scales workloads by their cpu use. In each round Sync reads an autoscaler from the cache,
 * Reconcile works out a replica count and writes it to the target's scale, and Sync then stores
 * the status. The count passes through stages: ComputeCpuReplicas makes a proposal from pod usage,
 * recent recommendations steady it, and rate limits and the minimum and maximum bound it. What has
 * to outlive a round is kept in Recommendations, by autoscaler key and under one mutex. A round
 * queues the next one whether it failed or not, until the autoscaler is gone from the cache.
 */
#include "tools/kubesim/controllers/hpa.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "lib/core/thread_annotations.h"
#include "lib/core/timefmt.h"
#include "lib/kube/meta/object_meta.h"
#include "lib/kube/quantity/quantity.h"

namespace quarvel::tools::kubesim::controllers {

namespace {

// Usage over requests of the pods that have both, as a ratio to the target, and the whole percent.
struct Ratio {
  double ratio = 0;
  // A whole percent of the requests, cut down rather than rounded.
  int64_t utilization = 0;
  // Mean usage per pod, in thousandths of a cpu.
  int64_t average_milli = 0;
};

// Compares summed usage with summed requests, so a pod with a large request weighs more than a
// small one. The percent is cut to a whole number before the ratio is taken: 301 used of 400
// requested is 75, and at a target of 50 the ratio is 1.5.
Result<Ratio> UtilizationRatio(const std::map<std::string, int64_t>& usage,
                               const std::map<std::string, int64_t>& requests, int64_t target) {
  int64_t used = 0, requested = 0;
  for (const auto& [name, u] : usage) {
    auto it = requests.find(name);
    if (it == requests.end()) continue;
    used += u;
    requested += it->second;
  }
  // Also guards the division below, which would otherwise be by zero when the pods counted request
  // nothing.
  if (requested == 0) return Errorf("no metrics returned matched known pods");
  Ratio r;
  r.utilization = used * 100 / requested;
  r.ratio = double(r.utilization) / double(target);
  r.average_milli = usage.empty() ? 0 : used / int64_t(usage.size());
  return r;
}

// No cpu entry and a quantity that does not parse both give nullopt, so callers can treat the
// whole pod as unknown instead of counting zero for it.
std::optional<int64_t> CpuMilli(const json& list) {
  if (!list.is_object() || !list.contains("cpu")) return std::nullopt;
  auto q = kube::QuantityFromJson(list["cpu"]);
  if (!q.ok()) return std::nullopt;
  return q->MilliValue();
}

}  // namespace

// Makes a first estimate from the ready pods that have a usage figure. When unready or unmeasured
// pods could change the outcome, it estimates again with cautious figures filled in for them,
// which may shrink the move or cancel it. An error means there is no proposal at all.
Result<ReplicaProposal> ComputeCpuReplicas(int64_t current, int64_t target, double tolerance,
                                           const std::vector<PodSample>& pods) {
  if (pods.empty()) return Errorf("no pods returned by selector while calculating replica count");
  if (target <= 0) return Errorf("invalid target utilization {}", target);
  std::map<std::string, int64_t> usage, requests;
  std::set<std::string> unready, missing;
  for (const PodSample& p : pods) {
    // Comes before the test for ignored pods, so a single pod without a request fails the
    // calculation even when it would not have been counted.
    if (!p.request_milli) return Errorf("missing request for cpu in pod {}", p.name);
    requests[p.name] = *p.request_milli;
    // Its request stays in the map without effect, because the sums run over the pods in `usage`.
    if (p.ignored) continue;
    if (!p.ready) {
      // Tested before the usage, so an unready pod's figure is left out even when there is one.
      unready.insert(p.name);
    } else if (!p.usage_milli) {
      missing.insert(p.name);
    } else {
      usage[p.name] = *p.usage_milli;
    }
  }
  if (usage.empty()) return Errorf("did not receive metrics for targeted pods (pods might be unready)");
  auto first = UtilizationRatio(usage, requests, target);
  if (!first.ok()) return first.error();
  // Starts from the current count, which is what stands on each early return. The utilization and
  // average reported stay those of the first estimate, whatever is filled in later.
  ReplicaProposal out{current, first->utilization, first->average_milli};
  const double ratio = first->ratio;
  // Unready pods matter only when the load asks for more replicas: counted as idle they soften the
  // increase. When scaling down they stay out of the sums.
  const bool scale_up_with_unready = !unready.empty() && ratio > 1.0;
  if (!scale_up_with_unready && missing.empty()) {
    // The ratio applies to the pods measured, not to `current`: three pods at ratio 1.5 give 4.5,
    // rounded up to 5. With a tolerance of 0.1, a ratio of 1.05 changes nothing.
    if (std::abs(1.0 - ratio) > tolerance) out.replicas = int64_t(std::ceil(ratio * double(usage.size())));
    return out;
  }
  // Pods we know nothing about are assumed to hold the change back.
  for (const std::string& name : missing) {
    if (ratio < 1.0) {
      // Scaling down, an unmeasured pod is taken to use its full request, or more when the target
      // is above 100: a request of 200 counts as 200 at a target of 80 and as 300 at a target of
      // 150.
      usage[name] = requests[name] * std::max<int64_t>(100, target) / 100;
    } else if (ratio > 1.0) {
      // Scaling up, it is taken to be idle instead.
      usage[name] = 0;
    }
  }
  if (scale_up_with_unready) {
    for (const std::string& name : unready) usage[name] = 0;
  }
  // Two ready pods using 150 each of a request of 100, at target 100, give ratio 1.5. A third,
  // unready pod with the same request adds 100 requested and nothing used, so the ratio falls to
  // 1.0 and the count stays.
  auto second = UtilizationRatio(usage, requests, target);
  if (!second.ok()) return second.error();
  const double again = second->ratio;
  // The filled-in figures may weaken a move but not reverse it: a ratio now within tolerance, or
  // on the other side of 1, keeps the current count.
  if (std::abs(1.0 - again) <= tolerance || (ratio < 1.0 && again > 1.0) || (ratio > 1.0 && again < 1.0)) {
    return out;
  }
  const int64_t n = int64_t(std::ceil(again * double(usage.size())));
  // The pods counted can be fewer or more than `current`, so the result may point against the
  // ratio. At 1.2 over three pods it is 4, which must not shrink a target that has 6.
  if ((again < 1.0 && n > current) || (again > 1.0 && n < current)) return out;
  out.replicas = n;
  return out;
}

// Tells RecordScale how long to keep events. Without policies it is zero, and then all older
// events are dropped.
Duration ScalingRules::LongestPeriod() const {
  Duration longest{};
  for (const Policy& p : policies) longest = std::max(longest, p.period);
  return longest;
}

namespace {

// `rules` comes in holding the defaults, and only the fields present in `spec` replace them; a
// null field counts as absent. An error is reported by Reconcile as an invalid spec and ends its
// round before any scaling.
Result<ScalingRules> ParseRules(const json& spec, const char* direction, ScalingRules rules) {
  if (spec.is_null()) return rules;
  if (!spec.is_object()) return Errorf("behavior.{} must be an object", direction);
  if (auto it = spec.find("stabilizationWindowSeconds"); it != spec.end() && !it->is_null()) {
    // The API server allows up to an hour.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 3600) {
      return Errorf("behavior.{}.stabilizationWindowSeconds must be 0 to 3600", direction);
    }
    rules.stabilization_window = std::chrono::seconds(it->get<int64_t>());
  }
  if (auto it = spec.find("selectPolicy"); it != spec.end() && !it->is_null()) {
    const std::string v = it->is_string() ? it->get<std::string>() : "";
    if (v == "Max") {
      rules.select = ScalingRules::Select::kMax;
    } else if (v == "Min") {
      rules.select = ScalingRules::Select::kMin;
    } else if (v == "Disabled") {
      rules.select = ScalingRules::Select::kDisabled;
    } else {
      return Errorf("behavior.{}.selectPolicy must be Max, Min or Disabled", direction);
    }
  }
  if (auto it = spec.find("policies"); it != spec.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("behavior.{}.policies must be a list", direction);
    // A list that is given replaces the default policies as a whole; it does not add to them.
    rules.policies.clear();
    for (const json& p : *it) {
      const std::string type = p.is_object() ? p.value("type", "") : "";
      const int64_t value = IntAt(p, "/value"_json_pointer, 0);
      const int64_t period = IntAt(p, "/periodSeconds"_json_pointer, 0);
      if ((type != "Pods" && type != "Percent") || value <= 0 || period <= 0 || period > 1800) {
        return Errorf(
            "behavior.{}.policies: each needs type Pods or Percent, a value above 0 and periodSeconds of 1 "
            "to 1800",
            direction);
      }
      rules.policies.push_back({type == "Percent", value, std::chrono::seconds(period)});
    }
    // The API server refuses a policy list left empty when scaling is not disabled.
    if (rules.policies.empty() && rules.select != ScalingRules::Select::kDisabled) {
      return Errorf("behavior.{}.policies must not be empty", direction);
    }
  }
  return rules;
}

// Replicas the events of the last `period` added (or removed).
int64_t ChangeInPeriod(const std::vector<ScaleEvent>& events, Duration period, MonoTime now) {
  int64_t n = 0;
  for (const ScaleEvent& e : events) {
    // An event exactly `period` old no longer counts. Changes are stored as sizes without a sign,
    // so the callers subtract what was added and add back what was removed.
    if (e.at > now - period) n += e.change;
  }
  return n;
}

}  // namespace

// Anything but an object gives the defaults: up by four pods or by 100 percent in 15 seconds, down
// by 100 percent in 15 seconds. The caller's window applies to scaling down unless the spec sets
// its own.
Result<ScalingBehavior> ParseBehavior(const json& behavior, Duration default_down_window) {
  ScalingBehavior b;
  b.up.policies = {{false, 4, std::chrono::seconds(15)}, {true, 100, std::chrono::seconds(15)}};
  b.down.stabilization_window = default_down_window;
  b.down.policies = {{true, 100, std::chrono::seconds(15)}};
  if (!behavior.is_object()) return b;
  auto up = ParseRules(behavior.value("scaleUp", json()), "scaleUp", b.up);
  if (!up.ok()) return up.error();
  auto down = ParseRules(behavior.value("scaleDown", json()), "scaleDown", b.down);
  if (!down.ok()) return down.error();
  return ScalingBehavior{*up, *down};
}

// The highest count the policies allow at this moment. With scaling up disabled, or with no
// policy, it is `current`, which leaves no room to grow.
int64_t ScaleUpLimit(int64_t current, const std::vector<ScaleEvent>& ups,
                     const std::vector<ScaleEvent>& downs, const ScalingRules& rules, MonoTime now) {
  if (rules.select == ScalingRules::Select::kDisabled) return current;
  const bool min = rules.select == ScalingRules::Select::kMin;
  std::optional<int64_t> limit;
  for (const ScalingRules::Policy& p : rules.policies) {
    // Undoes the period's events to find the count it began with. At 10 replicas after adding 4,
    // the start is 6: a policy of 4 pods allows 10, so nothing more, while 100 percent allows 12.
    const int64_t start = current - ChangeInPeriod(ups, p.period, now) + ChangeInPeriod(downs, p.period, now);
    // A percentage rounds up, or a small target could never grow.
    const int64_t proposed =
        p.percent ? int64_t(std::ceil(double(start) * (1.0 + double(p.value) / 100.0))) : start + p.value;
    // The first policy sets the limit; each later one lowers it under Min and raises it otherwise.
    limit = !limit ? proposed : min ? std::min(*limit, proposed) : std::max(*limit, proposed);
  }
  // What the period has already used up is not taken back.
  return std::max(current, limit.value_or(current));
}

// The lowest count the policies allow, the mirror of ScaleUpLimit. A Pods policy can take it below
// zero; Reconcile then falls back on the minimum.
int64_t ScaleDownLimit(int64_t current, const std::vector<ScaleEvent>& ups,
                       const std::vector<ScaleEvent>& downs, const ScalingRules& rules, MonoTime now) {
  if (rules.select == ScalingRules::Select::kDisabled) return current;
  const bool min = rules.select == ScalingRules::Select::kMin;
  std::optional<int64_t> limit;
  for (const ScalingRules::Policy& p : rules.policies) {
    // At 8 replicas after removing 2, the start is 10: 50 percent allows 5 and a policy of 3 pods
    // allows 7. Min picks 7, otherwise 5 is taken.
    const int64_t start = current - ChangeInPeriod(ups, p.period, now) + ChangeInPeriod(downs, p.period, now);
    // The cast cuts the fraction off, so 50 percent of 5 replicas allows going down to 2.
    const int64_t proposed =
        p.percent ? int64_t(double(start) * (1.0 - double(p.value) / 100.0)) : start - p.value;
    // The least change when scaling down is the highest count.
    limit = !limit ? proposed : min ? std::max(*limit, proposed) : std::min(*limit, proposed);
  }
  return std::min(current, limit.value_or(current));
}

// The recommendations of each autoscaler within its stabilisation windows, and the scale events within
// its policies' periods.
struct HpaController::Recommendations {
  // A proposal as computed, before any steadying or limit, so a held-back count does not feed into
  // later rounds.
  struct Sample {
    MonoTime at;
    int64_t replicas;
  };
  // Taken by each method for itself, since the informer's delete handler may call Forget while a
  // round is under way.
  Mutex mu;
  std::map<std::string, std::vector<Sample>> by_key GUARDED_BY(mu);
  std::map<std::string, std::vector<ScaleEvent>> ups GUARDED_BY(mu);
  std::map<std::string, std::vector<ScaleEvent>> downs GUARDED_BY(mu);

  // The recommendation held between the lowest of the up window and the highest of the down window
  // (starting from `current`); records this one.
  int64_t StabilizeWithBehavior(const std::string& key, int64_t proposal, int64_t current,
                                const ScalingBehavior& b, MonoTime now) {
    MutexLock lock(mu);
    std::vector<Sample>& samples = by_key[key];
    int64_t up = proposal, down = proposal;
    std::vector<Sample> kept;
    for (const Sample& s : samples) {
      const bool in_up = s.at > now - b.up.stabilization_window;
      const bool in_down = s.at > now - b.down.stabilization_window;
      if (in_up) up = std::min(up, s.replicas);
      if (in_down) down = std::max(down, s.replicas);
      // One list serves both windows, so a sample stays as long as either of them still covers it.
      if (in_up || in_down) kept.push_back(s);
    }
    kept.push_back({now, proposal});
    samples = std::move(kept);
    // With 5 replicas, a proposal of 8 and a 6 in the up window, the result is 6. With 5 replicas,
    // a proposal of 2 and a 4 in the down window, it is 4.
    return std::min(std::max(current, up), down);
  }
  std::pair<std::vector<ScaleEvent>, std::vector<ScaleEvent>> Events(const std::string& key) {
    MutexLock lock(mu);
    // Returns copies made under the lock, so the limits can be worked out without holding it. A
    // key not seen before gets two empty lists.
    return {ups[key], downs[key]};
  }
  // Records a change made, and drops events older than the longest period that could count them.
  void RecordScale(const std::string& key, int64_t from, int64_t to, const ScalingBehavior& b, MonoTime now) {
    MutexLock lock(mu);
    auto prune = [now](std::vector<ScaleEvent>& events, Duration keep) {
      std::erase_if(events, [&](const ScaleEvent& e) { return e.at <= now - keep; });
    };
    prune(ups[key], b.up.LongestPeriod());
    prune(downs[key], b.down.LongestPeriod());
    // Both lists hold sizes above zero; which list an event is in tells its direction. An
    // unchanged count records nothing.
    if (to > from) ups[key].push_back({now, to - from});
    if (to < from) downs[key].push_back({now, from - to});
  }

  // The highest recommendation of the window, this one included; records this one.
  int64_t Stabilize(const std::string& key, int64_t proposal, MonoTime now, Duration window) {
    MutexLock lock(mu);
    std::vector<Sample>& samples = by_key[key];
    int64_t highest = proposal;
    std::vector<Sample> kept;
    for (const Sample& s : samples) {
      // A sample exactly one window old still counts. Since the highest one wins, a rise passes at
      // once while a fall waits for the higher samples to age out: proposals of 6, 3 and 3 within
      // the window all give 6.
      if (s.at < now - window) continue;
      highest = std::max(highest, s.replicas);
      kept.push_back(s);
    }
    kept.push_back({now, proposal});
    samples = std::move(kept);
    return highest;
  }
  // Drops the history so that an autoscaler created later under the same name does not inherit it.
  void Forget(const std::string& key) {
    MutexLock lock(mu);
    by_key.erase(key);
    ups.erase(key);
    downs.erase(key);
  }
};

// The base class is initialised first, so it reads opts.clock before `opts` is moved into opts_.
HpaController::HpaController(kube::SharedInformerFactory& factory, kube::RestClientPtr client, Context ctx,
                             HpaOptions opts, LogFunc log)
    : KeyedController("horizontal-pod-autoscaler", std::move(client), std::move(ctx), std::move(log),
                      opts.clock),
      opts_(std::move(opts)),
      hpas_(factory.InformerFor(kube::resources::kHorizontalPodAutoscalers)),
      pods_(factory.InformerFor(kube::resources::kPods)),
      recommendations_(std::make_unique<Recommendations>()) {}

// The workers call this class's Sync and use its members, so they have to end before those are
// destroyed.
HpaController::~HpaController() { StopWorkers(); }

Result<std::unique_ptr<HpaController>> HpaController::Make(kube::SharedInformerFactory& factory,
                                                           kube::RestClientPtr client, Context ctx,
                                                           HpaOptions opts, LogFunc log) {
  // Set before construction, because both the base class and opts_ take the clock from here.
  if (!opts.clock) opts.clock = RealClock();
  std::unique_ptr<HpaController> c(
      new HpaController(factory, std::move(client), std::move(ctx), std::move(opts), std::move(log)));
  HpaController* self = c.get();
  // Only new and changed autoscalers are synced at once; the rest wait for their period (a status write
  // of our own must not start another round).
  Error err = self->hpas_->AddEventHandler(
      {.add_func = [self](const kube::ObjectPtr& hpa, bool) { self->EnqueueObject(hpa->raw); },
       .update_func =
           [self](const kube::ObjectPtr& old_hpa, const kube::ObjectPtr& hpa) {
             if (old_hpa->raw.value("spec", json()) != hpa->raw.value("spec", json()))
               self->EnqueueObject(hpa->raw);
           },
       .delete_func =
           [self](const kube::DeleteEvent& e) {
             self->recommendations_->Forget(KeyOf(kube::DeletedObject(e)->raw));
           }});
  if (err) return err;
  return c;
}

// One round for one autoscaler. Only a cache read that fails for a reason other than not found is
// returned as an error; other failures are logged and left to the next period.
Error HpaController::Sync(const std::string& key) {
  auto [ns, name] = kube::SplitMetaNamespaceKey(key);
  auto cached = hpas_->Lister().ByNamespace(ns).Get(name);
  if (!cached.ok()) {
    // Returning without queueing the key again ends the periodic rounds of an autoscaler that is
    // gone.
    if (kube::IsNotFound(cached.error())) recommendations_->Forget(key);
    return kube::IsNotFound(cached.error()) ? Error() : cached.error();
  }
  const json& hpa = (*cached)->raw;
  // Starts from the stored status, so fields this round does not touch, such as lastScaleTime,
  // carry over.
  json status = hpa.value("status", json::object());
  Error err = Reconcile(hpa, status);
  if (err) Log(fmt::format("kubesim horizontal-pod-autoscaler: {}: {}", key, err));
  status["observedGeneration"] = kube::meta::GetGeneration(hpa);
  // An unchanged status is not written.
  if (!hpa.contains("status") || hpa["status"] != status) {
    json next = hpa;
    next["status"] = std::move(status);
    auto w = Call(client_->UpdateStatus(ctx_, kube::resources::kHorizontalPodAutoscalers, ns, next));
    if (!w.ok() && kube::IsConflict(w.error())) {
      // The cache has not seen the last round's own write yet: this round's status goes onto the object as
      // stored, or it would be lost until the next period.
      auto fresh =
          Call(client_->Get(ctx_, kube::resources::kHorizontalPodAutoscalers, ns, kube::meta::GetName(hpa)));
      // Only the status is moved onto the fresh object, and only once: a second conflict is logged
      // below and left to the next period.
      if (fresh.ok()) {
        (*fresh)["status"] = std::move(next["status"]);
        w = Call(
            client_->UpdateStatus(ctx_, kube::resources::kHorizontalPodAutoscalers, ns, std::move(*fresh)));
      }
    }
    // Not found means the autoscaler was deleted during the round, which is nothing to report.
    if (!w.ok() && !kube::IsNotFound(w.error())) {
      Log(fmt::format("kubesim horizontal-pod-autoscaler: {}: {}", key, w.error()));
    }
  }
  // Failures wait for the next period too. Queued last, so a pending timer means this round is written.
  EnqueueAfter(key, opts_.sync_period);
  return {};
}

// Fills in `status` on the way and returns at the first failure, after setting the condition that
// explains it. Sync writes the status in either case, so what was set before an early return is
// still published.
Error HpaController::Reconcile(const json& hpa, json& status) {
  const std::string key = KeyOf(hpa);
  const std::string ns = kube::meta::GetNamespace(hpa);
  // Wall time for the stamps in the status; windows and policy periods are measured on the
  // monotonic clock, which setting the time does not disturb.
  const std::string now = FormatRFC3339(opts_.clock->Now());
  auto condition = [&](std::string_view type, bool ok, std::string_view reason, const std::string& message) {
    SetCondition(status, type, ok ? "True" : "False", reason, message, now, false);
  };
  const json ref = hpa.value("/spec/scaleTargetRef"_json_pointer, json::object());
  const std::string api_version = ref.value("apiVersion", "");
  const std::string kind = ref.value("kind", "");
  const std::string target_name = ref.value("name", "");
  const size_t slash = api_version.find('/');
  // "apps/v1" gives the group "apps", and a plain "v1" gives the empty core group. The version
  // plays no part in the lookup.
  const std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  const kube::Resource* resource = kube::FindResource(group, kind);
  if (!resource || !resource->HasSubresource("scale")) {
    const std::string msg = fmt::format(
        "the HPA controller was unable to get the target's current scale: no "
        "scale subresource for {} {}",
        api_version, kind);
    condition("AbleToScale", false, "FailedGetScale", msg);
    return Errorf("{}", msg);
  }
  // Asked of the server rather than a cache, so the steps below start from the target's count as
  // it is now.
  auto scale = Call(client_->GetScale(ctx_, *resource, ns, target_name));
  if (!scale.ok()) {
    const std::string msg =
        fmt::format("the HPA controller was unable to get the target's current scale: {}", scale.error());
    condition("AbleToScale", false, "FailedGetScale", msg);
    return Errorf("{}", msg);
  }
  condition("AbleToScale", true, "SucceededGetScale",
            "the HPA controller was able to get the target's current scale");
  const int64_t current = IntAt(*scale, "/spec/replicas"_json_pointer, 0);
  const int64_t min_replicas = IntAt(hpa, "/spec/minReplicas"_json_pointer, 1);
  // A missing maxReplicas reads as 0, which the bounds check below refuses.
  const int64_t max_replicas = IntAt(hpa, "/spec/maxReplicas"_json_pointer, 0);
  status["currentReplicas"] = current;
  // Until a new count is computed, the current one stands.
  status["desiredReplicas"] = current;

  int64_t desired = current;
  // Without spec.behavior the autoscaler keeps its older rules (see hpa.h).
  std::optional<ScalingBehavior> behavior;
  if (const json b = hpa.value("/spec/behavior"_json_pointer, json()); !b.is_null()) {
    auto parsed = ParseBehavior(b, opts_.downscale_stabilization);
    if (!parsed.ok()) {
      const std::string msg = fmt::format("invalid spec: {}", parsed.error());
      condition("ScalingActive", false, "InvalidSpec", msg);
      return Errorf("{}", msg);
    }
    behavior = *parsed;
  }
  if (max_replicas < 1 || max_replicas < min_replicas) {
    // The API server refuses such a spec; one stored anyway must not take its target down to nothing.
    const std::string msg =
        fmt::format("invalid spec: maxReplicas {} with minReplicas {}", max_replicas, min_replicas);
    condition("ScalingActive", false, "InvalidSpec", msg);
    return Errorf("{}", msg);
  }
  // A target at zero switches autoscaling off unless minReplicas is 0 as well. The desired count
  // then equals the current one, so no scale is written.
  if (current == 0 && min_replicas != 0) {
    condition("ScalingActive", false, "ScalingDisabled",
              "scaling is disabled since the replica count of the target is zero");
    desired = 0;
  } else if (current > max_replicas) {
    // A count outside the bounds goes straight to the nearer bound, with no metrics, windows or
    // rate limits: 12 replicas with a maximum of 10 become 10 in one step.
    desired = max_replicas;
    condition("ScalingLimited", true, "TooManyReplicas",
              "the desired replica count is more than the maximum replica count");
  } else if (current < min_replicas) {
    desired = min_replicas;
    condition("ScalingLimited", true, "TooFewReplicas",
              "the desired replica count is less than the minimum replica count");
  } else {
    // The target utilisation: the first Resource cpu Utilization metric, 80 % when none is given.
    int64_t target = 0;
    const json metrics = hpa.value("/spec/metrics"_json_pointer, json::array());
    // The default holds only when no metrics are listed. A list without a matching cpu metric
    // leaves the target at 0, and the round ends with an error below.
    if (!metrics.is_array() || metrics.empty()) target = 80;
    for (const json& m : metrics.is_array() ? metrics : json::array()) {
      if (m.value("type", "") == "Resource" && m.value("/resource/name"_json_pointer, "") == "cpu" &&
          m.value("/resource/target/type"_json_pointer, "") == "Utilization") {
        target = IntAt(m, "/resource/target/averageUtilization"_json_pointer, 0);
        break;
      }
    }
    if (target <= 0) {
      const std::string msg =
          "the HPA was unable to compute the replica count: only a Resource cpu metric with "
          "a target of type Utilization is served";
      condition("ScalingActive", false, "InvalidMetricSourceType", msg);
      return Errorf("{}", msg);
    }
    auto selector = kube::labels::Selector::Parse(scale->value("/status/selector"_json_pointer, ""));
    // An empty selector would match every pod of the namespace and mix their usage into this
    // target's.
    if (!selector.ok() || selector->Empty()) {
      const std::string msg = "the HPA target's scale is missing a selector";
      condition("ScalingActive", false, "InvalidSelector", msg);
      return Errorf("{}", msg);
    }
    // A failed list leaves `usage` empty, which ComputeCpuReplicas turns into an error instead of
    // taking it for an idle target.
    auto pod_metrics = Call(client_->List(ctx_, kube::resources::kPodMetrics, ns));
    std::map<std::string, int64_t> usage;
    if (pod_metrics.ok()) {
      for (const json& pm : pod_metrics->value("items", json::array())) {
        int64_t total = 0;
        bool complete = true;
        for (const json& c : pm.value("containers", json::array())) {
          auto cpu = CpuMilli(c.value("usage", json::object()));
          // One container without a readable figure drops the sample of the whole pod, because a
          // partial sum would pass for low usage.
          if (!cpu) complete = false;
          total += cpu.value_or(0);
        }
        if (complete) usage[kube::meta::GetName(pm)] = total;
      }
    }
    std::vector<PodSample> samples;
    for (const kube::ObjectPtr& p : pods_->Lister().ByNamespace(ns).List(*selector)) {
      const json& pod = p->raw;
      PodSample s;
      s.name = kube::meta::GetName(pod);
      const std::string phase = pod.value("/status/phase"_json_pointer, "");
      s.ignored = kube::meta::IsBeingDeleted(pod) || phase == "Failed";
      // A Pending pod counts as unready whatever its conditions say.
      s.ready = phase != "Pending" && IsPodReady(pod);
      if (auto it = usage.find(s.name); it != usage.end()) s.usage_milli = it->second;
      int64_t request = 0;
      bool all = true;
      for (const json& c : pod.value("/spec/containers"_json_pointer, json::array())) {
        auto cpu = CpuMilli(c.value("/resources/requests"_json_pointer, json::object()));
        all = all && cpu.has_value();
        request += cpu.value_or(0);
      }
      // Set only when each container has a cpu request; otherwise it stays empty and
      // ComputeCpuReplicas fails the round.
      if (all) s.request_milli = request;
      samples.push_back(std::move(s));
    }
    auto proposal = ComputeCpuReplicas(current, target, opts_.tolerance, samples);
    if (!proposal.ok()) {
      const std::string msg =
          fmt::format("the HPA was unable to compute the replica count: failed to get cpu utilization: {}",
                      proposal.error());
      condition("ScalingActive", false, "FailedGetResourceMetric", msg);
      return Errorf("{}", msg);
    }
    condition("ScalingActive", true, "ValidMetricFound",
              "the HPA was able to successfully calculate a replica count from cpu resource utilization "
              "(percentage of request)");
    status["currentMetrics"] = json::array(
        {{{"type", "Resource"},
          {"resource",
           {{"name", "cpu"},
            {"current",
             {{"averageUtilization", proposal->utilization},
              {"averageValue", kube::Quantity::FromMilli(proposal->average_usage_milli).String()}}}}}}});

    std::string limit_reason = "DesiredWithinRange";
    std::string limit_message = "the desired count is within the acceptable range";
    int64_t stabilized = 0;
    if (behavior) {
      // One reading of the clock, so that the windows and the policy periods are judged at the
      // same moment.
      const MonoTime at = opts_.clock->Monotonic();
      stabilized = recommendations_->StabilizeWithBehavior(key, proposal->replicas, current, *behavior, at);
      if (stabilized == proposal->replicas) {
        condition("AbleToScale", true, "ReadyForNewScale", "recommended size matches current size");
      } else if (proposal->replicas >= current) {
        condition("AbleToScale", true, "ScaleUpStabilized",
                  "recent recommendations were lower than current one, applying the lowest recent "
                  "recommendation");
      } else {
        condition("AbleToScale", true, "ScaleDownStabilized",
                  "recent recommendations were higher than current one, applying the highest recent "
                  "recommendation");
      }
      auto [ups, downs] = recommendations_->Events(key);
      // The current count lies within the minimum and maximum here, so a steadied count equal to
      // it needs no cap.
      desired = stabilized;
      if (stabilized > current) {
        // With a steadied count of 12, a limit of 8 and a maximum of 10, the result is 8 with
        // reason ScaleUpLimit; with a maximum of 6 it is 6 with reason TooManyReplicas.
        const int64_t limit = ScaleUpLimit(current, ups, downs, behavior->up, at);
        int64_t allowed = max_replicas;
        if (limit < max_replicas) {
          allowed = limit;
          limit_reason = "ScaleUpLimit";
          limit_message = "the desired replica count is increasing faster than the maximum scale rate";
        } else {
          limit_reason = "TooManyReplicas";
          limit_message = "the desired replica count is more than the maximum replica count";
        }
        desired = std::min(stabilized, allowed);
      } else if (stabilized < current) {
        // Whichever is higher, this limit or the minimum, is the floor: a steadied count of 2 with
        // a limit of 5 and a minimum of 3 gives 5.
        const int64_t limit = ScaleDownLimit(current, ups, downs, behavior->down, at);
        int64_t allowed = min_replicas;
        if (limit > min_replicas) {
          allowed = limit;
          limit_reason = "ScaleDownLimit";
          limit_message = "the desired replica count is decreasing faster than the maximum scale rate";
        } else {
          limit_reason = "TooFewReplicas";
          limit_message = "the desired replica count is less than the minimum replica count";
        }
        desired = std::max(stabilized, allowed);
      }
      // The reasons above were chosen before it was known whether the cap changes anything; when
      // it does not, they are put back.
      if (desired == stabilized) {
        limit_reason = "DesiredWithinRange";
        limit_message = "the desired count is within the acceptable range";
      }
    } else {
      stabilized = recommendations_->Stabilize(key, proposal->replicas, opts_.clock->Monotonic(),
                                               opts_.downscale_stabilization);
      if (stabilized != proposal->replicas) {
        condition("AbleToScale", true, "ScaleDownStabilized",
                  "recent recommendations were higher than current one, applying the highest recent "
                  "recommendation");
      } else {
        condition("AbleToScale", true, "ReadyForNewScale", "recommended size matches current size");
      }
      // Without spec.behavior a round may at most double the count, or go up to 4 for small
      // targets: 1 may become 4, and 5 may become 10. Going down is held only by the window and
      // the minimum.
      const int64_t up_limit = std::max<int64_t>(2 * current, 4);
      desired = stabilized;
      if (desired < min_replicas) {
        desired = min_replicas;
        limit_reason = "TooFewReplicas";
        limit_message = "the desired replica count is less than the minimum replica count";
      } else if (desired > std::min(up_limit, max_replicas)) {
        desired = std::min(up_limit, max_replicas);
        if (up_limit < max_replicas) {
          limit_reason = "ScaleUpLimit";
          limit_message = "the desired replica count is increasing faster than the maximum scale rate";
        } else {
          limit_reason = "TooManyReplicas";
          limit_message = "the desired replica count is more than the maximum replica count";
        }
      }
    }
    // True only when a bound or rate limit moved the count away from the steadied one.
    condition("ScalingLimited", desired != stabilized, limit_reason, limit_message);
  }

  status["desiredReplicas"] = desired;
  if (desired != current) {
    // The scale goes back as it was read, resourceVersion included, with only the replicas
    // changed, so the server can refuse it if the target changed meanwhile.
    json next = *scale;
    next["spec"]["replicas"] = desired;
    auto w = Call(client_->UpdateScale(ctx_, *resource, ns, target_name, next));
    if (!w.ok()) {
      const std::string msg =
          fmt::format("the HPA controller was unable to update the target scale: {}", w.error());
      condition("AbleToScale", false, "FailedUpdateScale", msg);
      return Errorf("{}", msg);
    }
    condition("AbleToScale", true, "SucceededRescale",
              fmt::format("the HPA controller was able to update the target scale to {}", desired));
    status["lastScaleTime"] = now;
    // Recorded only once the write has succeeded, so a failed move does not use up a policy's
    // allowance. The older rules do not read these events, so without a behavior none are kept.
    if (behavior) recommendations_->RecordScale(key, current, desired, *behavior, opts_.clock->Monotonic());
    Log(fmt::format("kubesim horizontal-pod-autoscaler: {}: {} {} from {} to {} replicas", key, kind,
                    target_name, current, desired));
  }
  return {};
}

}  // namespace quarvel::tools::kubesim::controllers
