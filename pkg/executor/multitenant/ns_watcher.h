// The managed-namespace watcher: a namespace labelled "<api group>/managed" = "true" (exactly) becomes one
// the executor serves. On its first sight and at every resynchronisation the namespace is added to the
// resolver, the fetcher service account is made sure of there, and every executor type (and the ConfigMap
// and Secret watcher) starts watching it. A namespace that loses the label is never unregistered.
#pragma once

#include <functional>
#include <string>

#include "lib/core/context.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/utils/manager/manager.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::executor::multitenant {

// "quarvel.io/managed".
std::string ManagedLabel();

struct NSWatcherOptions {
  // Null: DefaultNSResolver().
  utils::nsresolver::NamespaceResolver* resolver = nullptr;
  // Also told of each registered namespace (the ConfigMap and Secret watcher).
  std::function<void(const std::string& ns)> on_namespace;
};

// Sets the watch up and registers one group task that runs it until `ctx` ends.
void StartNSWatcher(const Context& ctx, const log::Logger& logger, kube::RestClientPtr client,
                    const executortype::ExecutorTypes& types, utils::manager::Interface& group,
                    NSWatcherOptions options = NSWatcherOptions());

}  // namespace quarvel::executor::multitenant
