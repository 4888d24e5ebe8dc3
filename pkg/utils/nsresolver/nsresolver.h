// Which namespaces this process watches.
//
// Services list and watch the system's resources and their Kubernetes objects per namespace rather than
// cluster-wide. The resolver is the process-wide record of those namespaces: built once from the
// environment, and grown at run time when the managed-namespace watchers see a namespace gain the managed
// label. It also maps "default" to the configured function or builder namespace for installations that keep
// function pods and builders in namespaces of their own.
#pragma once

#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/core/thread_annotations.h"
#include "lib/log/logger.h"

namespace quarvel::utils::nsresolver {

// A set of namespaces, each mapped to itself. Returned sets are new and belong to the caller.
using Namespaces = std::map<std::string, std::string>;

// What QuarvelNSWithOptions adds to the watched set besides the namespaces watched already.
struct Options {
  bool function_ns = false;
  bool builder_ns = false;
  bool default_ns = false;
};
using Option = Options (*)(Options);

// Adds the configured function namespace.
Option WithFunctionNs();
// Adds the configured builder namespace.
Option WithBuilderNs();
// Adds the configured default namespace.
Option WithDefaultNs();

// The environment the resolver is built from; unset variables read as empty.
struct NamespaceConfig {
  std::string function_namespace;   // QUARVEL_FUNCTION_NAMESPACE
  std::string builder_namespace;    // QUARVEL_BUILDER_NAMESPACE
  std::string default_namespace;    // QUARVEL_DEFAULT_NAMESPACE
  std::string resource_namespaces;  // QUARVEL_RESOURCE_NAMESPACES, comma separated
};

// Reads the four variables now.
NamespaceConfig NamespaceConfigFromEnv();

// The initial watched set: the default namespace when set, then every non-empty piece of the comma
// separated list, unchanged (white space is part of the name); {"default"} when that leaves nothing.
Namespaces InitialNamespaces(std::string_view default_namespace, std::string_view resource_namespaces);

// InitialNamespaces of QUARVEL_DEFAULT_NAMESPACE and QUARVEL_RESOURCE_NAMESPACES, read now.
Namespaces GetNamespaces();

class NamespaceResolver final {
 public:
  // Builds the initial watched set from `config` and logs it at debug level as "namespaces".
  NamespaceResolver(const NamespaceConfig& config, log::Logger logger);

  NamespaceResolver(const NamespaceResolver&) = delete;
  NamespaceResolver& operator=(const NamespaceResolver&) = delete;

  // Fixed at construction, so read without the lock.
  const std::string& FunctionNamespace() const { return function_namespace_; }
  const std::string& BuilderNamespace() const { return builder_namespace_; }
  const std::string& DefaultNamespace() const { return default_namespace_; }
  const log::Logger& logger() const { return logger_; }

  // A copy of the watched set as it is now.
  Namespaces QuarvelResourceNS() const;

  // Adds `ns` to the watched set and logs it; false, logging nothing, when it is already watched.
  // Namespaces are never removed.
  bool AddNamespace(const std::string& ns);

  // A copy of the watched set plus the configured namespaces the options choose, each only when set.
  Namespaces QuarvelNSWithOptions(std::initializer_list<Option> options = {}) const;

  // The function namespace for exactly "default" when one is configured; otherwise `ns` unchanged.
  std::string GetFunctionNS(const std::string& ns) const;
  // The builder namespace for exactly "default" when one is configured; otherwise `ns` unchanged.
  std::string GetBuilderNS(const std::string& ns) const;
  // `ns` when both the function and the builder namespaces are configured, otherwise the default namespace
  // (empty when unset).
  std::string ResolveNamespace(const std::string& ns) const;

 private:
  const std::string function_namespace_;
  const std::string builder_namespace_;
  const std::string default_namespace_;
  const log::Logger logger_;

  mutable SharedMutex mu_;
  Namespaces quarvel_resource_ns_ GUARDED_BY(mu_);  // only grows
};

// The process-wide resolver, built from the environment on first use with a logger of its own.
NamespaceResolver& DefaultNSResolver();

}  // namespace quarvel::utils::nsresolver
