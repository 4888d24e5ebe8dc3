/*
 * Checks the records and resource kinds of the API model and reports broken rules as one Error,
 * which is empty when nothing failed. Each kind validated here has its metadata name and namespace
 * checked first, then its spec goes to the overload for that record, which calls further overloads
 * for nested records. Failures gathers the entries on the way and flattens nested results, so the
 * final list is flat and follows the order in which the rules ran. AggregateValidationErrors turns
 * such a result into the text of a refusal. The object being checked is never modified.
 */
#include "pkg/apis/core/v1/validation.h"

#include <re2/re2.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "lib/cron/location.h"
#include "lib/cron/schedule.h"
#include "lib/kube/validation/validation.h"
#include "pkg/mqtrigger/validator/topic_validator.h"

namespace quarvel::apis::core::v1 {
namespace {

namespace kv = ::quarvel::kube::validation;
namespace mqv = ::quarvel::mqtrigger::validator;

// The admission refusal: a header and one "* " line per entry.
class AggregateError final : public ErrorNode {
 public:
  AggregateError(std::string_view object_name, std::vector<Error> entries)
      : object_name_(object_name), entries_(std::move(entries)) {}

  // For the name Package and entries a and b the text is "Invalid quarvel Package object:\n* a\n*
  // b\n", so the last line ends in a newline too.
  std::string Text() const override {
    std::string text = "Invalid quarvel " + object_name_ + " object:\n";
    for (const Error& entry : entries_) {
      text += "* ";
      text += entry.Text();
      text += "\n";
    }
    return text;
  }
  // Hands out the entries as causes, so a caller can reach the single failures behind the combined
  // text.
  std::vector<Error> Causes() const override { return entries_; }
  // Lets AppendEntries walk the entries without the copy that Causes makes.
  const std::vector<Error>& entries() const { return entries_; }

 private:
  std::string object_name_;
  std::vector<Error> entries_;
};

// Flattens err depth first into out: the two list types are opened recursively and other errors
// become one entry each. Order is kept, so a list holding a, then a list of b and c, then d
// appends a, b, c, d. What out already holds stays in place.
void AppendEntries(const Error& err, std::vector<Error>& out) {
  // An empty Error stands for success and must not turn into an entry.
  if (!err) return;
  // The cast looks at err's own node only, so a list wrapped in some other error type is kept
  // whole as one entry.
  if (const auto* list = dynamic_cast<const ValidationErrors*>(err.node())) {
    for (const Error& entry : list->entries()) AppendEntries(entry, out);
  } else if (const auto* aggregate = dynamic_cast<const AggregateError*>(err.node())) {
    // Opening an aggregate drops its header line, so aggregating a second time does not put one
    // header inside another.
    for (const Error& entry : aggregate->entries()) AppendEntries(entry, out);
  } else {
    out.push_back(err);
  }
}

// Collects the failures of one Validate call in the order its rules run.
class Failures {
 public:
  void Add(ValidationError entry) {
    entries_.emplace_back(std::make_shared<ValidationError>(std::move(entry)));
  }
  // For a failure that has no field and value to quote; the text becomes an entry as it stands.
  void AddText(std::string text) { entries_.push_back(New(std::move(text))); }
  // Splices in a nested record's result; no error adds nothing.
  void Splice(const Error& nested) { AppendEntries(nested, entries_); }

  // Callable only on an rvalue, hence std::move(failures).Finish() at the call sites: the entries
  // are moved out and the collector is spent. Without entries it returns an empty Error instead of
  // an empty list, because callers test the Error itself to learn whether validation passed.
  Error Finish() && {
    if (entries_.empty()) return Error();
    return Error(std::make_shared<ValidationErrors>(std::move(entries_)));
  }

 private:
  std::vector<Error> entries_;
};

// Checks the items in order and merges their results; a failing item does not stop the later ones
// from being checked. An empty list passes. No item index is added to the entries.
template <typename T>
Error ValidateItems(const std::vector<T>& items) {
  Failures failures;
  // The overload is chosen by T, so a new list kind needs a Validate for its item type.
  for (const T& item : items) failures.Splice(Validate(item));
  return std::move(failures).Finish();
}

// Compares exactly, case included. An empty value matches only if the caller lists it.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// ASCII case mapping only: every character outside ASCII fails the checks that follow anyway, and
// Unicode folding would let look-alikes such as the Kelvin sign pass for 'k'.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The range test leaves digits, punctuation and the bytes of multi-byte UTF-8 characters
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counterpart of AsciiLower with the same ASCII limit. It lets a watch trigger's type be written
// in any letter case, so "Pod" matches "POD".
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whether `pattern` compiles as a POSIX extended regular expression with leftmost-longest matching. RE2
// in POSIX mode refuses what egrep syntax lacks (Perl classes and flags, non-greedy operators,
// back-references) and repetition counts above 1000; its parser and compiler run in bounded time and
// memory, so a hostile path cannot stall admission the way a backtracking compiler could.
bool IsValidPosixRegex(std::string_view pattern) {
  RE2::Options options;
  options.set_posix_syntax(true);
  options.set_longest_match(true);
  // A bad pattern is an ordinary outcome here and is told through the return value, so RE2's own
  // logging is turned off.
  options.set_log_errors(false);
  // Passing pointer and length keeps the view's exact extent, since a string_view need not end in
  // a NUL. Construction compiles the pattern; nothing is matched against it.
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  return re.ok();
}

// True when the modelled fields all hold their defaults, which lets FunctionSpec skip the strategy
// rules. The optional fields count by presence: an hpaMetrics list that is present but empty makes
// the strategy set, and an empty StrategyType then fails.
bool IsUnsetStrategy(const InvokeStrategy& s) {
  const ExecutionStrategy& e = s.execution_strategy;
  return s.strategy_type.empty() && e.executor_type.empty() && e.min_scale == 0 && e.max_scale == 0 &&
         e.target_cpu_percent == 0 && e.specialization_timeout == 0 && !e.hpa_metrics.has_value() &&
         !e.hpa_behavior.has_value();
}

// One filled text is enough to make the reference set. With functionName alone, for example, the
// package reference is validated and fails on its empty name.
bool IsUnsetPackageRef(const FunctionPackageRef& ref) {
  return ref.function_name.empty() && ref.package_ref.name.empty() && ref.package_ref.namespace_.empty() &&
         ref.package_ref.resource_version.empty();
}

// A pod-spec member that should be text: absent or null reads as "", anything else as no text at all.
std::optional<std::string> TextMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  // An empty optional compares unequal to every string, so a name that is a number or an object
  // counts as a mismatch in the caller.
  return std::nullopt;
}

// Pod-spec containers are merged into the generated pool pod by name, and the runtime container is named
// after the Environment: a container of the runtime image under any other name would start a second
// runtime beside it instead of extending the first.
void ValidateRuntimeContainers(const Environment& environment, Failures& failures) {
  const Runtime& runtime = environment.spec.runtime;
  // Pod specs of an unexpected shape are passed over, not reported; without a containers array
  // there is nothing to compare.
  if (!runtime.pod_spec.has_value() || !runtime.pod_spec->is_object()) return;
  const auto containers = runtime.pod_spec->find("containers");
  if (containers == runtime.pod_spec->end() || !containers->is_array()) return;
  for (const nlohmann::json& container : *containers) {
    if (!container.is_object()) continue;
    const auto command = container.find("command");
    // A container with its own command is exempt, whatever its image. A null command counts as
    // absent, an empty array as present.
    if (command != container.end() && !command->is_null()) continue;
    const std::optional<std::string> image = TextMember(container, "image");
    // A missing image reads as "" and so equals the runtime image only when that is empty too.
    if (!image.has_value() || *image != runtime.image) continue;
    // In an Environment named python, a runtime-image container named python passes, while one
    // named sidecar or one without a name adds an entry.
    if (TextMember(container, "name") != environment.metadata.name) {
      failures.AddText(
          "container with image same as runtime image in podspec, must have name same as environment name");
    }
  }
}

constexpr std::array<std::string_view, 9> kHttpMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE",
};

// The comparison is exact, so "get" is refused, and so is an empty method.
bool IsHttpMethod(std::string_view method) {
  for (std::string_view m : kHttpMethods) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

// Builds "field: kind: value", then ": detail" if there is one. An invalid value 70000 in
// Runtime.LoadEndpointPort with detail [x] gives "Runtime.LoadEndpointPort: Invalid value: 70000:
// [x]".
std::string ValidationError::Text() const {
  std::string_view format;
  switch (type) {
    case ErrorUnsupportedType:
      format = "Unsupported type: ";
      break;
    case ErrorInvalidValue:
      format = "Invalid value: ";
      break;
    case ErrorInvalidObject:
      format = "Invalid object: ";
      break;
    // An unlisted type code still gives readable text, but the code itself is not shown.
    default:
      format = "Unknown error type: ";
      break;
  }
  std::string text = field + ": ";
  text += format;
  text += bad_value;
  // Entries made by MakeValidationErr have at least "[]" here, so this is skipped only for entries
  // built with an empty detail in another way.
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

// Joins the entries with newlines and, unlike AggregateError, adds neither header nor trailing
// newline.
std::string ValidationErrors::Text() const {
  std::string text;
  for (const Error& entry : entries_) {
    if (!text.empty()) text += "\n";
    text += entry.Text();
  }
  return text;
}

// Gives callers the flat view of a result: no error yields an empty vector, a single error one
// entry, and a list or aggregate its flattened entries.
std::vector<Error> ValidationEntries(const Error& err) {
  std::vector<Error> out;
  AppendEntries(err, out);
  return out;
}

// Writes the details in brackets with spaces between them: "a" and "b" become "[a b]", and no
// details become "[]". Messages are not quoted, so the boundary between two of them is not marked.
ValidationError MakeValidationErr(int type, std::string field, std::string bad_value,
                                  const std::vector<std::string>& details) {
  std::string detail = "[";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) detail += " ";
    detail += details[i];
  }
  detail += "]";
  return ValidationError(type, std::move(field), std::move(bad_value), std::move(detail));
}

// Renders the number in decimal and delegates, so both overloads share one detail format.
ValidationError MakeValidationErr(int type, std::string field, std::int64_t bad_value,
                                  const std::vector<std::string>& details) {
  return MakeValidationErr(type, std::move(field), std::to_string(bad_value), details);
}

// No error stays no error, so a Validate result can be passed in untested. A lone error is wrapped
// as well and gets the same header and bullet.
Error AggregateValidationErrors(std::string_view object_name, const Error& err) {
  if (!err) return Error();
  return Error(std::make_shared<AggregateError>(object_name, ValidationEntries(err)));
}

// The value must be a DNS-1123 label, so an empty name or one with a dot or capital letter fails.
// However many messages the check returns, they share the detail of one entry.
Error ValidateKubeName(std::string_view field, std::string_view value) {
  Failures failures;
  if (kv::Messages messages = kv::IsDNS1123Label(value); !messages.empty()) {
    failures.Add(MakeValidationErr(ErrorInvalidValue, std::string(field), std::string(value), messages));
  }
  return std::move(failures).Finish();
}

// The 64-bit parameter lets an out-of-range number reach the check, and the message, without being
// narrowed first.
Error ValidateKubePort(std::string_view field, std::int64_t port) {
  Failures failures;
  if (kv::Messages messages = kv::IsValidPortNum(port); !messages.empty()) {
    failures.Add(MakeValidationErr(ErrorInvalidValue, std::string(field), port, messages));
  }
  return std::move(failures).Finish();
}

// The prefix yields field names such as "SecretReference.Name". Name and namespace are checked
// independently, so one reference can add two entries.
Error ValidateKubeReference(std::string_view ref_name, std::string_view name, std::string_view namespace_) {
  Failures failures;
  failures.Splice(ValidateKubeName(std::string(ref_name) + ".Name", name));
  // An empty namespace is accepted, whereas the name above has no such exemption.
  if (!namespace_.empty())
    failures.Splice(ValidateKubeName(std::string(ref_name) + ".Namespace", namespace_));
  return std::move(failures).Finish();
}

// Key and value are checked separately, so one label can add two entries. The map iterates in key
// order, which makes the order of the entries repeatable.
Error ValidateKubeLabel(std::string_view field, const std::map<std::string, std::string>& labels) {
  Failures failures;
  for (const auto& [key, value] : labels) {
    if (kv::Messages messages = kv::IsQualifiedName(key); !messages.empty()) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, std::string(field) + ".Key", key, messages));
    }
    if (kv::Messages messages = kv::IsValidLabelValue(value); !messages.empty()) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, std::string(field) + ".Value", value, messages));
    }
  }
  return std::move(failures).Finish();
}

Error IsValidCronSpec(std::string_view spec) {
  // The default zone does not change what parses; UTC spares the local-zone lookup.
  Result<cron::SchedulePtr> schedule = cron::Parse(spec, cron::Location::UTC());
  // Only the parse outcome matters and the schedule is discarded. The parser's own error is passed
  // on for callers that want its text.
  if (!schedule.ok()) return schedule.error();
  return Error();
}

// ---------------------------------------------------------------------------------------------------------
// Records.

Error Validate(const Checksum& checksum) {
  Failures failures;
  // An empty type fails here too, so callers with an optional checksum must test for that first,
  // as Archive does. The digits in sum are not examined.
  if (checksum.type != ChecksumTypeSHA256) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "Checksum.Type", checksum.type,
                                   {"not a valid checksum type"}));
  }
  return std::move(failures).Finish();
}

Error Validate(const Archive& archive) {
  Failures failures;
  // An empty type is let through. Only the text of the type is judged, not which of literal and
  // url is filled.
  if (!archive.type.empty() && archive.type != ArchiveTypeUrl && archive.type != ArchiveTypeLiteral) {
    failures.Add(
        MakeValidationErr(ErrorUnsupportedType, "Archive.Type", archive.type, {"not a valid archive type"}));
  }
  // Filling either half brings the checksum rules into force: a sum without a type fails on the
  // type, while a wholly empty checksum passes.
  if (!archive.checksum.type.empty() || !archive.checksum.sum.empty())
    failures.Splice(Validate(archive.checksum));
  return std::move(failures).Finish();
}

// An empty name fails, so whoever treats the reference as optional must test it first.
// FunctionSpec does so; PackageSpec does not, which makes the environment mandatory for a Package.
Error Validate(const EnvironmentReference& ref) {
  return ValidateKubeReference("EnvironmentReference", ref.name, ref.namespace_);
}

Error Validate(const SecretReference& ref) {
  return ValidateKubeReference("SecretReference", ref.name, ref.namespace_);
}

Error Validate(const ConfigMapReference& ref) {
  return ValidateKubeReference("ConfigMapReference", ref.name, ref.namespace_);
}

// The resource version is not part of this check.
Error Validate(const PackageRef& ref) {
  return ValidateKubeReference("PackageRef", ref.name, ref.namespace_);
}

// The function name is not judged, so only the package reference can fail.
Error Validate(const FunctionPackageRef& ref) { return Validate(ref.package_ref); }

Error Validate(const PackageSpec& spec) {
  Failures failures;
  failures.Splice(Validate(spec.environment));
  // IsEmpty looks at content alone, so an archive with neither literal nor URL is skipped even if
  // its type or checksum is filled. A spec with two empty archives passes.
  if (!spec.source.IsEmpty()) failures.Splice(Validate(spec.source));
  if (!spec.deployment.IsEmpty()) failures.Splice(Validate(spec.deployment));
  return std::move(failures).Finish();
}

Error Validate(const PackageStatus& status) {
  Failures failures;
  // Empty is not among the accepted values, so a new Package needs its build status filled in
  // before this runs.
  if (!OneOf(status.build_status, {BuildStatusPending, BuildStatusRunning, BuildStatusSucceeded,
                                   BuildStatusFailed, BuildStatusNone})) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "PackageStatus.BuildStatus", status.build_status,
                                   {"not a valid build status"}));
  }
  return std::move(failures).Finish();
}

Error Validate(const ExecutionStrategy& strategy) {
  Failures failures;
  const std::string& type = strategy.executor_type;
  if (!OneOf(type, {ExecutorTypePoolmgr, ExecutorTypeNewdeploy, ExecutorTypeContainer})) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "ExecutionStrategy.ExecutorType", type,
                                   {"not a valid executor type"}));
  }
  // The scale and CPU rules bind only these two executors; for poolmgr the numbers are not looked
  // at. An unknown type has been reported above and skips them as well.
  if (type == ExecutorTypeNewdeploy || type == ExecutorTypeContainer) {
    if (strategy.min_scale < 0) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "ExecutionStrategy.MinScale", strategy.min_scale,
                                     {"minimum scale must be greater than or equal to 0"}));
    }
    if (strategy.max_scale <= 0) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "ExecutionStrategy.MaxScale", strategy.max_scale,
                                     {"maximum scale must be greater than 0"}));
    }
    // Independent of the check before it: MinScale 2 with MaxScale 0 adds two entries, MinScale 2
    // with MaxScale 1 only this one.
    if (strategy.max_scale < strategy.min_scale) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "ExecutionStrategy.MaxScale", strategy.max_scale,
                                     {"maximum scale must be greater than or equal to minimum scale"}));
    }
    if (strategy.target_cpu_percent < 0 || strategy.target_cpu_percent > 100) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "ExecutionStrategy.TargetCPUPercent",
                                     strategy.target_cpu_percent,
                                     {"TargetCPUPercent must be a value between 1 - 100"}));
    }
  }
  return std::move(failures).Finish();
}

Error Validate(const InvokeStrategy& strategy) {
  Failures failures;
  // A wrong strategy type does not end the check; the execution strategy below is still examined,
  // so both kinds of failure show up together.
  if (strategy.strategy_type != StrategyTypeExecution) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "InvokeStrategy.StrategyType",
                                   strategy.strategy_type, {"not a valid valid strategy"}));
  }
  failures.Splice(Validate(strategy.execution_strategy));
  return std::move(failures).Finish();
}

Error Validate(const FunctionSpec& spec) {
  Failures failures;
  // The environment is optional for a Function, but a namespace on its own counts as set and then
  // fails on the empty name.
  if (!spec.environment.name.empty() || !spec.environment.namespace_.empty()) {
    failures.Splice(Validate(spec.environment));
  }
  if (!IsUnsetPackageRef(spec.package)) failures.Splice(Validate(spec.package));
  for (const SecretReference& secret : spec.secrets) failures.Splice(Validate(secret));
  for (const ConfigMapReference& configmap : spec.configmaps) failures.Splice(Validate(configmap));
  // A strategy left at its defaults passes. Setting just one field, say MinScale, brings in the
  // full rules, including the required strategy and executor types.
  if (!IsUnsetStrategy(spec.invoke_strategy)) failures.Splice(Validate(spec.invoke_strategy));
  // This rule spans two records, so it sits here: the strategy's own overload cannot see the pod
  // spec. Only presence is tested, and the quoted value is empty because there is none to show.
  if (spec.invoke_strategy.execution_strategy.executor_type == ExecutorTypeContainer && !spec.pod_spec) {
    failures.Add(MakeValidationErr(ErrorInvalidObject, "FunctionSpec.PodSpec", "",
                                   {"executor type container requires a pod spec"}));
  }
  return std::move(failures).Finish();
}

Error Validate(const FunctionReference& ref) {
  Failures failures;
  if (ref.type != FunctionReferenceTypeFunctionName && ref.type != FunctionReferenceTypeFunctionWeights) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "FunctionReference.Type", ref.type,
                                   {"not a valid function reference type"}));
  }
  // Only a reference by name needs a valid name. With function weights the name is ignored and the
  // map of weights is not examined here.
  if (ref.type == FunctionReferenceTypeFunctionName) {
    failures.Splice(ValidateKubeName("FunctionReference.Name", ref.name));
  }
  return std::move(failures).Finish();
}

Error Validate(const Runtime& runtime) {
  Failures failures;
  // Ports are never read from JSON, so a decoded object has the default 0 here, which has to pass.
  if (runtime.load_endpoint_port > 0) {
    failures.Splice(ValidateKubePort("Runtime.LoadEndpointPort", runtime.load_endpoint_port));
  }
  if (runtime.function_endpoint_port > 0) {
    failures.Splice(ValidateKubePort("Runtime.FunctionEndpointPort", runtime.function_endpoint_port));
  }
  return std::move(failures).Finish();
}

// No rule applies to a Builder, so every value passes.
Error Validate(const Builder&) { return Error(); }

Error Validate(const EnvironmentSpec& spec) {
  Failures failures;
  // Accepts 1, 2 and 3. The record's default of 0 is refused, so the version has to be set
  // explicitly.
  if (spec.version < 1 || spec.version > 3) {
    failures.Add(MakeValidationErr(ErrorInvalidValue, "EnvironmentSpec.Version", spec.version,
                                   {"not a valid environment version"}));
  }
  failures.Splice(Validate(spec.runtime));
  const std::string& per_container = spec.allowed_functions_per_container;
  if (!per_container.empty() && per_container != AllowedFunctionsPerContainerSingle &&
      per_container != AllowedFunctionsPerContainerInfinite) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "EnvironmentSpec.AllowedFunctionsPerContainer",
                                   per_container, {"not a valid value"}));
  }
  // The default 0 passes; only negative sizes are refused. The grace period below follows the same
  // rule.
  if (spec.poolsize < 0) {
    failures.Add(MakeValidationErr(ErrorInvalidValue, "EnvironmentSpec.Poolsize", spec.poolsize,
                                   {"must be greater than or equal to 0"}));
  }
  if (spec.termination_grace_period < 0) {
    failures.Add(MakeValidationErr(ErrorInvalidValue, "EnvironmentSpec.TerminationGracePeriod",
                                   spec.termination_grace_period, {"must be greater than or equal to 0"}));
  }
  return std::move(failures).Finish();
}

Error Validate(const IngressConfig& config) {
  static constexpr char kPathField[] = "HTTPTriggerSpec.IngressConfig.IngressRule.Path";
  static constexpr char kHostField[] = "HTTPTriggerSpec.IngressConfig.IngressRule.Host";
  Failures failures;
  if (!config.path.empty()) {
    // The emptiness test above makes front() valid. This check and the regex check both run, so
    // "a(" adds two entries.
    if (config.path.front() != '/') {
      failures.Add(
          MakeValidationErr(ErrorInvalidValue, kPathField, config.path, {"must be an absolute path"}));
    }
    if (!IsValidPosixRegex(config.path)) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, kPathField, config.path, {"must be a valid regex"}));
    }
  }
  const std::string& host = config.host;
  // Hosts are split by their use of '*'. An empty host and a lone "*" pass unchecked, "*.a.b" is
  // held to the wildcard form here, and "a.b" goes to the plain subdomain check below.
  if (!host.empty() && host != "*" && host.find('*') != std::string::npos) {
    // Each message becomes its own entry here, unlike ValidateKubeName, which puts them together
    // in one.
    for (const std::string& message : kv::IsWildcardDNS1123Subdomain(host)) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, kHostField, host, {message}));
    }
  }
  if (!host.empty() && host.find('*') == std::string::npos) {
    for (const std::string& message : kv::IsDNS1123Subdomain(host)) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, kHostField, host, {message}));
    }
  }
  std::int64_t total_size = 0;
  for (const auto& [key, value] : config.annotations) {
    // Lower-casing applies to the check only, so capitals in a key's prefix do not fail it; the
    // entry quotes the key as written.
    for (const std::string& message : kv::IsQualifiedName(AsciiLower(key))) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "HTTPTriggerSpec.IngressConfig.Annotations.key", key,
                                     {message}));
    }
    // Counts the bytes of keys and values together, keys that failed above included: key "a/b"
    // with value "xyz" adds 6.
    total_size += static_cast<std::int64_t>(key.size() + value.size());
  }
  // The limit is on the sum over all annotations, and a sum exactly at the limit passes. It is
  // tested after the loop so that it adds one entry at most, quoting the total.
  if (total_size > totalAnnotationSizeLimitB) {
    failures.Add(MakeValidationErr(
        ErrorInvalidValue, "HTTPTriggerSpec.IngressConfig.Annotations.value", total_size,
        {"must have at most " + std::to_string(totalAnnotationSizeLimitB) + " characters"}));
  }
  return std::move(failures).Finish();
}

Error Validate(const HTTPTriggerSpec& spec) {
  Failures failures;
  // Each bad element adds its own entry, and an empty list passes. An empty string inside the list
  // is refused.
  for (const std::string& method : spec.methods) {
    if (!IsHttpMethod(method)) {
      failures.Add(MakeValidationErr(ErrorUnsupportedType, "HTTPTriggerSpec.Method", method,
                                     {"not a valid HTTP method"}));
    }
  }
  // Here empty means that the single method is not set, so it is exempt.
  if (!spec.method.empty() && !IsHttpMethod(spec.method)) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "HTTPTriggerSpec.Method", spec.method,
                                   {"not a valid HTTP method"}));
  }
  failures.Splice(Validate(spec.function_reference));
  // Wildcards are not accepted for this host, unlike the ingress host.
  if (!spec.host.empty()) {
    if (kv::Messages messages = kv::IsDNS1123Subdomain(spec.host); !messages.empty()) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "HTTPTriggerSpec.Host", spec.host, messages));
    }
  }
  // Runs whether or not create_ingress is set, so a bad ingress configuration is refused even when
  // no ingress is asked for. A default one passes.
  failures.Splice(Validate(spec.ingress_config));
  return std::move(failures).Finish();
}

Error Validate(const KubernetesWatchTriggerSpec& spec) {
  Failures failures;
  // Only a temporary copy is upper-cased; the entry quotes the type as the user wrote it.
  if (!OneOf(AsciiUpper(spec.type), {"POD", "SERVICE", "REPLICATIONCONTROLLER", "JOB"})) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "KubernetesWatchTriggerSpec.Type", spec.type,
                                   {"not a valid supported type"}));
  }
  // The watched namespace is required: ValidateKubeName refuses an empty value, without the
  // exemption that ValidateKubeReference gives.
  failures.Splice(ValidateKubeName("KubernetesWatchTriggerSpec.Namespace", spec.namespace_));
  failures.Splice(ValidateKubeLabel("KubernetesWatchTriggerSpec.LabelSelector", spec.label_selector));
  failures.Splice(Validate(spec.function_reference));
  return std::move(failures).Finish();
}

Error Validate(const TimeTriggerSpec& spec) {
  Failures failures;
  // The parser's message is replaced by a fixed text, with the spec itself quoted as the bad
  // value.
  if (!IsValidCronSpec(spec.cron).ok()) {
    failures.Add(
        MakeValidationErr(ErrorInvalidValue, "TimeTriggerSpec.Cron", spec.cron, {"not a valid cron spec"}));
  }
  failures.Splice(Validate(spec.function_reference));
  return std::move(failures).Finish();
}

Error Validate(const MessageQueueTriggerSpec& spec) {
  Failures failures;
  failures.Splice(Validate(spec.function_reference));
  // Which types are supported depends on the trigger kind, so both are passed. The topic checks
  // sit in the else branch because they depend on the type as well; an unsupported type adds one
  // entry, not a chain of them.
  if (!mqv::IsValidMessageQueue(spec.message_queue_type, spec.mqt_kind)) {
    failures.Add(MakeValidationErr(ErrorUnsupportedType, "MessageQueueTriggerSpec.MessageQueueType",
                                   spec.message_queue_type, {"not a supported message queue type"}));
  } else {
    if (!mqv::IsValidTopic(spec.message_queue_type, spec.topic, spec.mqt_kind)) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "MessageQueueTriggerSpec.Topic", spec.topic,
                                     {"not a valid topic"}));
    }
    // The response topic is optional, while the main topic goes to the validator even when it is
    // empty.
    if (!spec.response_topic.empty() &&
        !mqv::IsValidTopic(spec.message_queue_type, spec.response_topic, spec.mqt_kind)) {
      failures.Add(MakeValidationErr(ErrorInvalidValue, "MessageQueueTriggerSpec.ResponseTopic",
                                     spec.response_topic, {"not a valid topic"}));
    }
  }
  return std::move(failures).Finish();
}

// ---------------------------------------------------------------------------------------------------------
// Kinds.

Error Validate(const Package& package) {
  Failures failures;
  failures.Splice(ValidateKubeReference("Package", package.metadata.name, package.metadata.namespace_));
  failures.Splice(Validate(package.spec));
  // Package is the one kind here whose status is checked too, after the metadata and the spec.
  failures.Splice(Validate(package.status));
  return std::move(failures).Finish();
}

Error Validate(const Function& function) {
  Failures failures;
  // Metadata failures are named "Function.Name" and "Function.Namespace" and come before those of
  // the spec.
  failures.Splice(ValidateKubeReference("Function", function.metadata.name, function.metadata.namespace_));
  failures.Splice(Validate(function.spec));
  return std::move(failures).Finish();
}

Error Validate(const Environment& environment) {
  Failures failures;
  failures.Splice(
      ValidateKubeReference("Environment", environment.metadata.name, environment.metadata.namespace_));
  failures.Splice(Validate(environment.spec));
  // Kept out of the EnvironmentSpec overload because it compares container names with the
  // Environment's own name, which is found in the metadata.
  ValidateRuntimeContainers(environment, failures);
  return std::move(failures).Finish();
}

Error Validate(const HTTPTrigger& trigger) {
  Failures failures;
  failures.Splice(ValidateKubeReference("HTTPTrigger", trigger.metadata.name, trigger.metadata.namespace_));
  failures.Splice(Validate(trigger.spec));
  return std::move(failures).Finish();
}

Error Validate(const KubernetesWatchTrigger& trigger) {
  Failures failures;
  // The trigger's own namespace may be empty here, although the watched namespace in its spec may
  // not.
  failures.Splice(
      ValidateKubeReference("KubernetesWatchTrigger", trigger.metadata.name, trigger.metadata.namespace_));
  failures.Splice(Validate(trigger.spec));
  return std::move(failures).Finish();
}

Error Validate(const TimeTrigger& trigger) {
  Failures failures;
  failures.Splice(ValidateKubeReference("TimeTrigger", trigger.metadata.name, trigger.metadata.namespace_));
  // Runs even if the metadata failed, so a bad name, cron spec and function reference are all
  // reported in one pass.
  failures.Splice(Validate(trigger.spec));
  return std::move(failures).Finish();
}

Error Validate(const MessageQueueTrigger& trigger) {
  Failures failures;
  failures.Splice(
      ValidateKubeReference("MessageQueueTrigger", trigger.metadata.name, trigger.metadata.namespace_));
  failures.Splice(Validate(trigger.spec));
  return std::move(failures).Finish();
}

// ---------------------------------------------------------------------------------------------------------
// Lists.

Error Validate(const PackageList& list) { return ValidateItems(list.items); }
// Like the other list overloads, checks the items only; the list's own metadata, kind and API
// version are not looked at.
Error Validate(const FunctionList& list) { return ValidateItems(list.items); }
Error Validate(const EnvironmentList& list) { return ValidateItems(list.items); }
Error Validate(const HTTPTriggerList& list) { return ValidateItems(list.items); }
Error Validate(const KubernetesWatchTriggerList& list) { return ValidateItems(list.items); }
Error Validate(const TimeTriggerList& list) { return ValidateItems(list.items); }
Error Validate(const MessageQueueTriggerList& list) { return ValidateItems(list.items); }

}  // namespace quarvel::apis::core::v1
