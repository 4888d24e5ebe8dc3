/*
 * Implements the hooks that default and validate each kind. Hook registers itself with the manager
 * in both roles, and KindHook supplies the shared path for a create or update: kind check,
 * RulesBefore, the kind's own validation, then RulesAfter. Function and Package plug extra rules
 * into that path, and Package also overrides Default. The methods are const and report through the
 * returned Error, where an empty one accepts.
 */
#include "pkg/webhook/hooks.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "pkg/apis/core/v1/register.h"
#include "pkg/apis/core/v1/validation.h"
#include "pkg/error/error.h"

namespace quarvel::webhook {

Error Hook::SetupWebhookWithManager(Manager& manager) const {
  // shared_from_this throws std::bad_weak_ptr for a hook that no shared_ptr owns, such as one on
  // the stack. The same pointer is passed twice, as defaulter and as validator.
  std::shared_ptr<const Hook> self = shared_from_this();
  return RegisterKindWebhooks(manager, Kind(), self, self);
}

// The object is ignored, so the null passed for an unreadable stored object does no harm here.
Error Hook::ValidateDelete(const Context&, const Object*) const { return Error(); }

// These three skip the kind check that KindHook makes, so an object of another kind is accepted
// here too.
Error CanaryConfig::Default(const Context&, Object&) const { return Error(); }
Error CanaryConfig::ValidateCreate(const Context&, const Object&) const { return Error(); }
Error CanaryConfig::ValidateUpdate(const Context&, const Object*, const Object&) const { return Error(); }

namespace internal {

// `aggregate_name_` is a view and copies nothing, so the text passed in must outlive the hook. The
// constructors below pass string literals.
template <typename T>
KindHook<T>::KindHook(const log::Logger& logger, std::string_view logger_name,
                      std::string_view aggregate_name)
    : logger_(logger.Named(logger_name)), aggregate_name_(aggregate_name) {}

template <typename T>
std::string_view KindHook<T>::Kind() const {
  return v1::KindTraits<T>::kKind;
}

// Leaves the object untouched, so the encodings before and after are equal and the patch is empty.
// An object of the wrong kind is not refused here but in Check.
template <typename T>
Error KindHook<T>::Default(const Context&, Object&) const {
  return Error();
}

template <typename T>
Error KindHook<T>::ValidateCreate(const Context&, const Object& object) const {
  return Check(object, "validate create");
}

template <typename T>
Error KindHook<T>::ValidateUpdate(const Context&, const Object*, const Object& new_object) const {
  return Check(new_object, "validate update");
}

// get_if yields null when the variant holds another type. A Function hook given a Package reports
// "expected a Function but got a *v1.Package". On success `err` is left as it was.
template <typename T>
const T* KindHook<T>::CheckKind(const Object& object, Error& err) const {
  const T* typed = std::get_if<T>(&object);
  if (typed == nullptr) err = BadRequest(fmt::format("expected a {} but got a {}", Kind(), TypeName(object)));
  return typed;
}

template <typename T>
Error KindHook<T>::RulesBefore(const T&) const {
  return Error();
}

template <typename T>
Error KindHook<T>::RulesAfter(const T&) const {
  return Error();
}

// The steps stop at the first failure, so a Function with a foreign Secret is denied without its
// other validation errors being listed. Only RulesBefore and Validate failures get the aggregate
// heading.
template <typename T>
Error KindHook<T>::Check(const Object& object, std::string_view operation) const {
  Error err;
  const T* typed = CheckKind(object, err);
  if (typed == nullptr) return err;
  logger_.Debug(operation, log::String("name", typed->metadata.name));
  if (Error before = RulesBefore(*typed)) return v1::AggregateValidationErrors(aggregate_name_, before);
  if (Error invalid = v1::Validate(*typed)) return v1::AggregateValidationErrors(aggregate_name_, invalid);
  return RulesAfter(*typed);
}

// The member templates are defined in this file and the header declares these instances extern, so
// a new kind needs a line in both places or it fails to link.
template class KindHook<v1::Environment>;
template class KindHook<v1::Function>;
template class KindHook<v1::HTTPTrigger>;
template class KindHook<v1::KubernetesWatchTrigger>;
template class KindHook<v1::MessageQueueTrigger>;
template class KindHook<v1::Package>;
template class KindHook<v1::TimeTrigger>;

}  // namespace internal

Environment::Environment(const log::Logger& logger)
    : KindHook(logger, "environment-resource", "Environment") {}

Function::Function(const log::Logger& logger) : KindHook(logger, "function-resource", "Function") {}

Error Function::RulesBefore(const v1::Function& function) const {
  const std::string& ns = function.metadata.namespace_;
  for (const v1::ConfigMapReference& configmap : function.spec.configmaps) {
    // The comparison is exact: a reference with an empty namespace is refused unless the
    // function's namespace is empty as well.
    if (configmap.namespace_ != ns) {
      return New(
          fmt::format("configMap's [{}] and function's Namespace [{}] are different. ConfigMap needs to be "
                      "present in the "
                      "same namespace as function",
                      configmap.namespace_, ns));
    }
  }
  for (const v1::SecretReference& secret : function.spec.secrets) {
    if (secret.namespace_ != ns) {
      return New(fmt::format(
          "secret  [{}] and function's Namespace [{}] are different. Secret needs to be present in the same "
          "namespace as function",
          secret.namespace_, ns));
    }
  }
  return Error();
}

HTTPTrigger::HTTPTrigger(const log::Logger& logger)
    : KindHook(logger, "httptrigger-resource", "HTTPTrigger") {}

// Failure texts call this object "Watch", while the kind check still uses the name from
// KindTraits.
KubernetesWatchTrigger::KubernetesWatchTrigger(const log::Logger& logger)
    : KindHook(logger, "kuberneteswatchtrigger-resource", "Watch") {}

MessageQueueTrigger::MessageQueueTrigger(const log::Logger& logger)
    : KindHook(logger, "messagequeuetrigger-resource", "MessageQueueTrigger") {}

Package::Package(const log::Logger& logger) : KindHook(logger, "package-resource", "Package") {}

Error Package::Default(const Context&, Object& object) const {
  Error err;
  if (CheckKind(object, err) == nullptr) return err;
  // CheckKind returns a pointer to const, so the object is fetched again for writing. std::get
  // cannot throw here because the kind was just checked.
  v1::Package& package = std::get<v1::Package>(object);
  logger_.Debug("default", log::String("name", package.metadata.name));
  v1::PackageStatus& status = package.status;
  // A status that is already set is kept, so defaulting the same package twice changes nothing
  // more.
  if (!status.build_status.empty()) return Error();
  // The deployment is tested first, so a package with both archives gets BuildStatusNone, not
  // BuildStatusPending.
  if (!package.spec.deployment.IsEmpty()) {
    status.build_status = v1::BuildStatusNone;
  } else if (!package.spec.source.IsEmpty()) {
    status.build_status = v1::BuildStatusPending;
  } else {
    // A package with neither archive is marked as failed rather than refused at this point, since
    // Default still returns no error.
    status.build_status = v1::BuildStatusFailed;
    status.build_log = "Both source and deployment are empty";
  }
  return Error();
}

Error Package::RulesAfter(const v1::Package& package) const {
  const auto limit = static_cast<size_t>(v1::ArchiveLiteralSizeLimit);
  // A literal of exactly the limit passes; one byte more is refused. Each archive is measured by
  // itself, not their sum.
  if (package.spec.source.literal.size() > limit || package.spec.deployment.literal.size() > limit) {
    // The limit in kB (1000 bytes), rounded to a whole number: "262 kB".
    const std::string size = fmt::format("{} kB", std::llround(static_cast<double>(limit) / 1000.0));
    return error::MakeError(error::ErrorInvalidArgument, "Package literal larger than " + size);
  }
  return Error();
}

TimeTrigger::TimeTrigger(const log::Logger& logger)
    : KindHook(logger, "timetrigger-resource", "TimeTrigger") {}

// make_shared gives each hook the shared owner that SetupWebhookWithManager relies on.
std::vector<std::shared_ptr<const Hook>> NewHooks(const log::Logger& logger) {
  return {
      std::make_shared<CanaryConfig>(),      std::make_shared<Environment>(logger),
      std::make_shared<Package>(logger),     std::make_shared<Function>(logger),
      std::make_shared<HTTPTrigger>(logger), std::make_shared<MessageQueueTrigger>(logger),
      std::make_shared<TimeTrigger>(logger), std::make_shared<KubernetesWatchTrigger>(logger),
  };
}

}  // namespace quarvel::webhook
