// The typed informer factory of the system's kinds: shared informers whose cache holds each object's
// record next to its JSON, and typed listers over them.
//
//   auto factory = generated::NewFilteredSharedInformerFactory(clients, std::chrono::minutes(30), "default");
//   generated::FunctionInformer functions = factory->CoreV1().Functions();
//   functions.Informer()->AddEventHandler({.add_func = [](const kube::ObjectPtr& obj, bool) {
//     std::shared_ptr<const v1::Function> fn = generated::Typed<v1::Function>(obj);
//   }});
//   factory->Start(ctx);
//   factory->WaitForCacheSync(ctx);
//   auto fn = functions.Lister().ByNamespace("default").Get("hello");
//
// Each object is decoded once, when its event arrives; an object that does not decode is logged and kept
// out of the cache. Made factories are started (and shut down) by whoever made them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/kube/informer/informer.h"
#include "pkg/generated/clientset.h"
#include "pkg/generated/informers/lister.h"

namespace quarvel::generated {

// Turns an object's JSON into its record (an error naming the kind and object when it does not fit).
template <typename T>
kube::DecodeFunc DecodeAs() {
  return [](const nlohmann::json& raw) -> Result<std::shared_ptr<const void>> {
    Result<T> typed = V1Traits<T>::Decode(raw);
    if (!typed.ok()) {
      return kube::typed::internal::DecodeError(V1Traits<T>::resource().kind,
                                                kube::typed::internal::ObjectRef(raw, ""), typed.error());
    }
    return std::shared_ptr<const void>(std::make_shared<const T>(std::move(typed).value()));
  };
}

// The shared informer of kind T (handlers, HasSynced) and its typed lister.
template <typename T>
class KindInformer {
 public:
  explicit KindInformer(kube::SharedIndexInformerPtr informer) : informer_(std::move(informer)) {}

  const kube::SharedIndexInformerPtr& Informer() const { return informer_; }
  KindLister<T> Lister() const { return KindLister<T>(informer_->Lister()); }

 private:
  kube::SharedIndexInformerPtr informer_;
};

using FunctionInformer = KindInformer<v1::Function>;
using EnvironmentInformer = KindInformer<v1::Environment>;
using PackageInformer = KindInformer<v1::Package>;
using HTTPTriggerInformer = KindInformer<v1::HTTPTrigger>;
using KubernetesWatchTriggerInformer = KindInformer<v1::KubernetesWatchTrigger>;
using TimeTriggerInformer = KindInformer<v1::TimeTrigger>;
using MessageQueueTriggerInformer = KindInformer<v1::MessageQueueTrigger>;
using CanaryConfigInformer = KindInformer<v1::CanaryConfig>;

using FunctionLister = KindLister<v1::Function>;
using EnvironmentLister = KindLister<v1::Environment>;
using PackageLister = KindLister<v1::Package>;
using HTTPTriggerLister = KindLister<v1::HTTPTrigger>;
using KubernetesWatchTriggerLister = KindLister<v1::KubernetesWatchTrigger>;
using TimeTriggerLister = KindLister<v1::TimeTrigger>;
using MessageQueueTriggerLister = KindLister<v1::MessageQueueTrigger>;
using CanaryConfigLister = KindLister<v1::CanaryConfig>;

class SharedInformerFactory;

// The informers of quarvel.io/v1, one accessor per kind; the first call for a kind makes its informer,
// later calls return the same one.
class CoreV1Informers {
 public:
  explicit CoreV1Informers(SharedInformerFactory& factory) : factory_(&factory) {}

  FunctionInformer Functions() const;
  EnvironmentInformer Environments() const;
  PackageInformer Packages() const;
  HTTPTriggerInformer HTTPTriggers() const;
  KubernetesWatchTriggerInformer KubernetesWatchTriggers() const;
  TimeTriggerInformer TimeTriggers() const;
  MessageQueueTriggerInformer MessageQueueTriggers() const;
  CanaryConfigInformer CanaryConfigs() const;

 private:
  SharedInformerFactory* factory_;
};

class SharedInformerFactory final {
 public:
  // `opts.ns` restricts every informer to one namespace; `opts.tweak_list_options` edits their lists and
  // watches.
  SharedInformerFactory(const ClientsetPtr& client, Duration default_resync, kube::FactoryOptions opts = {})
      : factory_(client->rest(), default_resync, std::move(opts)) {}
  SharedInformerFactory(const SharedInformerFactory&) = delete;
  SharedInformerFactory& operator=(const SharedInformerFactory&) = delete;

  CoreV1Informers CoreV1() { return CoreV1Informers(*this); }

  // The informer of kind T, for code written over any of the kinds.
  template <typename T>
  KindInformer<T> InformerFor() {
    kube::InformerOptions opts;
    opts.decode = DecodeAs<T>();
    return KindInformer<T>(factory_.InformerFor(V1Traits<T>::resource(), std::move(opts)));
  }

  // Runs the informers made so far (each on a thread of its own) until `ctx` ends; returns at once.
  void Start(const Context& ctx) { factory_.Start(ctx); }
  // Waits for the caches of the started informers; true per resource ("quarvel.io/functions") once synced.
  std::map<std::string, bool> WaitForCacheSync(const Context& ctx) { return factory_.WaitForCacheSync(ctx); }
  // Waits until the started informers have returned (their context must have ended).
  void Shutdown() { factory_.Shutdown(); }

 private:
  kube::SharedInformerFactory factory_;
};
using SharedInformerFactoryPtr = std::shared_ptr<SharedInformerFactory>;

// Informers of every namespace.
SharedInformerFactoryPtr NewSharedInformerFactory(const ClientsetPtr& client, Duration default_resync);
// Informers of one namespace ("" for all), their lists and watches edited by `tweak` when given.
SharedInformerFactoryPtr NewFilteredSharedInformerFactory(const ClientsetPtr& client, Duration default_resync,
                                                          std::string ns,
                                                          std::function<void(kube::ListOptions&)> tweak = {});

}  // namespace quarvel::generated
