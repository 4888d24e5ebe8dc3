// Informers per watched namespace.
//
// Services watch the system's resources and their Kubernetes objects namespace by namespace, in the
// namespaces the resolver names, rather than cluster-wide. These builders make one informer (or one informer
// factory) per namespace; none of them starts anything: the caller runs the informers, usually with the
// group manager's AddInformers, and starts the factories itself. Their I/O runs on the client's executor.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "lib/core/context.h"
#include "lib/core/duration.h"
#include "lib/core/result.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/labels/selector.h"
#include "lib/kube/rest/client.h"
#include "pkg/generated/clientset.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::utils {

// Namespace -> informer, and namespace -> factory. New maps that belong to the caller.
using InformerMap = std::map<std::string, kube::SharedIndexInformerPtr>;
using InformerFactoryMap = std::map<std::string, kube::SharedInformerFactoryPtr>;

// For every watched namespace (the resolver's watched set only), the informer of one of the system's kinds:
// "packages", "functions", "environments", "httptriggers", "timetriggers", "canaryconfigs",
// "messagequeuetriggers" or "kuberneteswatchtriggers". Objects are decoded once per event; the typed object
// is in Object::typed. Any other kind is a programming error that ends the process ("Unknown kind: ...").
InformerMap GetInformersForNamespaces(const generated::ClientsetPtr& client, Duration resync_period,
                                      std::string_view kind,
                                      const nsresolver::NamespaceResolver& resolver = nsresolver::DefaultNSResolver());

// For every watched namespace plus the configured function, builder and default namespaces, the informer of
// one Kubernetes kind: "pods", "secrets", "services", "configmaps", "deployments" or "replicasets". Any other
// kind ends the process like above.
InformerMap GetK8sInformersForNamespaces(const kube::RestClientPtr& client, Duration resync_period,
                                         std::string_view kind,
                                         const nsresolver::NamespaceResolver& resolver = nsresolver::DefaultNSResolver());

// For the same namespaces, an informer of Pod events with the given reason ("involvedObject.kind=Pod,
// type=Normal,reason=<reason>" replaces any field selector), without resync. Its lists and watches fail
// once `ctx` has ended.
InformerMap GetInformerEventChecker(const Context& ctx, const kube::RestClientPtr& client, std::string_view reason,
                                    const nsresolver::NamespaceResolver& resolver = nsresolver::DefaultNSResolver());

// For the same namespaces, a factory whose every list and watch carries `selector`.
InformerFactoryMap GetInformerFactoryByExecutor(
    const kube::RestClientPtr& client, const kube::labels::Selector& selector, Duration resync_period,
    const nsresolver::NamespaceResolver& resolver = nsresolver::DefaultNSResolver());

// One factory for `ns`, without resync, whose lists and watches carry the selector of the label selector
// record's matchLabels (its matchExpressions play no part) and the field selector "status.phase=Running".
// Never fails today; the result type leaves room for it.
Result<kube::SharedInformerFactoryPtr> GetInformerFactoryByReadyPod(const kube::RestClientPtr& client,
                                                                     const std::string& ns,
                                                                     const nlohmann::json& label_selector);

// The selector "executorType=<name>"; the error of a name that is no valid label value.
Result<kube::labels::Selector> GetInformerLabelByExecutor(std::string_view executor_type);

}  // namespace quarvel::utils
