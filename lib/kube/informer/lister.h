// Read access to an informer's cache the way controllers ask: by namespace, by name, by label selector.
// A miss is the API server's own NotFound (a StatusError), so code that falls back from cache to server
// handles both alike.
//
//   auto pod = informer->Lister().ByNamespace("default").Get("web-1");
//   if (kube::IsNotFound(pod.error())) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/kube/informer/store.h"
#include "lib/kube/labels/selector.h"
#include "lib/kube/rest/resource.h"

namespace quarvel::kube {

// The NotFound error of the API server for `resource` and `name`: code 404, reason "NotFound", message
// `pods "web" not found` (the plural followed by ".group" outside the core group).
Error NewNotFound(const Resource& resource, std::string_view name);

// The labels of an object (metadata.labels).
labels::Set ObjectLabels(const nlohmann::json& obj);

class GenericNamespaceLister {
 public:
  GenericNamespaceLister(IndexerPtr indexer, Resource resource, std::string ns);

  // The objects of the namespace whose labels the selector matches.
  std::vector<ObjectPtr> List(const labels::Selector& selector) const;
  // The object of that name in the namespace, or NotFound.
  Result<ObjectPtr> Get(std::string_view name) const;

 private:
  IndexerPtr indexer_;
  Resource resource_;
  std::string ns_;
};

class GenericLister {
 public:
  GenericLister(IndexerPtr indexer, Resource resource);

  // Every object in the cache whose labels the selector matches.
  std::vector<ObjectPtr> List(const labels::Selector& selector) const;
  GenericNamespaceLister ByNamespace(std::string ns) const;
  // A cluster-scoped object by name, or NotFound.
  Result<ObjectPtr> Get(std::string_view name) const;

 private:
  IndexerPtr indexer_;
  Resource resource_;
};

}  // namespace quarvel::kube
