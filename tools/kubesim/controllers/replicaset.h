// The ReplicaSet controller: keeps as many pods of each ReplicaSet as it asks for, and writes its status.
//
// Pods are the ReplicaSet's template as it is (labels, annotations, spec) in its namespace, named by the
// server from "<replicaset>-" (five random characters follow), with an owner reference marking the
// ReplicaSet as their controller (blockOwnerDeletion), so deleting the ReplicaSet takes them with it.
// A pod counts while it is controlled by the ReplicaSet, matches its selector, and is neither being
// deleted (deletionTimestamp) nor finished (Succeeded, Failed). Orphan pods the selector matches are
// adopted, and pods whose labels stop matching are released (their owner reference removed). Surplus pods go
// not-ready first, then newest first. Creations and deletions in flight are remembered until the informer has
// seen them, so a stale cache never makes a second round of pods.
//
// Status: replicas, fullyLabeledReplicas (pods carrying every template label), readyReplicas,
// availableReplicas (pods ready for at least spec.minReadySeconds, by their Ready condition's
// lastTransitionTime; the ReplicaSet is synced again when the next one gets there), observedGeneration.
// Not done: the ReplicaFailure condition.
#pragma once

#include <memory>

#include "lib/kube/informer/informer.h"
#include "tools/kubesim/controllers/controller.h"

namespace quarvel::tools::kubesim::controllers {

class ReplicaSetController final : public KeyedController {
 public:
  // Registers its handlers on the factory's ReplicaSet and Pod informers. `clock` times minReadySeconds.
  static Result<std::unique_ptr<ReplicaSetController>> Make(kube::SharedInformerFactory& factory,
                                                            kube::RestClientPtr client, Context ctx,
                                                            ClockPtr clock, LogFunc log);
  ~ReplicaSetController() override;

  struct Expectations;

 private:
  ReplicaSetController(kube::SharedInformerFactory& factory, kube::RestClientPtr client, Context ctx,
                       ClockPtr clock, LogFunc log);
  Error Sync(const std::string& key) override;

  enum class PodEvent { kAdded, kUpdated, kDeleted };
  void OnPod(const kube::ObjectPtr& pod, PodEvent event);
  Error ManageReplicas(const json& rs, std::vector<json> pods);
  Error UpdateStatus(const json& rs, const std::vector<json>& pods);

  ClockPtr clock_;
  kube::SharedIndexInformerPtr replicasets_;
  kube::SharedIndexInformerPtr pods_;
  std::unique_ptr<Expectations> expectations_;
};

}  // namespace quarvel::tools::kubesim::controllers
