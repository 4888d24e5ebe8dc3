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
// Then the recommendation is stabilised: scaling down takes the highest recommendation of the
// stabilisation window (default 300 s); scaling up goes at most to max(2 * current, 4) at a time
// (ScaleUpLimit). A target at zero replicas is left alone (ScalingDisabled).
// Status: observedGeneration, currentReplicas, desiredReplicas, currentMetrics (averageUtilization and
// averageValue), lastScaleTime, conditions AbleToScale, ScalingActive, ScalingLimited.
// Not done: spec.behavior (its policies and windows), metric sources other than Resource cpu Utilization.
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
