// Test doubles the router's tests share: function caches held in a map, and records built in a line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/apis/core/v1/types.h"
#include "pkg/router/function_reference_resolver.h"

namespace quarvel::router::testing {

inline FunctionPtr MakeFunction(std::string ns, std::string name, std::string rv = "1",
                                std::string executor_type = v1::ExecutorTypeNewdeploy, int64_t timeout = 0) {
  auto fn = std::make_shared<v1::Function>();
  fn->metadata.namespace_ = std::move(ns);
  fn->metadata.name = std::move(name);
  fn->metadata.resource_version = std::move(rv);
  fn->metadata.uid = "uid-" + fn->metadata.name;
  fn->spec.invoke_strategy.execution_strategy.executor_type = std::move(executor_type);
  fn->spec.function_timeout = timeout;
  return fn;
}

inline v1::HTTPTrigger NameTrigger(std::string ns, std::string name, std::string fn, std::string rv = "1") {
  v1::HTTPTrigger t;
  t.metadata.namespace_ = std::move(ns);
  t.metadata.name = std::move(name);
  t.metadata.resource_version = std::move(rv);
  t.spec.function_reference.type = v1::FunctionReferenceTypeFunctionName;
  t.spec.function_reference.name = std::move(fn);
  return t;
}

class MapFunctionCaches final : public FunctionCaches {
 public:
  void AddNamespace(const std::string& ns) {
    std::lock_guard lock(mu_);
    functions_[ns];
  }
  void Put(FunctionPtr fn) {
    std::lock_guard lock(mu_);
    functions_[fn->metadata.namespace_][fn->metadata.name] = std::move(fn);
  }
  void Remove(const std::string& ns, const std::string& name) {
    std::lock_guard lock(mu_);
    functions_[ns].erase(name);
  }
  bool HasNamespace(const std::string& ns) const override {
    std::lock_guard lock(mu_);
    return functions_.contains(ns);
  }
  Result<FunctionPtr> Get(const std::string& ns, const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto n = functions_.find(ns);
    if (n == functions_.end()) return FunctionPtr();
    auto f = n->second.find(name);
    return f == n->second.end() ? FunctionPtr() : f->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, FunctionPtr>> functions_;
};

}  // namespace quarvel::router::testing
