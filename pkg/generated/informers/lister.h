// Typed listers of the system's kinds: the cache of an informer made by this package's factory, read as
// records. A miss is the API server's own NotFound, so code that falls back from cache to server handles
// both alike.
//
//   Result<std::shared_ptr<const v1::Function>> fn = functions.Lister().ByNamespace("default").Get("hello");
//   if (kube::IsNotFound(fn.error())) ...
//
// The records are the cache's own (decoded once per event), immutable and shared: keep them as long as you
// like, copy one before changing it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/kube/informer/lister.h"
#include "lib/kube/informer/store.h"
#include "lib/kube/labels/selector.h"

namespace quarvel::generated {

// The record of an object of such an informer (handlers get ObjectPtrs: `Typed<v1::Function>(obj)`); null
// for an object without one.
template <typename T>
std::shared_ptr<const T> Typed(const kube::ObjectPtr& obj) {
  if (!obj || !obj->typed) return nullptr;
  return std::shared_ptr<const T>(obj, obj->As<T>());
}

namespace internal {
template <typename T>
std::vector<std::shared_ptr<const T>> TypedAll(const std::vector<kube::ObjectPtr>& objs) {
  std::vector<std::shared_ptr<const T>> out;
  out.reserve(objs.size());
  for (const kube::ObjectPtr& obj : objs) {
    if (auto typed = Typed<T>(obj)) out.push_back(std::move(typed));
  }
  return out;
}
}  // namespace internal

template <typename T>
class KindNamespaceLister {
 public:
  explicit KindNamespaceLister(kube::GenericNamespaceLister lister) : lister_(std::move(lister)) {}

  // The objects of the namespace whose labels the selector matches.
  std::vector<std::shared_ptr<const T>> List(const kube::labels::Selector& selector) const {
    return internal::TypedAll<T>(lister_.List(selector));
  }
  // The object of that name in the namespace, or NotFound.
  Result<std::shared_ptr<const T>> Get(std::string_view name) const {
    Result<kube::ObjectPtr> obj = lister_.Get(name);
    if (!obj.ok()) return obj.error();
    return Typed<T>(*obj);
  }

 private:
  kube::GenericNamespaceLister lister_;
};

template <typename T>
class KindLister {
 public:
  explicit KindLister(kube::GenericLister lister) : lister_(std::move(lister)) {}

  // Every object in the cache whose labels the selector matches.
  std::vector<std::shared_ptr<const T>> List(const kube::labels::Selector& selector) const {
    return internal::TypedAll<T>(lister_.List(selector));
  }
  KindNamespaceLister<T> ByNamespace(std::string ns) const {
    return KindNamespaceLister<T>(lister_.ByNamespace(std::move(ns)));
  }

 private:
  kube::GenericLister lister_;
};

}  // namespace quarvel::generated
