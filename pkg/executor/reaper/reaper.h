// The orphan reaper: deletes the Kubernetes objects the executor types made, one named object at a time
// (when a function service is released) or, in bulk at start-up, every object of one kind that belongs to
// another executor instance. An object's owner is the annotation executorInstanceId, or, only when the
// object has no such annotation, the label of that name; an object with neither is never touched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/fscache/func_svc.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::executor::reaper {

// The watched namespaces plus the configured function, builder and default namespaces (each when set).
utils::nsresolver::Namespaces GetReaperNamespace(
    const utils::nsresolver::NamespaceResolver& resolver = utils::nsresolver::DefaultNSResolver());

// Deletes the object the reference names; the kind is matched without regard to case ("pod", "service",
// "deployment" with background propagation, "horizontalpodautoscaler"). Not found counts as success; other
// failures and unknown kinds are logged, never returned.
boost::asio::awaitable<void> CleanupKubeObject(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                               fscache::ObjectReference ref);

// In every reaper namespace, deletes the objects `opts` selects whose owner is not `instance_id`. The first
// list error is returned at once (what was deleted before stays deleted); deletion errors are logged.
boost::asio::awaitable<Error> CleanupDeployments(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                                 std::string instance_id, kube::ListOptions opts);
boost::asio::awaitable<Error> CleanupPods(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                          std::string instance_id, kube::ListOptions opts);
boost::asio::awaitable<Error> CleanupServices(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                              std::string instance_id, kube::ListOptions opts);
boost::asio::awaitable<Error> CleanupHpa(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                         std::string instance_id, kube::ListOptions opts);

}  // namespace quarvel::executor::reaper
