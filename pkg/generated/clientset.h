// The typed clientset of the system's kinds (quarvel.io/v1), over lib/kube/typed.
//
//   generated::ClientsetPtr clients = ...;  // from the cluster client factory (pkg/crd)
//   Result<v1::Function> fn = co_await clients->CoreV1().Functions("default").Get(ctx, "hello");
//   Result<v1::PackageList> pkgs = co_await clients->CoreV1().Packages(ns).List(ctx, {.label_selector =
//   "a=b"});
//
// Every accessor is cheap (a shared REST client and a namespace); the clients it returns can be kept or made
// anew per call. Kubernetes' built-in kinds are served by the JSON API of the same REST client (`rest()`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "lib/core/result.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/typed/client.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/apis/core/v1/register.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::generated {

// Where a kind of quarvel.io/v1 is served and its codec: the traits of lib/kube/typed.
template <typename T>
struct V1Traits {
  using List = typename v1::KindTraits<T>::List;
  static const kube::Resource& resource() {
    // The descriptor lib/kube keeps for the kind; every kind of KindTypes has one.
    static const kube::Resource& r = *kube::FindResource(v1::GroupName, v1::KindTraits<T>::kKind);
    return r;
  }
  static nlohmann::json Encode(const T& object) { return v1::ToJson(object); }
  static Result<T> Decode(const nlohmann::json& j) { return v1::FromJson<T>(j); }
  static Result<List> DecodeList(const nlohmann::json& j) { return v1::FromJson<List>(j); }
};

// The client of kind T in one namespace.
template <typename T>
using Client = kube::typed::TypedClient<T, V1Traits<T>>;
template <typename T>
using WatchStream = kube::typed::WatchStream<T, V1Traits<T>>;
using kube::typed::WatchEvent;

using FunctionClient = Client<v1::Function>;
using EnvironmentClient = Client<v1::Environment>;
using PackageClient = Client<v1::Package>;
using HTTPTriggerClient = Client<v1::HTTPTrigger>;
using KubernetesWatchTriggerClient = Client<v1::KubernetesWatchTrigger>;
using TimeTriggerClient = Client<v1::TimeTrigger>;
using MessageQueueTriggerClient = Client<v1::MessageQueueTrigger>;
using CanaryConfigClient = Client<v1::CanaryConfig>;

// The kinds of quarvel.io/v1, one accessor per kind; an empty namespace lists and watches all of them.
class CoreV1Client {
 public:
  explicit CoreV1Client(kube::RestClientPtr rest) : rest_(std::move(rest)) {}

  FunctionClient Functions(std::string ns) const { return For<v1::Function>(std::move(ns)); }
  EnvironmentClient Environments(std::string ns) const { return For<v1::Environment>(std::move(ns)); }
  PackageClient Packages(std::string ns) const { return For<v1::Package>(std::move(ns)); }
  HTTPTriggerClient HTTPTriggers(std::string ns) const { return For<v1::HTTPTrigger>(std::move(ns)); }
  KubernetesWatchTriggerClient KubernetesWatchTriggers(std::string ns) const {
    return For<v1::KubernetesWatchTrigger>(std::move(ns));
  }
  TimeTriggerClient TimeTriggers(std::string ns) const { return For<v1::TimeTrigger>(std::move(ns)); }
  MessageQueueTriggerClient MessageQueueTriggers(std::string ns) const {
    return For<v1::MessageQueueTrigger>(std::move(ns));
  }
  CanaryConfigClient CanaryConfigs(std::string ns) const { return For<v1::CanaryConfig>(std::move(ns)); }

  // The same for code written over any of the kinds.
  template <typename T>
  Client<T> For(std::string ns) const {
    return Client<T>(rest_, std::move(ns));
  }

 private:
  kube::RestClientPtr rest_;
};

class Clientset final {
 public:
  // Fails as the REST client's constructor does (unreadable TLS material, a burst below 1 with a QPS limit).
  static Result<std::shared_ptr<Clientset>> Make(boost::asio::any_io_executor executor,
                                                 kube::RestConfig config,
                                                 kube::RestClientOptions options = {});
  explicit Clientset(kube::RestClientPtr rest) : rest_(std::move(rest)) {}

  CoreV1Client CoreV1() const { return CoreV1Client(rest_); }
  // The REST client underneath (its configuration, and the JSON API for anything else).
  const kube::RestClientPtr& rest() const { return rest_; }

 private:
  kube::RestClientPtr rest_;
};
using ClientsetPtr = std::shared_ptr<Clientset>;

}  // namespace quarvel::generated
