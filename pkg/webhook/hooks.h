// The hook types of the admission webhook, one per kind and named like it (these are not the kinds).
//
// Every hook type but CanaryConfig checks, on create and update, that it was given an object of its kind
// (a BadRequest "expected a <Kind> but got a *v1.<Actual>" otherwise), then runs the kind's validation and
// answers its failures as one aggregated text. Function adds the rule that referenced ConfigMaps and Secrets
// live in the Function's namespace; Package adds the literal size limit and fills in the build status of a
// Package that has none. Deletes are always allowed and CanaryConfig accepts everything: nothing the
// webhook knows can make either unsafe.
//
// Hook types hold no state but their loggers, made once; the manager calls them concurrently.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/webhook/admission.h"
#include "pkg/webhook/manager.h"

namespace quarvel::webhook {

// A hook type: defaulter and validator of its kind, registered at the kind's two paths.
class Hook : public CustomDefaulter,
             public CustomValidator,
             public WebhookInjector,
             public std::enable_shared_from_this<Hook> {
 public:
  // The kind guarded, e.g. "Function".
  virtual std::string_view Kind() const = 0;
  // Registers this hook (which must be owned by a shared_ptr) as defaulter and validator of its kind.
  Error SetupWebhookWithManager(Manager& manager) const override;
  Error ValidateDelete(const Context& ctx, const Object* object) const override;
};

class CanaryConfig final : public Hook {
 public:
  std::string_view Kind() const override { return "CanaryConfig"; }
  Error Default(const Context& ctx, Object& object) const override;
  Error ValidateCreate(const Context& ctx, const Object& object) const override;
  Error ValidateUpdate(const Context& ctx, const Object* old_object, const Object& new_object) const override;
};

namespace internal {

// The kind check, the debug entry and the kind's validation, shared by the hook types of kind T.
template <typename T>
class KindHook : public Hook {
 public:
  std::string_view Kind() const override;
  // Nothing to default, unless a hook type says otherwise.
  Error Default(const Context& ctx, Object& object) const override;
  Error ValidateCreate(const Context& ctx, const Object& object) const override;
  // Only the new form is examined: an update that makes an object valid is accepted.
  Error ValidateUpdate(const Context& ctx, const Object* old_object, const Object& new_object) const override;

 protected:
  // `logger_name`: the child of `logger` this hook logs through; `aggregate_name`: the object name in
  // aggregated failure texts ("Invalid quarvel <name> object:").
  KindHook(const log::Logger& logger, std::string_view logger_name, std::string_view aggregate_name);

  // The object as T, or null and `err` set to the kind check's BadRequest.
  const T* CheckKind(const Object& object, Error& err) const;
  // Rules run before the kind's validation; a failure is aggregated and ends the check.
  virtual Error RulesBefore(const T& object) const;
  // Rules run after the kind's validation passed; a failure is answered as it is.
  virtual Error RulesAfter(const T& object) const;

  log::Logger logger_;

 private:
  Error Check(const Object& object, std::string_view operation) const;

  std::string_view aggregate_name_;
};

extern template class KindHook<v1::Environment>;
extern template class KindHook<v1::Function>;
extern template class KindHook<v1::HTTPTrigger>;
extern template class KindHook<v1::KubernetesWatchTrigger>;
extern template class KindHook<v1::MessageQueueTrigger>;
extern template class KindHook<v1::Package>;
extern template class KindHook<v1::TimeTrigger>;

}  // namespace internal

class Environment final : public internal::KindHook<v1::Environment> {
 public:
  explicit Environment(const log::Logger& logger);
};

class Function final : public internal::KindHook<v1::Function> {
 public:
  explicit Function(const log::Logger& logger);

 protected:
  // Each ConfigMap, then each Secret, must be in the Function's namespace; the first mismatch is reported.
  Error RulesBefore(const v1::Function& function) const override;
};

class HTTPTrigger final : public internal::KindHook<v1::HTTPTrigger> {
 public:
  explicit HTTPTrigger(const log::Logger& logger);
};

class KubernetesWatchTrigger final : public internal::KindHook<v1::KubernetesWatchTrigger> {
 public:
  explicit KubernetesWatchTrigger(const log::Logger& logger);
};

class MessageQueueTrigger final : public internal::KindHook<v1::MessageQueueTrigger> {
 public:
  explicit MessageQueueTrigger(const log::Logger& logger);
};

class Package final : public internal::KindHook<v1::Package> {
 public:
  explicit Package(const log::Logger& logger);
  // An empty build status becomes "none" when there is a deployment archive, else "pending" when there is
  // a source archive, else "failed" with the build log "Both source and deployment are empty".
  Error Default(const Context& ctx, Object& object) const override;

 protected:
  // A source (else deployment) literal longer than v1::ArchiveLiteralSizeLimit: coded error 4,
  // "Package literal larger than 262 kB".
  Error RulesAfter(const v1::Package& package) const override;
};

class TimeTrigger final : public internal::KindHook<v1::TimeTrigger> {
 public:
  explicit TimeTrigger(const log::Logger& logger);
};

// The eight hook types in registration order: CanaryConfig, Environment, Package, Function, HTTPTrigger,
// MessageQueueTrigger, TimeTrigger, KubernetesWatchTrigger. Their loggers are children of `logger`.
std::vector<std::shared_ptr<const Hook>> NewHooks(const log::Logger& logger);

}  // namespace quarvel::webhook
