/*
 * Answers reads of an informer's cache from a shared indexer, without a call to the API server.
 * The cluster-wide lister passes its indexer and resource on to the namespace listers it makes, so
 * both read the same live store. A list goes from the indexer through the label selector, while a
 * lookup by name turns a missing key into the 404 error built here.
 */
#include "lib/kube/informer/lister.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/kube/rest/errors.h"

namespace quarvel::kube {

Error NewNotFound(const Resource& resource, std::string_view name) {
  // Group "apps" and resource "deployments" give "deployments.apps".
  std::string group_resource =
      resource.group.empty() ? resource.resource : resource.resource + "." + resource.group;
  nlohmann::json details = {{"name", name}, {"kind", resource.resource}};
  if (!resource.group.empty()) details["group"] = resource.group;
  return Error(std::make_shared<StatusError>(
      404, "NotFound", fmt::format("{} \"{}\" not found", group_resource, name), details.dump()));
}

// Missing or malformed metadata gives an empty set, not an error, and a label whose value is not a
// string is left out.
labels::Set ObjectLabels(const nlohmann::json& obj) {
  labels::Set out;
  if (!obj.is_object()) return out;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return out;
  auto lbls = meta->find("labels");
  if (lbls == meta->end() || !lbls->is_object()) return out;
  for (auto it = lbls->begin(); it != lbls->end(); ++it) {
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

namespace {

void AppendMatching(const std::vector<ObjectPtr>& objs, const labels::Selector& selector,
                    std::vector<ObjectPtr>& out) {
  // An empty selector takes everything, so no label sets need to be built.
  if (selector.Empty()) {
    out.insert(out.end(), objs.begin(), objs.end());
    return;
  }
  for (const auto& obj : objs) {
    if (selector.Matches(ObjectLabels(obj->raw))) out.push_back(obj);
  }
}

}  // namespace

GenericNamespaceLister::GenericNamespaceLister(IndexerPtr indexer, Resource resource, std::string ns)
    : indexer_(std::move(indexer)), resource_(std::move(resource)), ns_(std::move(ns)) {}

std::vector<ObjectPtr> GenericNamespaceLister::List(const labels::Selector& selector) const {
  std::vector<ObjectPtr> out;
  // Fails when the index does not exist; a namespace without objects gives an empty result and
  // does not start the scan below.
  auto in_ns = indexer_->ByIndex(kNamespaceIndex, ns_);
  if (in_ns.ok()) {
    AppendMatching(*in_ns, selector, out);
    return out;
  }
  // A store without the namespace index: look at every object.
  for (const auto& obj : indexer_->List()) {
    auto key = MetaNamespaceKeyFunc(obj->raw);
    if (!key.ok() || SplitMetaNamespaceKey(*key).first != ns_) continue;
    if (selector.Empty() || selector.Matches(ObjectLabels(obj->raw))) out.push_back(obj);
  }
  return out;
}

Result<ObjectPtr> GenericNamespaceLister::Get(std::string_view name) const {
  // Must match the keys of MetaNamespaceKeyFunc: "default" and "web-1" give "default/web-1", an
  // empty namespace the bare name.
  std::string key = ns_.empty() ? std::string(name) : ns_ + "/" + std::string(name);
  ObjectPtr obj = indexer_->GetByKey(key);
  if (!obj) return NewNotFound(resource_, name);
  return obj;
}

GenericLister::GenericLister(IndexerPtr indexer, Resource resource)
    : indexer_(std::move(indexer)), resource_(std::move(resource)) {}

std::vector<ObjectPtr> GenericLister::List(const labels::Selector& selector) const {
  std::vector<ObjectPtr> out;
  AppendMatching(indexer_->List(), selector, out);
  return out;
}

GenericNamespaceLister GenericLister::ByNamespace(std::string ns) const {
  return GenericNamespaceLister(indexer_, resource_, std::move(ns));
}

Result<ObjectPtr> GenericLister::Get(std::string_view name) const {
  // The name serves as the whole key, so an object stored under "default/web-1" is not found by
  // "web-1".
  ObjectPtr obj = indexer_->GetByKey(name);
  if (!obj) return NewNotFound(resource_, name);
  return obj;
}

}  // namespace quarvel::kube
