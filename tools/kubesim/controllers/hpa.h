// The HorizontalPodAutoscaler controller (autoscaling/v2): every sync period it reads the scale of each
// autoscaler's target through the scale subresource, computes the replicas its pods' CPU use asks for, and
// writes the new count back through the scale subresource, within minReplicas (default 1) and
// maxReplicas.
//
// The metric is the pods' CPU utilisation: their usage (the sum of their containers' usage.cpu in the
// PodMetrics of metrics.k8s.io/v1beta1, read through the API) over the sum of their containers' CPU
// requests, against spec.metrics' Resource "cpu" target of type Utilization (80 % when spec.metrics is
// empty). The pods are those the scale's status.selector picks.
//  - Pods being deleted or Failed play no part; Pending pods and pods whose Ready condition is not True
//    are unready (the start-up grace windows for CPU are not applied).
//  - desired = ceil(ready pods with metrics * utilisation / target), no change while the ratio is within
//    the tolerance (10 %) of 1.
//  - Ready pods without metrics count as using their whole request (or the target, when it is above
//    100 %) when scaling down and nothing when scaling up; unready pods count as using nothing when
//    scaling up and are left out otherwise. A change that this reverses, or brings within the tolerance,
//    is dropped.
//  - A pod with a container that has no CPU request stops the computation: ScalingActive False
//    (FailedGetResourceMetric) and no change, as with no metrics at all.
// Then the recommendation is stabilised and its rate limited:
//  - Without spec.behavior, scaling down takes the highest recommendation of the stabilisation window
//    (HpaOptions::downscale_stabilization, default 300 s); scaling up goes at most to max(2 * current, 4)
//    at a time (ScaleUpLimit).
//  - With spec.behavior, each direction has its rules (absent parts take their defaults): a
//    stabilizationWindowSeconds (up: 0; down: HpaOptions::downscale_stabilization) over which the
//    recommendation is held at the lowest (up) or highest (down) recent one, and policies of type Pods or
//    Percent, each allowing a change of its value within its periodSeconds counted from the replicas the
//    target had at the period's start (the scale events of this controller tell which), chosen by
//    selectPolicy: Max (default: the policy allowing the most change), Min, or Disabled (no change in
//    that direction). Defaults: up, Pods 4 and Percent 100 every 15 s; down, Percent 100 every 15 s.
//    Limited by a policy: ScaleUpLimit / ScaleDownLimit.
// A target at zero replicas is left alone (ScalingDisabled).
// Status: observedGeneration, currentReplicas, desiredReplicas, currentMetrics (averageUtilization and
// averageValue), lastScaleTime, conditions AbleToScale, ScalingActive, ScalingLimited.
// Not done: metric sources other than Resource cpu Utilization.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/kube/informer/informer.h"
#include "tools/kubesim/controllers/controller.h"

namespace quarvel::tools::kubesim::controllers {

struct HpaOptions {
  // Drives the sync period, the stabilisation window and lastScaleTime.
  ClockPtr clock;
  Duration sync_period = std::chrono::seconds(15);
  Duration downscale_stabilization = std::chrono::minutes(5);
  double tolerance = 0.1;
};

// One pod as the replica computation sees it.
struct PodSample {
  std::string name;
  bool ignored = false;                  // being deleted or Failed
  bool ready = false;                    // Running with its Ready condition True
  std::optional<int64_t> usage_milli;    // absent: no metrics
  std::optional<int64_t> request_milli;  // absent: a container without a CPU request
};

struct ReplicaProposal {
  int64_t replicas = 0;
  int64_t utilization = 0;          // percent of the requests, over the ready pods with metrics
  int64_t average_usage_milli = 0;  // per ready pod with metrics
};

// The replica count the pods' CPU use asks for, from `current` replicas; an error when it cannot be
// computed (no pods, no metrics, a missing request).
Result<ReplicaProposal> ComputeCpuReplicas(int64_t current, int64_t target_utilization, double tolerance,
                                           const std::vector<PodSample>& pods);

// One direction of spec.behavior, defaults filled in.
struct ScalingRules {
  enum class Select { kMax, kMin, kDisabled };
  struct Policy {
    bool percent = false;  // Pods otherwise
    int64_t value = 0;
    Duration period{};
  };
  Duration stabilization_window{};
  Select select = Select::kMax;
  std::vector<Policy> policies;

  // The longest period of the policies: how long a scale event matters.
  Duration LongestPeriod() const;
};
struct ScalingBehavior {
  ScalingRules up, down;
};
// spec.behavior with defaults for what it leaves out (a scale-down window left out is
// `default_down_window`); an error names the field that is invalid.
Result<ScalingBehavior> ParseBehavior(const json& behavior, Duration default_down_window);

// A change of the target's replicas made by the autoscaler (always positive; the direction is the list's).
struct ScaleEvent {
  MonoTime at;
  int64_t change = 0;
};
// The most replicas the up rules allow from `current`, given the scale events so far; `current` when
// scaling up is disabled or the periods' changes are used up.
int64_t ScaleUpLimit(int64_t current, const std::vector<ScaleEvent>& ups,
                     const std::vector<ScaleEvent>& downs, const ScalingRules& rules, MonoTime now);
// The fewest replicas the down rules allow from `current`.
int64_t ScaleDownLimit(int64_t current, const std::vector<ScaleEvent>& ups,
                       const std::vector<ScaleEvent>& downs, const ScalingRules& rules, MonoTime now);

class HpaController final : public KeyedController {
 public:
  static Result<std::unique_ptr<HpaController>> Make(kube::SharedInformerFactory& factory,
                                                     kube::RestClientPtr client, Context ctx, HpaOptions opts,
                                                     LogFunc log);
  ~HpaController() override;

  struct Recommendations;

 private:
  HpaController(kube::SharedInformerFactory& factory, kube::RestClientPtr client, Context ctx,
                HpaOptions opts, LogFunc log);
  Error Sync(const std::string& key) override;
  Error Reconcile(const json& hpa, json& status);

  HpaOptions opts_;
  kube::SharedIndexInformerPtr hpas_;
  kube::SharedIndexInformerPtr pods_;
  std::unique_ptr<Recommendations> recommendations_;
};

}  // namespace quarvel::tools::kubesim::controllers
