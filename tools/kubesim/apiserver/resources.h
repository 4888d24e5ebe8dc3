// The kinds kubesim serves: the built-in ones the system uses and those CustomResourceDefinitions add.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

// How a kind's object names are checked on create.
enum class NameRule {
  kSubdomain,    // DNS-1123 subdomain: most kinds
  kLabel,        // DNS-1123 label: namespaces
  kLabel1035,    // DNS-1035 label: services
  kPathSegment,  // anything usable in a path: RBAC kinds, reviews
};

struct ResourceInfo {
  std::string group;
  // Served versions, the preferred (and storage) one first. Objects are stored once and shown in the
  // version a request names.
  std::vector<std::string> versions;
  std::string resource;  // plural
  std::string singular;
  std::string kind;
  std::string list_kind;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool status_subresource = false;
  bool scale_subresource = false;
  // Dotted paths (without the leading '.') of the scale subresource's fields.
  std::string spec_replicas_path = "spec.replicas";
  std::string status_replicas_path = "status.replicas";
  std::string label_selector_path;  // empty: derived from spec.selector (built-ins) or none
  // Field selectors accepted besides metadata.name and metadata.namespace.
  std::vector<std::string> field_labels;
  bool sets_generation = true;
  bool strategic_merge = true;  // false for custom resources (merge and JSON patch only)
  NameRule name_rule = NameRule::kSubdomain;
  // Set for kinds a CustomResourceDefinition registered: that definition's name.
  std::string crd_name;

  std::string Key() const { return QualifiedResource(group, resource); }
  std::string ApiVersion(const std::string& version) const {
    return group.empty() ? version : group + "/" + version;
  }
  bool HasVerb(std::string_view verb) const;
  bool Serves(std::string_view version) const;
};
using ResourcePtr = std::shared_ptr<const ResourceInfo>;

// The kinds being served; not thread-safe (the store guards it).
class Registry {
 public:
  // The built-in kinds.
  Registry();

  ResourcePtr Find(std::string_view group, std::string_view version, std::string_view resource) const;
  // By group/resource key ("deployments.apps", "pods").
  ResourcePtr FindKey(std::string_view key) const;
  ResourcePtr FindKind(std::string_view group, std::string_view version, std::string_view kind) const;
  std::vector<ResourcePtr> All() const;
  // Groups in discovery order (built-ins first, then added groups by name), with their versions.
  std::vector<std::pair<std::string, std::vector<std::string>>> Groups() const;

  // Adds or replaces the kind a definition declares; its validation problems otherwise.
  Result<ResourcePtr> Register(const json& crd);
  void Unregister(const std::string& key);

 private:
  ResourcePtr Add(ResourceInfo info);
  std::map<std::string, ResourcePtr, std::less<>> by_key_;
  std::vector<std::string> group_order_;
};

// What a definition declares, checked as the API server checks it; a 422 Invalid when it is wrong.
Result<ResourceInfo> ResourceFromCrd(const json& crd);

// The Scale subresource's label selector text of a LabelSelector object ({matchLabels, matchExpressions}).
std::string SelectorText(const json& label_selector);

}  // namespace quarvel::tools::kubesim
