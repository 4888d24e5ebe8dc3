// StartExecutor: the executor service's entry. Builds the clients, the executor types and what they watch,
// adopts and cleans up what earlier executors left (at most 30 s), then serves the API and the metrics.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/generated/clientset.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/utils/informers/informers.h"
#include "pkg/utils/manager/manager.h"

namespace boost::asio {
class io_context;
}
namespace quarvel::crd {
class ClientGeneratorInterface;
}

namespace quarvel::executor {

// What an executor type is built from.
struct TypeDeps {
  Context ctx;
  log::Logger logger;
  generated::ClientsetPtr quarvel_client;
  kube::RestClientPtr kube_client;
  kube::RestClientPtr metrics_client;  // may be null
  std::string instance_id;
  // Namespace -> informer factory of the system's kinds, shared by the types (started by the executor).
  std::map<std::string, generated::SharedInformerFactoryPtr> shared_factories;
  // Namespace -> informer factory of Kubernetes objects labelled executorType=<this type> (started by the
  // executor).
  utils::InformerFactoryMap own_factories;
  // The runtime pod-spec patch, when the file had one.
  std::optional<nlohmann::json> runtime_patch;
};

using TypeConstructor = std::function<Result<executortype::ExecutorTypePtr>(const TypeDeps&)>;

// The executor types' constructors, by type name, in the order they are made: "poolmgr", "newdeploy",
// "container". A type without a constructor is not built into this executable yet: the executor says so
// at start and serves the others (requests for it are answered "unknown executor type").
struct TypeConstructors {
  TypeConstructor poolmgr;
  TypeConstructor newdeploy;
  TypeConstructor container;
};

// The constructors of the types this build has.
TypeConstructors DefaultTypeConstructors();

struct StartOptions {
  int port = 0;
  TypeConstructors constructors = DefaultTypeConstructors();
  std::string runtime_patch_path = "/etc/quarvel/runtime-podspec-patch.yaml";
  // Times the bounded wait for adoption and clean-up.
  ClockPtr clock;
  Duration startup_cleanup_timeout = std::chrono::seconds(30);
  // Serve the metrics endpoint (tests of several executors in one process turn it off).
  bool serve_metrics = true;
};

// Returns once everything is started; the work goes on in `group`'s tasks until `ctx` ends. Errors:
// "error making the quarvel client: %w", "error making the kube client: %w", "error waiting for CRDs: %w",
// the label selector's error, "pool manager creation failed: %w", "new deploy manager creation failed: %w",
// "container manager creation failed: %w", "error creating configmap and secret controller: %w".
Error StartExecutor(const Context& ctx, crd::ClientGeneratorInterface& clients, const log::Logger& logger,
                    utils::manager::Interface& group, boost::asio::io_context& io, StartOptions options);

}  // namespace quarvel::executor
