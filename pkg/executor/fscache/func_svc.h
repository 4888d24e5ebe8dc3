// FuncSvc: one running function service, the network address that serves one version of one function (a
// specialised pool pod, or the Service in front of a function's own Deployment).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/kube/quantity/quantity.h"
#include "pkg/apis/core/v1/meta.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor::fscache {

// A reference to one Kubernetes object that makes up a function service.
struct ObjectReference {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
  std::string field_path;

  bool operator==(const ObjectReference&) const = default;
};
// The Kubernetes JSON form ("kind", "namespace", "name", "uid", "apiVersion", "resourceVersion",
// "fieldPath"; empty fields left out).
nlohmann::json ToJson(const ObjectReference& ref);

// A time that the request path stamps while reapers read it: copied by value, read and written atomically.
class AtomicTime {
 public:
  AtomicTime() = default;
  explicit AtomicTime(WallTime t) : nanos_(t.time_since_epoch().count()) {}
  AtomicTime(const AtomicTime& o) : nanos_(o.nanos_.load(std::memory_order_relaxed)) {}
  AtomicTime& operator=(const AtomicTime& o) {
    nanos_.store(o.nanos_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  WallTime Load() const { return WallTime(Duration(nanos_.load(std::memory_order_relaxed))); }
  void Store(WallTime t) { nanos_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> nanos_{0};
};

struct FuncSvc {
  // The object that serves the function: the pod's name, or the name of the Deployment, Service and
  // autoscaler of a deployment-type function.
  std::string name;
  // The metadata of the function version served (name, namespace, UID, resource version, generation).
  std::shared_ptr<const v1::ObjectMeta> function;
  // The environment the service runs, when there is one.
  std::shared_ptr<const v1::Environment> environment;
  // Where the router sends requests: host and port, or a host name; no scheme.
  std::string address;
  // The objects that make up the service (one pod, or a Deployment, Service and autoscaler).
  std::shared_ptr<const std::vector<ObjectReference>> kubernetes_objects;
  // "poolmgr", "newdeploy" or "container".
  std::string executor;
  // The CPU limit the pod accounting measures the pod's usage against.
  kube::Quantity cpu_limit;
  // When the service was recorded and last used.
  AtomicTime ctime;
  AtomicTime atime;
};
using FuncSvcPtr = std::shared_ptr<FuncSvc>;

}  // namespace quarvel::executor::fscache
