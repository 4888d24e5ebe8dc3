/*
 * Ties each accessor to its record type and builds the factories behind them. An accessor goes
 * through InformerFor, which passes the kind's resource and decoder to the underlying factory.
 * CoreV1Informers holds a bare pointer, so the factory must outlive it. Call the accessors before
 * Start, which runs just the informers made by then.
 */
#include "pkg/generated/informers/factory.h"

namespace quarvel::generated {

// Defined here because the header has only a forward declaration of SharedInformerFactory at the
// point where CoreV1Informers is declared.
FunctionInformer CoreV1Informers::Functions() const { return factory_->InformerFor<v1::Function>(); }
EnvironmentInformer CoreV1Informers::Environments() const { return factory_->InformerFor<v1::Environment>(); }
PackageInformer CoreV1Informers::Packages() const { return factory_->InformerFor<v1::Package>(); }
HTTPTriggerInformer CoreV1Informers::HTTPTriggers() const { return factory_->InformerFor<v1::HTTPTrigger>(); }
KubernetesWatchTriggerInformer CoreV1Informers::KubernetesWatchTriggers() const {
  return factory_->InformerFor<v1::KubernetesWatchTrigger>();
}
TimeTriggerInformer CoreV1Informers::TimeTriggers() const { return factory_->InformerFor<v1::TimeTrigger>(); }
MessageQueueTriggerInformer CoreV1Informers::MessageQueueTriggers() const {
  return factory_->InformerFor<v1::MessageQueueTrigger>();
}
CanaryConfigInformer CoreV1Informers::CanaryConfigs() const {
  return factory_->InformerFor<v1::CanaryConfig>();
}

SharedInformerFactoryPtr NewSharedInformerFactory(const ClientsetPtr& client, Duration default_resync) {
  return std::make_shared<SharedInformerFactory>(client, default_resync);
}

SharedInformerFactoryPtr NewFilteredSharedInformerFactory(const ClientsetPtr& client, Duration default_resync,
                                                          std::string ns,
                                                          std::function<void(kube::ListOptions&)> tweak) {
  // Options not set here keep their defaults; an omitted tweak is passed on as an empty
  // std::function.
  kube::FactoryOptions opts;
  opts.ns = std::move(ns);
  opts.tweak_list_options = std::move(tweak);
  return std::make_shared<SharedInformerFactory>(client, default_resync, std::move(opts));
}

}  // namespace quarvel::generated
