// The Deployment controller: turns each Deployment into ReplicaSets, one per pod template, and rolls a
// changed template out.
//
// The ReplicaSet of a template is "<deployment>-<hash>", where the hash is a stable hash of the template
// (and of status.collisionCount, which moves it past a name taken by another template) written with the
// characters "bcdfghjklmnpqrstvwxz2456789". The hash is the label pod-template-hash on the ReplicaSet, in
// its selector and in its pod template; the ReplicaSet has an owner reference marking the Deployment as
// its controller (blockOwnerDeletion), so deleting the Deployment takes the ReplicaSets and their pods.
//
// Rollout (spec.strategy):
//  - RollingUpdate: at most replicas + maxSurge pods asked for at any time, and old ReplicaSets scaled down
//    only while replicas - maxUnavailable pods stay available. Both are a count or a percentage of
//    spec.replicas (default "25%"): maxSurge rounds up, maxUnavailable down, and when both come to zero
//    maxUnavailable is one.
//  - Recreate: old ReplicaSets go to zero and their pods must be gone before the new one is scaled up.
// Revisions: every ReplicaSet carries deployment.kubernetes.io/revision; the template's ReplicaSet gets one
// more than the highest old one (a template rolled back to takes its ReplicaSet up again with a new
// revision), and the Deployment carries its ReplicaSet's. Once a rollout is complete, old ReplicaSets
// with no replicas beyond the newest spec.revisionHistoryLimit (default 10) are deleted.
// Scaling: every ReplicaSet scaled carries deployment.kubernetes.io/desired-replicas (spec.replicas) and
// max-replicas (spec.replicas + maxSurge). A Deployment whose replicas differ from an active ReplicaSet's
// desired-replicas is being scaled, not rolled: with one active ReplicaSet that one takes the new count;
// with several (a rollout in progress) the change is shared out in proportion to their sizes (larger ones
// first, leftovers to the largest), so the rollout goes on from the same mix.
// Paused (spec.paused): no new ReplicaSet and no rollout, but scaling and history clean-up go on.
// minReadySeconds is copied to the ReplicaSets, whose available pods are those ready that long.
// Adoption: ReplicaSets without a controller that the selector matches are adopted; those it controls
// that the selector no longer matches are released.
// Status: observedGeneration, replicas, updatedReplicas, readyReplicas, availableReplicas,
// unavailableReplicas, collisionCount, and the conditions Available (MinimumReplicasAvailable /
// MinimumReplicasUnavailable) and Progressing (NewReplicaSetCreated, FoundNewReplicaSet, ReplicaSetUpdated,
// NewReplicaSetAvailable, DeploymentPaused / DeploymentResumed as Unknown, and False with
// ProgressDeadlineExceeded once a rollout has not progressed for spec.progressDeadlineSeconds, default
// 600, measured from the condition's lastUpdateTime).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/kube/informer/informer.h"
#include "tools/kubesim/controllers/controller.h"

namespace quarvel::tools::kubesim::controllers {

inline constexpr std::string_view kPodTemplateHashLabel = "pod-template-hash";
inline constexpr std::string_view kRevisionAnnotation = "deployment.kubernetes.io/revision";

// The pod-template-hash of a template (without its own pod-template-hash label) and collision count.
std::string ComputeTemplateHash(const json& pod_template, int64_t collision_count);

// maxSurge or maxUnavailable of `replicas`: an integer, or "N%" rounded up or down; an error for anything
// else.
Result<int64_t> ResolveIntOrPercent(const json& value, int64_t replicas, bool round_up);

struct RollingBounds {
  int64_t max_surge = 0;
  int64_t max_unavailable = 0;
};
// The bounds of a RollingUpdate strategy (spec.strategy) for `replicas`.
Result<RollingBounds> ResolveRollingBounds(const json& strategy, int64_t replicas);

// An active ReplicaSet of a Deployment being scaled in the middle of a rollout.
struct ActiveReplicaSet {
  int64_t replicas = 0;
  std::optional<int64_t> max_replicas;  // its max-replicas annotation
  std::string created;                  // creationTimestamp
};
// The sizes of `sets` (in their order) once `replicas` (with `max_surge`) are shared out among them in
// proportion; `status_replicas` stands for a missing max-replicas annotation.
std::vector<int64_t> ProportionalSizes(const std::vector<ActiveReplicaSet>& sets, int64_t replicas,
                                       int64_t max_surge, int64_t status_replicas);

class DeploymentController final : public KeyedController {
 public:
  // Registers its handlers on the factory's Deployment, ReplicaSet and Pod informers. `clock` stamps the
  // conditions.
  static Result<std::unique_ptr<DeploymentController>> Make(kube::SharedInformerFactory& factory,
                                                            kube::RestClientPtr client, Context ctx,
                                                            ClockPtr clock, LogFunc log);
  ~DeploymentController() override;

  struct Round;

 private:
  DeploymentController(kube::SharedInformerFactory& factory, kube::RestClientPtr client, Context ctx,
                       ClockPtr clock, LogFunc log);
  Error Sync(const std::string& key) override;
  void EnqueueOwnerOf(const json& rs);

  Error Rollout(Round& r);
  // Scaling without a rollout: the active ReplicaSets to spec.replicas, proportionally.
  Error ScaleActive(Round& r);
  Error Scale(Round& r, const json& rs, int64_t replicas);
  enum class Mode { kRollout, kScaling, kPaused };
  Error WriteStatus(Round& r, Mode mode);
  Error CleanUp(Round& r, bool paused);

  ClockPtr clock_;
  kube::SharedIndexInformerPtr deployments_;
  kube::SharedIndexInformerPtr replicasets_;
  kube::SharedIndexInformerPtr pods_;
};

}  // namespace quarvel::tools::kubesim::controllers
