/*
 * Turns a kind name, an event reason or a label selector into informers or informer factories
 * bound to single namespaces. The kind-based builders first resolve the name to a resource and end
 * the process if that fails, then loop over the resolver's namespaces and store one result under
 * each namespace name. Selectors travel as small functions that fill in the list options, so the
 * filtering is asked of the API server. No state is shared between calls except the constant table
 * of Kubernetes kinds.
 */
#include "pkg/utils/informers/informers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/apis/core/v1/register.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/utils/loggerfactory/loggerfactory.h"

namespace quarvel::utils {

namespace {

namespace v1 = apis::core::v1;
using nsresolver::NamespaceResolver;

// Being noreturn, it lets callers dereference a looked-up pointer right after their null check,
// without an else branch.
[[noreturn]] void UnknownKind(std::string_view kind) {
  loggerfactory::GetLogger().Fatal(fmt::format("Unknown kind: {}", kind));
}

// Informers built here run wherever the caller runs them, so their I/O goes to the client's executor rather
// than to a thread of a factory that may be gone by then.
kube::FactoryOptions NamespaceFactoryOptions(const kube::RestClientPtr& client, std::string ns) {
  kube::FactoryOptions opts;
  opts.ns = std::move(ns);
  opts.executor = client->executor();
  return opts;
}

// The factory is a local that dies on return. The informer survives through the returned shared
// pointer and does its I/O on the client's executor, so it needs nothing from the factory's
// lifetime.
kube::SharedIndexInformerPtr InformerIn(const kube::RestClientPtr& client, const std::string& ns,
                                        Duration resync_period, const kube::Resource& resource,
                                        kube::InformerOptions opts = {}) {
  kube::SharedInformerFactory factory(client, resync_period, NamespaceFactoryOptions(client, ns));
  return factory.InformerFor(resource, std::move(opts));
}

// The decoding of the kind named `kind_name`; the kind must exist.
kube::DecodeFunc DecoderFor(std::string_view kind_name) {
  // Assigned only inside the visitor, which is instantiated with the C++ type of the kind. If the
  // visitor were not called, the result would be an empty function, hence the precondition on the
  // name.
  kube::DecodeFunc decode;
  v1::VisitKind(kind_name, [&]<typename T>() { decode = generated::DecodeAs<T>(); });
  return decode;
}

// Matches the exact lower-case plural, so "pods" is found while "pod" and "Pods" give null;
// callers must check for null before dereferencing. The table is built once, on first use, and its
// keys view string literals, which live as long as the process.
const kube::Resource* K8sResource(std::string_view kind) {
  static const std::map<std::string_view, const kube::Resource*> kinds = {
      {"pods", &kube::resources::kPods},
      {"secrets", &kube::resources::kSecrets},
      {"services", &kube::resources::kServices},
      {"configmaps", &kube::resources::kConfigMaps},
      {"deployments", &kube::resources::kDeployments},
      {"replicasets", &kube::resources::kReplicaSets},
  };
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : it->second;
}

nsresolver::Namespaces AllNamespaces(const NamespaceResolver& resolver) {
  return resolver.QuarvelNSWithOptions(
      {nsresolver::WithFunctionNs(), nsresolver::WithBuilderNs(), nsresolver::WithDefaultNs()});
}

// Lists and watches through `inner`, but fails once `ctx` has ended: the event checker belongs to the
// context it was built with, not only to the one it is run under.
class ContextBoundListerWatcher final : public kube::ListerWatcher {
 public:
  ContextBoundListerWatcher(Context ctx, kube::ListerWatcherPtr inner)
      : ctx_(std::move(ctx)), inner_(std::move(inner)) {}

  // Two contexts apply: `ctx_` is tested once, when the coroutine starts running, while the `ctx`
  // argument governs the request itself. If `ctx_` ends later, a call already in progress is not
  // cut short by this check; the next one fails.
  boost::asio::awaitable<Result<nlohmann::json>> List(Context ctx, kube::ListOptions opts) override {
    if (Error e = ctx_.Err()) co_return e;
    co_return co_await inner_->List(std::move(ctx), std::move(opts));
  }
  boost::asio::awaitable<Result<std::unique_ptr<kube::WatchStream>>> Watch(Context ctx,
                                                                           kube::ListOptions opts) override {
    // The same entry check as in `List`: it refuses to open a new watch, but does not close a
    // stream handed out earlier.
    if (Error e = ctx_.Err()) co_return e;
    co_return co_await inner_->Watch(std::move(ctx), std::move(opts));
  }

 private:
  Context ctx_;
  kube::ListerWatcherPtr inner_;
};

}  // namespace

InformerMap GetInformersForNamespaces(const generated::ClientsetPtr& client, Duration resync_period,
                                      std::string_view kind, const NamespaceResolver& resolver) {
  const v1::KindInfo* info = v1::FindKindByResource(kind);
  if (info == nullptr) UnknownKind(kind);
  // The second lookup uses the plural from the kind's own record, so a kind must be known both
  // there and in the resource table to get past this point.
  const kube::Resource* resource = kube::FindResource(kube::kQuarvelGroup, info->plural);
  if (resource == nullptr) UnknownKind(kind);
  InformerMap informers;
  for (const auto& [ns, unused] : resolver.QuarvelResourceNS()) {
    // Made anew on each pass because the options are moved into the informer at the end of it.
    kube::InformerOptions opts;
    opts.decode = DecoderFor(info->kind);
    informers[ns] = InformerIn(client->rest(), ns, resync_period, *resource, std::move(opts));
  }
  return informers;
}

InformerMap GetK8sInformersForNamespaces(const kube::RestClientPtr& client, Duration resync_period,
                                         std::string_view kind, const NamespaceResolver& resolver) {
  const kube::Resource* resource = K8sResource(kind);
  if (resource == nullptr) UnknownKind(kind);
  InformerMap informers;
  for (const auto& [ns, unused] : AllNamespaces(resolver)) {
    // No options are passed, so unlike the system's own kinds these informers get no typed decoder
    // from here.
    informers[ns] = InformerIn(client, ns, resync_period, *resource);
  }
  return informers;
}

InformerMap GetInformerEventChecker(const Context& ctx, const kube::RestClientPtr& client, std::string_view reason,
                                    const NamespaceResolver& resolver) {
  const std::string selector = fmt::format("involvedObject.kind=Pod,type=Normal,reason={}", reason);
  InformerMap informers;
  for (const auto& [ns, unused] : AllNamespaces(resolver)) {
    // The selector is captured by value, since the informer can list and watch again long after
    // this function has returned.
    auto lw = kube::NewListWatchFromClient(client, kube::resources::kEvents, ns,
                                           [selector](kube::ListOptions& o) { o.field_selector = selector; });
    // Built directly instead of through a factory, because the lister-watcher has to be wrapped to
    // tie it to `ctx`.
    informers[ns] = std::make_shared<kube::SharedIndexInformer>(
        client->executor(), std::make_shared<ContextBoundListerWatcher>(ctx, std::move(lw)),
        kube::resources::kEvents, kube::InformerOptions{});
  }
  return informers;
}

InformerFactoryMap GetInformerFactoryByExecutor(const kube::RestClientPtr& client,
                                                const kube::labels::Selector& selector, Duration resync_period,
                                                const NamespaceResolver& resolver) {
  InformerFactoryMap factories;
  for (const auto& [ns, unused] : AllNamespaces(resolver)) {
    kube::FactoryOptions opts = NamespaceFactoryOptions(client, ns);
    // The selector is rendered to text here and the text is stored in the function, so the
    // caller's `selector` need not outlive this call.
    opts.tweak_list_options = [text = selector.String()](kube::ListOptions& o) { o.label_selector = text; };
    factories[ns] = std::make_shared<kube::SharedInformerFactory>(client, resync_period, std::move(opts));
  }
  return factories;
}

Result<kube::SharedInformerFactoryPtr> GetInformerFactoryByReadyPod(const kube::RestClientPtr& client,
                                                                     const std::string& ns,
                                                                     const nlohmann::json& label_selector) {
  // The match labels become "k=v,..." as they stand; the API server judges them, as it would any selector.
  std::string labels;
  // When matchLabels is absent or not an object, `labels` stays empty and only the phase filter
  // below narrows the pods.
  if (auto it = label_selector.find("matchLabels"); it != label_selector.end() && it->is_object()) {
    std::map<std::string, std::string> sorted;
    // String values are taken raw, because dump() would put quotes around them; other values use
    // their JSON text. For example {"b": 1, "a": "x"} becomes "a=x,b=1", with the keys in sorted
    // order.
    for (const auto& [k, v] : it->items()) sorted[k] = v.is_string() ? v.get<std::string>() : v.dump();
    for (const auto& [k, v] : sorted) {
      if (!labels.empty()) labels += ',';
      labels += k + "=" + v;
    }
  }
  kube::FactoryOptions opts = NamespaceFactoryOptions(client, ns);
  opts.tweak_list_options = [labels](kube::ListOptions& o) {
    o.label_selector = labels;
    o.field_selector = "status.phase=Running";
  };
  return std::make_shared<kube::SharedInformerFactory>(client, Duration::zero(), std::move(opts));
}

Result<kube::labels::Selector> GetInformerLabelByExecutor(std::string_view executor_type) {
  auto req = kube::labels::Requirement::Make("executorType", kube::labels::Operator::kEquals,
                                             {std::string(executor_type)});
  // This check must precede the dereference below, as `req` holds a requirement only on success.
  if (!req.ok()) return req.error();
  return kube::labels::Selector().Add(std::move(*req));
}

}  // namespace quarvel::utils
