// Admission rules of the system's kinds and the texts that explain a refusal.
//
// `Validate` checks one record against fixed rules and answers no error, or one `ValidationErrors` error
// holding every rule the record breaks, in a fixed order: all rules run, nothing stops at the first
// failure. Where a record's rules include a nested record's, the nested failures are spliced in at that
// point, so the list is always flat. Validation never changes a record and never reads the cluster; the
// only outside state it reads is the topic-validator registry, which is complete before any service runs.
//
// CanaryConfig has no rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::apis::core::v1 {

// Kinds of failed rule. Other values may occur in a ValidationError and read as an unknown type.
enum ValidationErrorType : int {
  ErrorUnsupportedType = 0,
  ErrorInvalidValue = 1,
  ErrorInvalidObject = 2,
};

// The ingress annotation budget: keys and values together, in bytes.
inline constexpr std::int64_t totalAnnotationSizeLimitB = 262144;

// One failed rule. It is an error node of its own, so `As<ValidationError>` finds it in a failure list.
struct ValidationError final : ErrorNode {
  ValidationError(int type, std::string field, std::string bad_value, std::string detail)
      : type(type), field(std::move(field)), bad_value(std::move(bad_value)), detail(std::move(detail)) {}

  // "<field>: <type text with the bad value>", then ": <detail>" when there is a detail; for example
  // "Checksum.Type: Unsupported type: md5: [not a valid checksum type]".
  std::string Text() const override;

  int type;               // a ValidationErrorType
  std::string field;      // dotted path of the offending field, e.g. "ExecutionStrategy.MinScale"
  std::string bad_value;  // the offending value as text; numbers in decimal
  std::string detail;     // "[" + reasons joined by blanks + "]"
};

// The failure list of a Validate call: ValidationError entries and, for one Environment rule, plain
// errors. Its text is the entries' texts separated by "\n"; Causes() are the entries.
class ValidationErrors final : public ErrorNode {
 public:
  explicit ValidationErrors(std::vector<Error> entries) : entries_(std::move(entries)) {}
  const std::vector<Error>& entries() const { return entries_; }
  std::string Text() const override;
  std::vector<Error> Causes() const override { return entries_; }

 private:
  std::vector<Error> entries_;
};

// The entries of a failure list, flattened: nested failure lists and aggregates are opened, any other
// error is one entry. No error gives none.
std::vector<Error> ValidationEntries(const Error& err);

// A failed rule with its detail messages written as "[m1 m2 ...]" ("[]" for none).
ValidationError MakeValidationErr(int type, std::string field, std::string bad_value,
                                  const std::vector<std::string>& details = {});
ValidationError MakeValidationErr(int type, std::string field, std::int64_t bad_value,
                                  const std::vector<std::string>& details = {});
// Keeps text literals off the integer overload.
inline ValidationError MakeValidationErr(int type, std::string field, const char* bad_value,
                                         const std::vector<std::string>& details = {}) {
  return MakeValidationErr(type, std::move(field), std::string(bad_value), details);
}

// The refusal text of the admission webhook: no error gives no error; otherwise an error holding the
// flattened entries of `err`, whose text is "Invalid quarvel <object name> object:\n" followed by
// "* <entry>\n" for each entry in order.
Error AggregateValidationErrors(std::string_view object_name, const Error& err);

// Kubernetes value checks as failure lists: one ErrorInvalidValue entry carrying all the check's messages.
// An empty name fails.
Error ValidateKubeName(std::string_view field, std::string_view value);
Error ValidateKubePort(std::string_view field, std::int64_t port);
// "<ref>.Name" always; "<ref>.Namespace" only when the namespace is set.
Error ValidateKubeReference(std::string_view ref_name, std::string_view name, std::string_view namespace_);
// Per label: the key's qualified-name check under "<field>.Key", then the value's check under
// "<field>.Value".
Error ValidateKubeLabel(std::string_view field, const std::map<std::string, std::string>& labels);

// No error when the timer trigger's parser accepts `spec`: five fields, or six with leading seconds,
// the descriptors and "@every <duration>", with an optional "TZ=" or "CRON_TZ=" zone prefix.
Error IsValidCronSpec(std::string_view spec);

// Records.
Error Validate(const Checksum& checksum);
Error Validate(const Archive& archive);
Error Validate(const EnvironmentReference& ref);
Error Validate(const SecretReference& ref);
Error Validate(const ConfigMapReference& ref);
Error Validate(const PackageRef& ref);
Error Validate(const FunctionPackageRef& ref);
Error Validate(const PackageSpec& spec);
Error Validate(const PackageStatus& status);
Error Validate(const ExecutionStrategy& strategy);
Error Validate(const InvokeStrategy& strategy);
Error Validate(const FunctionSpec& spec);
Error Validate(const FunctionReference& ref);
Error Validate(const Runtime& runtime);
Error Validate(const Builder& builder);
Error Validate(const EnvironmentSpec& spec);
Error Validate(const IngressConfig& config);
Error Validate(const HTTPTriggerSpec& spec);
Error Validate(const KubernetesWatchTriggerSpec& spec);
Error Validate(const TimeTriggerSpec& spec);
Error Validate(const MessageQueueTriggerSpec& spec);

// Kinds: the kind's own name and namespace ("Function.Name", ...), then the rules of its spec record.
Error Validate(const Package& package);
Error Validate(const Function& function);
Error Validate(const Environment& environment);
Error Validate(const HTTPTrigger& trigger);
Error Validate(const KubernetesWatchTrigger& trigger);
Error Validate(const TimeTrigger& trigger);
Error Validate(const MessageQueueTrigger& trigger);

// Lists: every item in order.
Error Validate(const PackageList& list);
Error Validate(const FunctionList& list);
Error Validate(const EnvironmentList& list);
Error Validate(const HTTPTriggerList& list);
Error Validate(const KubernetesWatchTriggerList& list);
Error Validate(const TimeTriggerList& list);
Error Validate(const MessageQueueTriggerList& list);

}  // namespace quarvel::apis::core::v1
