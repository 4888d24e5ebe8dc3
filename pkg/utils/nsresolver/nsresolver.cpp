/*
 * Turns the process's namespace settings into a set of namespaces to watch, and maps single names
 * by the same settings. Values flow from environment variables through NamespaceConfigFromEnv into
 * the resolver's constructor, where InitialNamespaces builds the starting set. After that the set
 * changes through AddNamespace alone, under a lock shared with the readers, and callers get copies
 * they may extend freely. The configured names are fixed at construction, so the mapping methods
 * take no lock.
 */
#include "pkg/utils/nsresolver/nsresolver.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/core/thread_annotations.h"
#include "pkg/utils/loggerfactory/loggerfactory.h"

namespace quarvel::utils::nsresolver {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and set-but-empty look the same to callers as a result.
  return value != nullptr ? value : "";
}

nlohmann::json NamespaceList(const Namespaces& namespaces) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [ns, unused] : namespaces) list.push_back(ns);
  return list;
}

void AddIfSet(Namespaces& namespaces, const std::string& ns) {
  if (!ns.empty()) namespaces.insert_or_assign(ns, ns);
}

}  // namespace

Option WithFunctionNs() {
  return [](Options o) {
    o.function_ns = true;
    return o;
  };
}

Option WithBuilderNs() {
  return [](Options o) {
    o.builder_ns = true;
    return o;
  };
}

Option WithDefaultNs() {
  return [](Options o) {
    o.default_ns = true;
    return o;
  };
}

NamespaceConfig NamespaceConfigFromEnv() {
  return NamespaceConfig{
      .function_namespace = Env("QUARVEL_FUNCTION_NAMESPACE"),
      .builder_namespace = Env("QUARVEL_BUILDER_NAMESPACE"),
      .default_namespace = Env("QUARVEL_DEFAULT_NAMESPACE"),
      .resource_namespaces = Env("QUARVEL_RESOURCE_NAMESPACES"),
  };
}

Namespaces InitialNamespaces(std::string_view default_namespace, std::string_view resource_namespaces) {
  Namespaces namespaces;
  AddIfSet(namespaces, std::string(default_namespace));
  if (!resource_namespaces.empty()) {
    size_t start = 0;
    while (true) {
      const size_t comma = resource_namespaces.find(',', start);
      // For the last piece `comma` is npos, so the length is huge and substr cuts it off at the
      // end of the text. "a,,b" yields "a", "" and "b", and AddIfSet drops the empty one. After a
      // trailing comma `start` equals the size, which substr still accepts.
      AddIfSet(namespaces, std::string(resource_namespaces.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (namespaces.empty()) namespaces.emplace("default", "default");
  return namespaces;
}

Namespaces GetNamespaces() {
  return InitialNamespaces(Env("QUARVEL_DEFAULT_NAMESPACE"), Env("QUARVEL_RESOURCE_NAMESPACES"));
}

NamespaceResolver::NamespaceResolver(const NamespaceConfig& config, log::Logger logger)
    : function_namespace_(config.function_namespace),
      builder_namespace_(config.builder_namespace),
      default_namespace_(config.default_namespace),
      logger_(std::move(logger)),
      quarvel_resource_ns_(InitialNamespaces(config.default_namespace, config.resource_namespaces)) {
  logger_.Debug("namespaces", log::String("function_namespace", function_namespace_),
                log::String("builder_namespace", builder_namespace_),
                log::String("default_namespace", default_namespace_),
                log::Any("quarvel_resource_namespace", NamespaceList(quarvel_resource_ns_)));
}

Namespaces NamespaceResolver::QuarvelResourceNS() const {
  ReaderMutexLock lock(mu_);
  return quarvel_resource_ns_;
}

bool NamespaceResolver::AddNamespace(const std::string& ns) {
  {
    WriterMutexLock lock(mu_);
    // Lookup and insertion are one step under the exclusive lock, so when several threads add the
    // same new name, exactly one gets true and logs it.
    if (!quarvel_resource_ns_.emplace(ns, ns).second) return false;
  }
  logger_.Info("dynamically added namespace to resolver", log::String("namespace", ns));
  return true;
}

Namespaces NamespaceResolver::QuarvelNSWithOptions(std::initializer_list<Option> options) const {
  Options chosen;
  for (Option option : options) chosen = option(chosen);
  // The lock is held only while this copy is made. The names added below go into the copy and
  // never join the watched set.
  Namespaces namespaces = QuarvelResourceNS();
  if (chosen.function_ns) AddIfSet(namespaces, function_namespace_);
  if (chosen.builder_ns) AddIfSet(namespaces, builder_namespace_);
  if (chosen.default_ns) AddIfSet(namespaces, default_namespace_);
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("quarvel resource namespaces", log::Any("namespaces", NamespaceList(namespaces)));
  }
  return namespaces;
}

std::string NamespaceResolver::GetFunctionNS(const std::string& ns) const {
  return !function_namespace_.empty() && ns == "default" ? function_namespace_ : ns;
}

std::string NamespaceResolver::GetBuilderNS(const std::string& ns) const {
  return !builder_namespace_.empty() && ns == "default" ? builder_namespace_ : ns;
}

std::string NamespaceResolver::ResolveNamespace(const std::string& ns) const {
  return !function_namespace_.empty() && !builder_namespace_.empty() ? ns : default_namespace_;
}

// Concurrent first callers wait for a single construction. The object is never deleted, so the
// reference stays usable while other statics are destroyed at exit. Later changes to the
// environment do not reach it.
NamespaceResolver& DefaultNSResolver() {
  // Built on first use rather than by a static initialiser, so that the logger factory and the
  // environment are ready whatever the order in which the libraries' statics are set up.
  static NamespaceResolver* const resolver =
      new NamespaceResolver(NamespaceConfigFromEnv(), loggerfactory::GetLogger());
  return *resolver;
}

}  // namespace quarvel::utils::nsresolver
