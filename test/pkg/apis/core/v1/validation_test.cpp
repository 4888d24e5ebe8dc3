/*
 * Pins down which failures validation reports for each v1 object, with their exact texts and
 * order. Builder functions return objects that pass, a case changes a few fields, and the table
 * test validates the result and compares the flattened entry texts with the expected ones. The
 * Kafka topic validator is registered before that table runs, since queue trigger checks depend on
 * it. The remaining tests cover the parts of a single entry, its text form, and the aggregate that
 * puts a header above the entries.
 */
#include "pkg/apis/core/v1/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/core/v1/codec.h"
#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"

namespace quarvel::apis::core::v1 {
namespace {

// The Kubernetes checks' pattern messages, written out as users receive them.
const std::string kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start "
    "and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
// Expected for the trigger host and for an ingress host without an asterisk, such as A.b. These
// may contain dots, unlike object names.
const std::string kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
// Expected as soon as an ingress host contains an asterisk that is not a proper leading label:
// a.*.b gets this text, while *.a.b passes. A host that is just an asterisk passes as well.
const std::string kWildcardMsg =
    "a wildcard DNS-1123 subdomain must start with '*.', followed by a valid DNS subdomain, which must "
    "consist "
    "of lower case alphanumeric characters, '-' or '.' and end with an alphanumeric character (e.g. "
    "'*.example.com', regex used for validation is "
    "'\\*\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
// Expected when the part of a key after the optional prefix is malformed, as in Bad Key with its
// space. An empty name part gets this text as well, after a message that it must be non-empty.
const std::string kNamePartMsg =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Expected when a key has more than one slash, as in a/b/c, so that it cannot be split into a
// prefix and a name.
const std::string kQualifiedNameMsg =
    "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and end with "
    "an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and '/' (e.g. "
    "'example.com/MyName')";
// Expected for the value side of a label. An empty value is valid, which is why the selector entry
// example.com/tier with an empty value passes.
const std::string kLabelValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used "
    "for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
// This is a complete entry text. Unlike the messages above, it is not wrapped in a field name, an
// error type and brackets, so the cases compare it as it stands.
const std::string kContainerNameMsg =
    "container with image same as runtime image in podspec, must have name same as environment name";

// The topic-validator registry as the process has it after start-up.
void RegisterQueueTypes() {
  // A static local is initialized once per process, so repeated calls or test repetitions register
  // the validator a single time. The lambda returns true merely to give the variable a value.
  static const bool registered = [] {
    mqtrigger::messagequeue::kafka::RegisterTopicValidator();
    return true;
  }();
  (void)registered;
}

// The texts of a failure list's entries, in order; checks that the list is flat.
std::vector<std::string> EntryTexts(const Error& err) {
  std::vector<std::string> texts;
  // No error means no entries, which is what a case with an empty expected list compares against.
  if (!err) return texts;
  // The cast yields a pointer into the error, so the list may be used only while err is alive.
  const auto* list = dynamic_cast<const ValidationErrors*>(err.node());
  if (list == nullptr) {
    // A non-fatal failure is recorded because the fatal assertion macros return without a value
    // and cannot be used in a function that returns a vector. The error's own text is returned so
    // that the caller's comparison shows it too.
    ADD_FAILURE() << "not a failure list: " << err.Text();
    return {err.Text()};
  }
  for (const Error& entry : list->entries()) {
    // Failures of nested parts, such as a reference inside a spec or an item inside a list, must
    // be merged into the outer list and not kept as a list within it.
    EXPECT_EQ(dynamic_cast<const ValidationErrors*>(entry.node()), nullptr)
        << "nested list: " << entry.Text();
    texts.push_back(entry.Text());
  }
  return texts;
}

// Builds the reference type whose name is checked. The name is not checked for the
// function-weights type.
FunctionReference NameRef(std::string name) { return {.type = "name", .name = std::move(name)}; }

// The baseline for function cases, which passes as it stands. It uses poolmgr, for which the scale
// fields are not checked, so they can stay untouched. A case that changes one field therefore gets
// entries for that field alone.
Function ValidFunction() {
  Function f;
  f.metadata.name = "hello";
  f.metadata.namespace_ = "default";
  f.spec.environment = {.namespace_ = "default", .name = "node"};
  f.spec.package.package_ref = {.namespace_ = "default", .name = "hello-pkg"};
  f.spec.invoke_strategy.strategy_type = "execution";
  f.spec.invoke_strategy.execution_strategy.executor_type = "poolmgr";
  return f;
}

// Gives a function whose scale settings are checked, which poolmgr would skip. For example, 3, 2,
// 50 yields one entry for a maximum below the minimum, while 2, 0, 50 yields two, as 0 is also not
// greater than 0. A CPU target of 0 passes, although the message names the range 1 to 100.
Function NewdeployFunction(std::int64_t min, std::int64_t max, std::int64_t cpu) {
  Function f = ValidFunction();
  // Must be a reference: with a copy the assignments below would not reach f.
  ExecutionStrategy& s = f.spec.invoke_strategy.execution_strategy;
  s.executor_type = "newdeploy";
  s.min_scale = min;
  s.max_scale = max;
  s.target_cpu_percent = cpu;
  return f;
}

// The baseline for environment cases. Version 2 lies within the accepted 1 to 3. The name node and
// the runtime image matter together, because a runtime container with that same image is expected
// to carry the environment's name.
Environment ValidEnvironment() {
  Environment e;
  e.metadata.name = "node";
  e.metadata.namespace_ = "default";
  e.spec.version = 2;
  e.spec.runtime.image = "quarvel/node-env";
  return e;
}

// Takes the pod spec as JSON text, so a case can leave out a key or set it to null. With the image
// quarvel/node-env, a container must be called node unless it has a command; a null command does
// not count as one. Containers with another image pass under other names, and so does the init
// container in the passing case. Malformed text makes the parser throw while the table is being
// built.
Environment EnvironmentWithRuntimePodSpec(const char* pod_spec) {
  Environment e = ValidEnvironment();
  e.spec.runtime.pod_spec = nlohmann::json::parse(pod_spec);
  return e;
}

// The baseline for package cases. The deployment archive has a URL, so its type and checksum are
// checked, while the source archive stays empty and is skipped. The build status has to be set
// because an empty one is rejected.
Package ValidPackage() {
  Package p;
  p.metadata.name = "hello-pkg";
  p.metadata.namespace_ = "default";
  p.spec.environment = {.namespace_ = "default", .name = "node"};
  p.spec.deployment.type = "url";
  p.spec.deployment.url = "http://storage/archive?id=1";
  p.spec.deployment.checksum = {.type = "sha256", .sum = "4f2a"};
  p.status.build_status = "succeeded";
  return p;
}

// The baseline for HTTP trigger cases. It sets the single method and leaves the method list, the
// host and the ingress settings unset, which gives no entries.
HTTPTrigger ValidHTTPTrigger() {
  HTTPTrigger t;
  t.metadata.name = "hello-get";
  t.metadata.namespace_ = "default";
  t.spec.relative_url = "/hello";
  t.spec.method = "GET";
  t.spec.function_reference = NameRef("hello");
  return t;
}

// An asterisk selects the wildcard rule, otherwise the subdomain rule applies. Ingress hosts get
// one entry per message: an asterisk, a dot and 252 capital letters make 254 characters, so the
// length and the pattern each produce an entry. The trigger's own host puts both messages into one
// entry instead.
HTTPTrigger WithIngressHost(std::string host) {
  HTTPTrigger t = ValidHTTPTrigger();
  t.spec.ingress_config.host = std::move(host);
  return t;
}

// The path must start with a slash and be a valid regular expression, each reported separately.
// The cases show that a Perl class, a back-reference and a reversed range are refused. Repetition
// is limited as well: a count of 1001 fails, and so do three nested counts of 1000, which together
// would mean a billion repetitions.
HTTPTrigger WithIngressPath(std::string path) {
  HTTPTrigger t = ValidHTTPTrigger();
  t.spec.ingress_config.path = std::move(path);
  return t;
}

// Keys and values both count towards the budget of 262144 bytes. The key k with 262143 bytes of
// value meets it exactly. Adding a second pair of two bytes to k with 262142 bytes gives 2 + 1 +
// 262142 = 262145, and that total is the bad value reported. The map is sorted by key, so entries
// come in key order: /X before a/b/c.
HTTPTrigger WithAnnotations(std::map<std::string, std::string> annotations) {
  HTTPTrigger t = ValidHTTPTrigger();
  t.spec.ingress_config.annotations = std::move(annotations);
  return t;
}

// The baseline for watch cases. The namespace in the spec is the one to watch and is required,
// separately from the trigger's own namespace in the metadata. The type is matched without regard
// to case, so POD and pod both pass, but an unsupported type is reported as it was written.
KubernetesWatchTrigger ValidWatch() {
  KubernetesWatchTrigger w;
  w.metadata.name = "pod-watch";
  w.metadata.namespace_ = "default";
  w.spec.namespace_ = "default";
  w.spec.type = "POD";
  w.spec.function_reference = NameRef("hello");
  return w;
}

// Each key and each value gets at most one entry holding all its messages, unlike annotation keys,
// which get one entry per message. An empty key shows this: both the non-empty rule and the
// pattern appear inside one pair of brackets.
KubernetesWatchTrigger WatchWithLabels(std::map<std::string, std::string> labels) {
  KubernetesWatchTrigger w = ValidWatch();
  w.spec.label_selector = std::move(labels);
  return w;
}

// The cases accept five fields, six fields with seconds first, descriptors such as @daily, and a
// leading TZ= or CRON_TZ= zone. Four fields, an empty text, a minute of 60 and a zone name that is
// not in the zone database each give the same single entry.
TimeTrigger CronTrigger(std::string cron) {
  TimeTrigger t;
  t.metadata.name = "every-five";
  t.metadata.namespace_ = "default";
  t.spec.cron = std::move(cron);
  t.spec.function_reference = NameRef("hello");
  return t;
}

// All three parameters are strings, so swapped arguments still compile; the order is kind, type,
// topic. The kind decides which types are allowed and whether topics are checked. With keda, the
// type aws-sqs-queue passes and the topic .. is ignored. With quarvel or an empty kind, kafka has
// its topics checked and aws-sqs-queue is refused.
MessageQueueTrigger QueueTrigger(std::string kind, std::string type, std::string topic) {
  MessageQueueTrigger m;
  m.metadata.name = "orders";
  m.metadata.namespace_ = "default";
  m.spec.function_reference = NameRef("hello");
  m.spec.mqt_kind = std::move(kind);
  m.spec.message_queue_type = std::move(type);
  m.spec.topic = std::move(topic);
  return m;
}

// Used where a case depends on a key being present but empty, as with an empty hpaMetrics list,
// which makes the strategy count as set.
template <typename T>
T Decode(const char* json) {
  // A decoding failure is recorded and a default object returned, so the rest of the table can
  // still be built.
  Result<T> value = Unmarshal<T>(json);
  EXPECT_TRUE(value.ok()) << value.error().Text();
  return value.ok() ? *value : T{};
}

// Takes the object by value, applies the change and hands the result back, so a case can be
// written as one expression. Each case works on its own copy and cannot affect another one.
template <typename T, typename Mutate>
T With(T value, Mutate mutate) {
  mutate(value);
  return value;
}

// One row of the table. The object to validate is hidden behind a function without parameters, so
// rows for functions, packages, triggers and lists can share a single array.
struct Case {
  std::string name;
  std::function<Error()> validate;
  std::vector<std::string> want;  // entry texts in order; empty: no error
};

// Moves the object into the closure and picks the Validate overload from its type. Validation runs
// when the loop calls the closure, not while the table is built. The captured object is const
// inside the lambda, so Validate has to accept a const object.
template <typename T>
std::function<Error()> Of(T value) {
  return [value = std::move(value)] { return Validate(value); };
}

TEST(ValidateTest, EntriesAndTheirOrder) {
  // Must come before the loop, because the queue trigger rows expect kafka to be a known type with
  // a topic check.
  RegisterQueueTypes();
  const Case cases[] = {
      // Function.
      {"valid function", Of(ValidFunction()), {}},
      {"function name with a dot",
       Of(With(ValidFunction(), [](Function& f) { f.metadata.name = "my.func"; })),
       {"Function.Name: Invalid value: my.func: [must not contain dots]"}},
      {"empty function name",
       Of(With(ValidFunction(), [](Function& f) { f.metadata.name = ""; })),
       {"Function.Name: Invalid value: : [" + kLabelMsg + "]"}},
      {"function name too long but well formed",
       Of(With(ValidFunction(), [](Function& f) { f.metadata.name = std::string(64, 'a'); })),
       {"Function.Name: Invalid value: " + std::string(64, 'a') + ": [must be no more than 63 characters]"}},
      {"function name too long and badly formed gives both messages in one entry",
       Of(With(ValidFunction(), [](Function& f) { f.metadata.name = std::string(64, 'A'); })),
       {"Function.Name: Invalid value: " + std::string(64, 'A') + ": [must be no more than 63 characters " +
        kLabelMsg + "]"}},
      {"function without environment or package reference",
       Of(With(ValidFunction(),
               [](Function& f) {
                 // Both references are fully unset, which means not given and is accepted. The
                 // next two cases show that setting any one part makes the name required.
                 f.spec.environment = {};
                 f.spec.package = {};
               })),
       {}},
      {"environment reference with only a namespace",
       Of(With(ValidFunction(), [](Function& f) { f.spec.environment.name = ""; })),
       {"EnvironmentReference.Name: Invalid value: : [" + kLabelMsg + "]"}},
      {"package reference with only a function name",
       Of(With(ValidFunction(),
               [](Function& f) {
                 // The whole package part is cleared first, because the reference from the
                 // baseline would otherwise supply a valid name. The function name alone then
                 // makes the part count as set, and the empty reference name is reported.
                 f.spec.package = {};
                 f.spec.package.function_name = "main";
               })),
       {"PackageRef.Name: Invalid value: : [" + kLabelMsg + "]"}},
      {"every function rule, in order",
       Of(With(
           ValidFunction(),
           [](Function& f) {
             // This case breaks each rule at once to fix the order of the entries: the object's
             // own name, then the references, the strategy, the scale settings and at last the pod
             // spec. A dotted name that is otherwise well formed gets the short message about dots
             // instead of the full pattern.
             f.metadata.name = "my.func";
             // The empty namespace gives no entry, so the capital letter in the name is the single
             // failure here.
             f.spec.environment = {.namespace_ = "", .name = "Env"};
             f.spec.package.package_ref = {.namespace_ = "", .name = "pkg_1"};
             // The first secret is valid and leaves no entry, which shows that each element is
             // checked on its own.
             f.spec.secrets = {{.namespace_ = "default", .name = "ok"}, {.namespace_ = "", .name = "s.1"}};
             // Within one reference the name is reported before the namespace, and here both fail.
             f.spec.configmaps = {{.namespace_ = "x.y", .name = ""}};
             f.spec.invoke_strategy.strategy_type = "exec";
             ExecutionStrategy& s = f.spec.invoke_strategy.execution_strategy;
             // A valid executor type, so it gives no entry itself. It brings in the scale rules
             // and also requires a pod spec, which the baseline lacks; that is the last expected
             // entry.
             s.executor_type = "container";
             s.min_scale = -1;
             // Fails for not being greater than 0, but 0 is not below the minimum of -1, so the
             // entry comparing the two scales does not appear.
             s.max_scale = 0;
             s.target_cpu_percent = 150;
           })),
       {"Function.Name: Invalid value: my.func: [must not contain dots]",
        "EnvironmentReference.Name: Invalid value: Env: [" + kLabelMsg + "]",
        "PackageRef.Name: Invalid value: pkg_1: [" + kLabelMsg + "]",
        "SecretReference.Name: Invalid value: s.1: [must not contain dots]",
        "ConfigMapReference.Name: Invalid value: : [" + kLabelMsg + "]",
        "ConfigMapReference.Namespace: Invalid value: x.y: [must not contain dots]",
        "InvokeStrategy.StrategyType: Unsupported type: exec: [not a valid valid strategy]",
        "ExecutionStrategy.MinScale: Invalid value: -1: [minimum scale must be greater than or equal to 0]",
        "ExecutionStrategy.MaxScale: Invalid value: 0: [maximum scale must be greater than 0]",
        "ExecutionStrategy.TargetCPUPercent: Invalid value: 150: [TargetCPUPercent must be a value between 1 "
        "- "
        "100]",
        "FunctionSpec.PodSpec: Invalid object: : [executor type container requires a pod spec]"}},
      {"container executor with a pod spec",
       Of(With(NewdeployFunction(0, 1, 0),
               [](Function& f) {
                 // Replaces the executor on a function with scales 0 and 1 and a CPU target of 0,
                 // values that pass the scale rules, so the pod spec is what this case is about.
                 f.spec.invoke_strategy.execution_strategy.executor_type = "container";
                 // A pod spec that is present is enough, even with no containers in it. The inner
                 // pair starts with a string, so the JSON library builds an object and not an
                 // array.
                 f.spec.pod_spec = nlohmann::json{{"containers", nlohmann::json::array()}};
               })),
       {}},
      // An entirely unset strategy is not checked; an empty but present metric list makes it set.
      {"unset invoke strategy",
       Of(Decode<Function>(
           R"({"metadata":{"name":"hello"},"spec":{"InvokeStrategy":{"ExecutionStrategy":{}}}})")),
       {}},
      {"invoke strategy set only by an empty metric list",
       Of(Decode<Function>(
           R"({"metadata":{"name":"hello"},"spec":{"InvokeStrategy":{"ExecutionStrategy":{"hpaMetrics":[]}}}})")),
       {"InvokeStrategy.StrategyType: Unsupported type: : [not a valid valid strategy]",
        "ExecutionStrategy.ExecutorType: Unsupported type: : [not a valid executor type]"}},
      {"empty executor type",
       Of(With(ValidFunction(),
               [](Function& f) { f.spec.invoke_strategy.execution_strategy.executor_type = ""; })),
       {"ExecutionStrategy.ExecutorType: Unsupported type: : [not a valid executor type]"}},
      {"maximum scale 0 below minimum 2 gives both scale entries",
       Of(NewdeployFunction(2, 0, 50)),
       {"ExecutionStrategy.MaxScale: Invalid value: 0: [maximum scale must be greater than 0]",
        "ExecutionStrategy.MaxScale: Invalid value: 0: [maximum scale must be greater than or equal to "
        "minimum "
        "scale]"}},
      {"maximum scale below minimum",
       Of(NewdeployFunction(3, 2, 50)),
       {"ExecutionStrategy.MaxScale: Invalid value: 2: [maximum scale must be greater than or equal to "
        "minimum "
        "scale]"}},
      {"target CPU 0", Of(NewdeployFunction(1, 1, 0)), {}},
      {"target CPU 100", Of(NewdeployFunction(1, 1, 100)), {}},
      {"target CPU 101",
       Of(NewdeployFunction(1, 1, 101)),
       {"ExecutionStrategy.TargetCPUPercent: Invalid value: 101: [TargetCPUPercent must be a value between 1 "
        "- "
        "100]"}},
      {"target CPU -1",
       Of(NewdeployFunction(1, 1, -1)),
       {"ExecutionStrategy.TargetCPUPercent: Invalid value: -1: [TargetCPUPercent must be a value between 1 "
        "- "
        "100]"}},
      {"scale rules do not apply to poolmgr",
       Of(With(NewdeployFunction(-1, 0, 101),
               [](Function& f) { f.spec.invoke_strategy.execution_strategy.executor_type = "poolmgr"; })),
       {}},

      // Package.
      {"valid package", Of(ValidPackage()), {}},
      {"package with an empty environment reference",
       Of(With(ValidPackage(), [](Package& p) { p.spec.environment = {}; })),
       {"EnvironmentReference.Name: Invalid value: : [" + kLabelMsg + "]"}},
      {"every package rule, in order",
       Of(With(ValidPackage(),
               [](Package& p) {
                 // The expected entries follow the fields: name, environment reference, source
                 // archive, deployment archive, build status.
                 p.metadata.name = "Pkg";
                 // The name keeps its valid value, so just the namespace is reported. It has a dot
                 // and capitals, and therefore gets the full pattern message rather than the one
                 // about dots.
                 p.spec.environment.namespace_ = "Bad.NS";
                 // The two literal bytes make the archive non-empty, which is what causes its type
                 // and checksum to be checked. The checksum type is reported even though no sum is
                 // given.
                 p.spec.source = {.type = "zip", .literal = {'P', 'K'}, .checksum = {.type = "md5"}};
                 // A sum without a type counts as a checksum and fails on its empty type. A
                 // checksum with neither is accepted, as a later case shows.
                 p.spec.deployment.checksum = {.type = "", .sum = "4f2a"};
                 p.status.build_status = "";
               })),
       {"Package.Name: Invalid value: Pkg: [" + kLabelMsg + "]",
        "EnvironmentReference.Namespace: Invalid value: Bad.NS: [" + kLabelMsg + "]",
        "Archive.Type: Unsupported type: zip: [not a valid archive type]",
        "Checksum.Type: Unsupported type: md5: [not a valid checksum type]",
        "Checksum.Type: Unsupported type: : [not a valid checksum type]",
        "PackageStatus.BuildStatus: Unsupported type: : [not a valid build status]"}},
      {"archives without content are not checked",
       Of(With(ValidPackage(),
               [](Package& p) {
                 // The same unsupported types as in the previous case, but without literal or URL.
                 // The archive is empty, so neither type is reported.
                 p.spec.source = {.type = "zip", .checksum = {.type = "md5"}};
                 // Empties the other archive too, so a package with no content at all still
                 // passes.
                 p.spec.deployment = {};
               })),
       {}},
      {"URL archive without a checksum",
       Of(With(ValidPackage(), [](Package& p) { p.spec.deployment.checksum = {}; })),
       {}},
      {"literal archive type",
       Of(With(ValidPackage(),
               [](Package& p) {
                 // Assigning a whole archive also drops the URL and the checksum of the baseline,
                 // leaving literal content without a checksum.
                 p.spec.deployment = {.type = "literal", .literal = {'P', 'K'}};
               })),
       {}},
      {"build status pending",
       Of(With(ValidPackage(), [](Package& p) { p.status.build_status = "pending"; })),
       {}},
      {"build status running",
       Of(With(ValidPackage(), [](Package& p) { p.status.build_status = "running"; })),
       {}},
      {"build status failed",
       Of(With(ValidPackage(), [](Package& p) { p.status.build_status = "failed"; })),
       {}},
      {"build status none", Of(With(ValidPackage(), [](Package& p) { p.status.build_status = "none"; })), {}},
      {"build status in capitals",
       Of(With(ValidPackage(), [](Package& p) { p.status.build_status = "Succeeded"; })),
       {"PackageStatus.BuildStatus: Unsupported type: Succeeded: [not a valid build status]"}},

      // Environment.
      {"valid environment", Of(ValidEnvironment()), {}},
      {"environment version 0",
       Of(With(ValidEnvironment(), [](Environment& e) { e.spec.version = 0; })),
       {"EnvironmentSpec.Version: Invalid value: 0: [not a valid environment version]"}},
      {"environment version 1", Of(With(ValidEnvironment(), [](Environment& e) { e.spec.version = 1; })), {}},
      {"environment version 3", Of(With(ValidEnvironment(), [](Environment& e) { e.spec.version = 3; })), {}},
      {"every environment rule, in order",
       Of(With(
           EnvironmentWithRuntimePodSpec(R"({"containers":[{"name":"other","image":"quarvel/node-env"}]})"),
           [](Environment& e) {
             // The rename also changes the name that the runtime container has to match. The
             // container is called other, so it fails against both node and Env and yields the
             // last entry.
             e.metadata.name = "Env";
             // One above the highest accepted version; 0, just below the lowest, is covered by its
             // own case.
             e.spec.version = 4;
             e.spec.runtime.load_endpoint_port = 70000;
             // One above the highest port, where 65535 is still accepted by the next case.
             e.spec.runtime.function_endpoint_port = 65536;
             e.spec.allowed_functions_per_container = "many";
             e.spec.poolsize = -1;
             e.spec.termination_grace_period = -5;
           })),
       {"Environment.Name: Invalid value: Env: [" + kLabelMsg + "]",
        "EnvironmentSpec.Version: Invalid value: 4: [not a valid environment version]",
        "Runtime.LoadEndpointPort: Invalid value: 70000: [must be between 1 and 65535, inclusive]",
        "Runtime.FunctionEndpointPort: Invalid value: 65536: [must be between 1 and 65535, inclusive]",
        "EnvironmentSpec.AllowedFunctionsPerContainer: Unsupported type: many: [not a valid value]",
        "EnvironmentSpec.Poolsize: Invalid value: -1: [must be greater than or equal to 0]",
        "EnvironmentSpec.TerminationGracePeriod: Invalid value: -5: [must be greater than or equal to 0]",
        kContainerNameMsg}},
      {"environment settings at their bounds",
       Of(With(ValidEnvironment(),
               [](Environment& e) {
                 // Boundary values that must pass: the highest and the lowest port, and a pool
                 // size of 0, whereas -1 is refused above.
                 e.spec.runtime.load_endpoint_port = 65535;
                 e.spec.runtime.function_endpoint_port = 1;
                 e.spec.allowed_functions_per_container = "infinite";
                 e.spec.poolsize = 0;
               })),
       {}},
      {"runtime pod spec containers that pass",
       Of(EnvironmentWithRuntimePodSpec(R"({
           "containers": [
             {"name": "node", "image": "quarvel/node-env"},
             {"name": "sidecar", "image": "quarvel/node-env", "command": ["/sidecar"]},
             {"name": "proxy", "image": "envoy"}
           ],
           "initContainers": [{"name": "init", "image": "quarvel/node-env"}]})")),
       {}},
      {"one entry per misnamed runtime container",
       Of(EnvironmentWithRuntimePodSpec(R"({"containers": [
           {"name": "a", "image": "quarvel/node-env"},
           {"image": "quarvel/node-env", "command": null}]})")),
       {kContainerNameMsg, kContainerNameMsg}},

      // HTTPTrigger.
      {"valid HTTP trigger", Of(ValidHTTPTrigger()), {}},
      {"lower-case entry among the methods",
       Of(With(ValidHTTPTrigger(),
               [](HTTPTrigger& t) {
                 // Methods are compared with regard to case, so GET passes and get is reported as
                 // written.
                 t.spec.methods = {"GET", "get"};
                 // An empty single method gives no entry, which leaves the list as the sole source
                 // of failures.
                 t.spec.method = "";
               })),
       {"HTTPTriggerSpec.Method: Unsupported type: get: [not a valid HTTP method]"}},
      {"all nine methods",
       Of(With(ValidHTTPTrigger(),
               [](HTTPTrigger& t) {
                 // The full set of accepted methods; the single method keeps its baseline value
                 // GET alongside the list.
                 t.spec.methods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                   "DELETE", "CONNECT", "OPTIONS", "TRACE"};
               })),
       {}},
      {"every HTTP trigger rule, in order",
       Of(With(ValidHTTPTrigger(),
               [](HTTPTrigger& t) {
                 // Sets up failures from the name down to the annotations. The expected order puts
                 // the function reference before the host, and the ingress path before the ingress
                 // host.
                 t.metadata.name = "h.t";
                 // Entries for the list come before the one for the single method, though both
                 // carry the same field name: FETCH, then post.
                 t.spec.methods = {"FETCH"};
                 t.spec.method = "post";
                 // With an empty type the name is not checked, so one entry appears although the
                 // name is empty too.
                 t.spec.function_reference = {};
                 t.spec.host = "Example.com";
                 // Breaks both path rules: there is no leading slash, and the group is never
                 // closed. The result is two entries with the same bad value.
                 t.spec.ingress_config.path = "api(";
                 t.spec.ingress_config.host = "A.b";
                 t.spec.ingress_config.annotations = {{"Bad Key", "x"}};
               })),
       {"HTTPTrigger.Name: Invalid value: h.t: [must not contain dots]",
        "HTTPTriggerSpec.Method: Unsupported type: FETCH: [not a valid HTTP method]",
        "HTTPTriggerSpec.Method: Unsupported type: post: [not a valid HTTP method]",
        "FunctionReference.Type: Unsupported type: : [not a valid function reference type]",
        "HTTPTriggerSpec.Host: Invalid value: Example.com: [" + kSubdomainMsg + "]",
        "HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: api(: [must be an absolute path]",
        "HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: api(: [must be a valid regex]",
        "HTTPTriggerSpec.IngressConfig.IngressRule.Host: Invalid value: A.b: [" + kSubdomainMsg + "]",
        "HTTPTriggerSpec.IngressConfig.Annotations.key: Invalid value: Bad Key: [" + kNamePartMsg + "]"}},
      {"function weights are not checked",
       Of(With(ValidHTTPTrigger(),
               [](HTTPTrigger& t) {
                 // For this reference type neither the malformed name nor the dotted function name
                 // with its weight of -5 produces an entry.
                 t.spec.function_reference = {
                     .type = "function-weights", .name = "Not A Name", .function_weights = {{"a.b", -5}}};
               })),
       {}},
      {"function reference without a name",
       Of(With(ValidHTTPTrigger(), [](HTTPTrigger& t) { t.spec.function_reference = NameRef(""); })),
       {"FunctionReference.Name: Invalid value: : [" + kLabelMsg + "]"}},
      {"trigger host gives one entry with all messages",
       Of(With(ValidHTTPTrigger(), [](HTTPTrigger& t) { t.spec.host = std::string(254, 'A'); })),
       {"HTTPTriggerSpec.Host: Invalid value: " + std::string(254, 'A') +
        ": [must be no more than 253 characters " + kSubdomainMsg + "]"}},
      {"ingress host *", Of(WithIngressHost("*")), {}},
      {"ingress host *.a.b", Of(WithIngressHost("*.a.b")), {}},
      {"ingress host a.b", Of(WithIngressHost("a.b")), {}},
      {"ingress host a.*.b",
       Of(WithIngressHost("a.*.b")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Host: Invalid value: a.*.b: [" + kWildcardMsg + "]"}},
      {"ingress host A.b",
       Of(WithIngressHost("A.b")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Host: Invalid value: A.b: [" + kSubdomainMsg + "]"}},
      {"ingress host gives one entry per message",
       Of(WithIngressHost("*." + std::string(252, 'A'))),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Host: Invalid value: *." + std::string(252, 'A') +
            ": [must be no more than 253 characters]",
        "HTTPTriggerSpec.IngressConfig.IngressRule.Host: Invalid value: *." + std::string(252, 'A') + ": [" +
            kWildcardMsg + "]"}},
      {"ingress path with alternation", Of(WithIngressPath("/api/(v1|v2)/[[:alnum:]]+.*")), {}},
      {"relative ingress path",
       Of(WithIngressPath("hello")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: hello: [must be an absolute path]"}},
      {"ingress path with a Perl class",
       Of(WithIngressPath("/\\d+")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: /\\d+: [must be a valid regex]"}},
      {"ingress path with a reversed range",
       Of(WithIngressPath("/[z-a]")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: /[z-a]: [must be a valid regex]"}},
      {"ingress path with a repetition count over 1000",
       Of(WithIngressPath("/a{1001}")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: /a{1001}: [must be a valid regex]"}},
      {"ingress path whose nested repetitions would blow up",
       Of(WithIngressPath("/((a{1000}){1000}){1000}")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: /((a{1000}){1000}){1000}: [must be a "
        "valid regex]"}},
      {"ingress path with a back-reference",
       Of(WithIngressPath("/(a)\\1")),
       {"HTTPTriggerSpec.IngressConfig.IngressRule.Path: Invalid value: /(a)\\1: [must be a valid regex]"}},
      {"annotations of exactly the budget", Of(WithAnnotations({{"k", std::string(262143, 'v')}})), {}},
      {"annotations one byte over the budget",
       Of(WithAnnotations({{"a", "1"}, {"k", std::string(262142, 'v')}})),
       {"HTTPTriggerSpec.IngressConfig.Annotations.value: Invalid value: 262145: [must have at most 262144 "
        "characters]"}},
      {"annotation keys are checked in lower case",
       Of(WithAnnotations({{"Example/Key", "v"}, {"Ingress.Example.COM/Rewrite-Target", "/"}})),
       {}},
      {"annotation keys: one entry per message, bad value as written",
       Of(WithAnnotations({{"/X", ""}, {"a/b/c", ""}})),
       {"HTTPTriggerSpec.IngressConfig.Annotations.key: Invalid value: /X: [prefix part must be non-empty]",
        "HTTPTriggerSpec.IngressConfig.Annotations.key: Invalid value: a/b/c: [" + kQualifiedNameMsg + "]"}},

      // KubernetesWatchTrigger.
      {"valid watch trigger", Of(ValidWatch()), {}},
      {"watch type in lower case",
       Of(With(ValidWatch(), [](KubernetesWatchTrigger& w) { w.spec.type = "pod"; })),
       {}},
      {"watch types in mixed case",
       Of(With(ValidWatch(), [](KubernetesWatchTrigger& w) { w.spec.type = "ReplicationController"; })),
       {}},
      {"unsupported watch type keeps its case",
       Of(With(ValidWatch(), [](KubernetesWatchTrigger& w) { w.spec.type = "Deployment"; })),
       {"KubernetesWatchTriggerSpec.Type: Unsupported type: Deployment: [not a valid supported type]"}},
      {"watch trigger without a namespace to watch",
       Of(With(ValidWatch(), [](KubernetesWatchTrigger& w) { w.spec.namespace_ = ""; })),
       {"KubernetesWatchTriggerSpec.Namespace: Invalid value: : [" + kLabelMsg + "]"}},
      {"label selector app=web", Of(WatchWithLabels({{"app", "web"}, {"example.com/tier", ""}})), {}},
      {"label key with two slashes",
       Of(WatchWithLabels({{"a/b/c", "web"}})),
       {"KubernetesWatchTriggerSpec.LabelSelector.Key: Invalid value: a/b/c: [" + kQualifiedNameMsg + "]"}},
      {"label value of 64 characters",
       Of(WatchWithLabels({{"app", std::string(64, 'v')}})),
       {"KubernetesWatchTriggerSpec.LabelSelector.Value: Invalid value: " + std::string(64, 'v') +
        ": [must be no more than 63 characters]"}},
      {"label key and value: one entry each, all messages",
       Of(WatchWithLabels({{"", "bad value!"}})),
       {"KubernetesWatchTriggerSpec.LabelSelector.Key: Invalid value: : [name part must be non-empty " +
            kNamePartMsg + "]",
        "KubernetesWatchTriggerSpec.LabelSelector.Value: Invalid value: bad value!: [" + kLabelValueMsg +
            "]"}},
      {"every watch trigger rule, in order",
       Of(With(WatchWithLabels({{"a/b/c", "-x"}}),
               [](KubernetesWatchTrigger& w) {
                 // The base object brings a label whose key and value both fail, and the key is
                 // reported first. The label entries stand between the watched namespace and the
                 // function reference.
                 w.metadata.name = "W";
                 w.spec.type = "Deployment";
                 // Well formed apart from the dot, so it gets the short message about dots.
                 w.spec.namespace_ = "kube.system";
                 // The reference keeps the valid name hello, so the type is what fails.
                 w.spec.function_reference.type = "names";
               })),
       {"KubernetesWatchTrigger.Name: Invalid value: W: [" + kLabelMsg + "]",
        "KubernetesWatchTriggerSpec.Type: Unsupported type: Deployment: [not a valid supported type]",
        "KubernetesWatchTriggerSpec.Namespace: Invalid value: kube.system: [must not contain dots]",
        "KubernetesWatchTriggerSpec.LabelSelector.Key: Invalid value: a/b/c: [" + kQualifiedNameMsg + "]",
        "KubernetesWatchTriggerSpec.LabelSelector.Value: Invalid value: -x: [" + kLabelValueMsg + "]",
        "FunctionReference.Type: Unsupported type: names: [not a valid function reference type]"}},

      // TimeTrigger.
      {"cron every fifth minute", Of(CronTrigger("*/5 * * * *")), {}},
      {"cron with seconds", Of(CronTrigger("0 */5 * * * *")), {}},
      {"cron @every 1m", Of(CronTrigger("@every 1m")), {}},
      {"cron @daily with a zone", Of(CronTrigger("CRON_TZ=Europe/Berlin @daily")), {}},
      {"cron with a zone", Of(CronTrigger("TZ=America/New_York 0 9 * * MON-FRI")), {}},
      {"cron of four fields",
       Of(CronTrigger("* * * *")),
       {"TimeTriggerSpec.Cron: Invalid value: * * * *: [not a valid cron spec]"}},
      {"empty cron", Of(CronTrigger("")), {"TimeTriggerSpec.Cron: Invalid value: : [not a valid cron spec]"}},
      {"cron minute out of range",
       Of(CronTrigger("60 * * * *")),
       {"TimeTriggerSpec.Cron: Invalid value: 60 * * * *: [not a valid cron spec]"}},
      {"cron zone outside the zone database",
       Of(CronTrigger("TZ=../../../etc/passwd * * * * *")),
       {"TimeTriggerSpec.Cron: Invalid value: TZ=../../../etc/passwd * * * * *: [not a valid cron spec]"}},
      {"every time trigger rule, in order",
       Of(With(CronTrigger("@every"),
               [](TimeTrigger& t) {
                 // The base trigger uses @every without a duration, which is not a valid schedule,
                 // so the cron entry falls between the two names.
                 t.metadata.name = "T_1";
                 // The type remains name, hence the name is checked and its capital letter
                 // reported.
                 t.spec.function_reference.name = "Hello";
               })),
       {"TimeTrigger.Name: Invalid value: T_1: [" + kLabelMsg + "]",
        "TimeTriggerSpec.Cron: Invalid value: @every: [not a valid cron spec]",
        "FunctionReference.Name: Invalid value: Hello: [" + kLabelMsg + "]"}},

      // MessageQueueTrigger.
      {"valid queue trigger", Of(QueueTrigger("quarvel", "kafka", "orders")), {}},
      {"KEDA kafka trigger with an empty topic", Of(QueueTrigger("keda", "kafka", "")), {}},
      {"KEDA trigger of another scaler type", Of(QueueTrigger("keda", "aws-sqs-queue", "..")), {}},
      {"kafka topic ..",
       Of(QueueTrigger("", "kafka", "..")),
       {"MessageQueueTriggerSpec.Topic: Invalid value: ..: [not a valid topic]"}},
      {"unsupported type leaves the topics unchecked",
       Of(With(QueueTrigger("quarvel", "sqs", ".."),
               [](MessageQueueTrigger& m) { m.spec.response_topic = "."; })),
       {"MessageQueueTriggerSpec.MessageQueueType: Unsupported type: sqs: [not a supported message queue "
        "type]"}},
      {"KEDA kind is exact",
       Of(QueueTrigger("KEDA", "aws-sqs-queue", "orders")),
       {"MessageQueueTriggerSpec.MessageQueueType: Unsupported type: aws-sqs-queue: [not a supported message "
        "queue type]"}},
      {"not a KEDA scaler type",
       Of(QueueTrigger("keda", "sqs", "")),
       {"MessageQueueTriggerSpec.MessageQueueType: Unsupported type: sqs: [not a supported message queue "
        "type]"}},
      {"error topic is not checked",
       Of(With(QueueTrigger("quarvel", "kafka", "orders"),
               [](MessageQueueTrigger& m) { m.spec.error_topic = ".."; })),
       {}},
      {"every queue trigger rule, in order",
       Of(With(QueueTrigger("", "kafka", "a"),
               [](MessageQueueTrigger& m) {
                 // The baseline name orders stays valid, so the metadata contributes a single
                 // entry, for the namespace.
                 m.metadata.namespace_ = "Default";
                 m.spec.function_reference.type = "fn";
                 // The response topic goes through the same check as the topic and is reported
                 // after it. The topic a given to the builder is refused too, and both come after
                 // the function reference. The error topic has no such check.
                 m.spec.response_topic = "-reply";
               })),
       {"MessageQueueTrigger.Namespace: Invalid value: Default: [" + kLabelMsg + "]",
        "FunctionReference.Type: Unsupported type: fn: [not a valid function reference type]",
        "MessageQueueTriggerSpec.Topic: Invalid value: a: [not a valid topic]",
        "MessageQueueTriggerSpec.ResponseTopic: Invalid value: -reply: [not a valid topic]"}},

      // Lists.
      {"empty function list", Of(FunctionList{}), {}},
      {"empty environment list", Of(EnvironmentList{}), {}},
      {"empty package list", Of(PackageList{}), {}},
      {"empty HTTP trigger list", Of(HTTPTriggerList{}), {}},
      {"empty watch trigger list", Of(KubernetesWatchTriggerList{}), {}},
      {"empty time trigger list", Of(TimeTriggerList{}), {}},
      {"empty queue trigger list", Of(MessageQueueTriggerList{}), {}},
      {"valid items", Of(MessageQueueTriggerList{.items = {QueueTrigger("keda", "redis", "")}}), {}},
      {"list entries follow the items",
       Of(FunctionList{
           .items = {With(ValidFunction(), [](Function& f) { f.metadata.name = "a.b"; }), ValidFunction(),
                     With(NewdeployFunction(2, 0, 0), [](Function& f) { f.metadata.namespace_ = "N"; })}}),
       {"Function.Name: Invalid value: a.b: [must not contain dots]",
        "Function.Namespace: Invalid value: N: [" + kLabelMsg + "]",
        "ExecutionStrategy.MaxScale: Invalid value: 0: [maximum scale must be greater than 0]",
        "ExecutionStrategy.MaxScale: Invalid value: 0: [maximum scale must be greater than or equal to "
        "minimum "
        "scale]"}},
      {"time trigger list",
       Of(TimeTriggerList{
           .items = {CronTrigger("* * * *"), CronTrigger("@hourly"), CronTrigger("61 * * * *")}}),
       {"TimeTriggerSpec.Cron: Invalid value: * * * *: [not a valid cron spec]",
        "TimeTriggerSpec.Cron: Invalid value: 61 * * * *: [not a valid cron spec]"}},
  };
  for (const Case& c : cases) {
    const Error err = c.validate();
    // Compares texts, number and order in one step, so an additional, lost or moved entry fails.
    // The case name is printed because the loop sets no trace.
    EXPECT_EQ(EntryTexts(err), c.want) << c.name;
    // Not covered by the line above: an error holding an empty list would also give no texts, yet
    // it must not count as a failure. Valid objects have to return no error at all.
    EXPECT_EQ(err.ok(), c.want.empty()) << c.name;
  }
}

// Callers can read an entry's parts without taking its text apart, so the fields are checked one
// by one here.
TEST(ValidateTest, EntriesCarryTheirParts) {
  // The maximum of 5 is above the minimum of -2 and a CPU target of 0 is accepted, so the scale
  // settings give exactly one entry. Together with the dotted name that makes two.
  Function f = NewdeployFunction(-2, 5, 0);
  f.metadata.name = "my.func";
  const std::vector<Error> entries = ValidationEntries(Validate(f));
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(entries.size(), 2u);
  const auto* name = As<ValidationError>(entries[0]);
  // Stops the test before a null pointer is dereferenced, should the entry be of another error
  // type.
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->type, ErrorInvalidValue);
  EXPECT_EQ(name->field, "Function.Name");
  EXPECT_EQ(name->bad_value, "my.func");
  // The brackets are part of the stored detail, not added when the text is built.
  EXPECT_EQ(name->detail, "[must not contain dots]");
  const auto* scale = As<ValidationError>(entries[1]);
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->field, "ExecutionStrategy.MinScale");
  // A numeric bad value is kept as decimal text, so it is compared with a string.
  EXPECT_EQ(scale->bad_value, "-2");
}

// Covers the text built from field, type, bad value and detail. Several details are joined by a
// space inside one pair of brackets, and no details still leave an empty pair. An entry
// constructed directly with an empty detail ends after the bad value. Type codes outside the known
// ones, such as 7 and -1, give the unknown error type text instead of failing.
TEST(ValidationErrorTest, TextForms) {
  const struct {
    ValidationError error;
    std::string text;
  } cases[] = {
      {MakeValidationErr(ErrorUnsupportedType, "Checksum.Type", "md5", {"not a valid checksum type"}),
       "Checksum.Type: Unsupported type: md5: [not a valid checksum type]"},
      {MakeValidationErr(ErrorInvalidValue, "EnvironmentSpec.Poolsize", std::int64_t{-3}),
       "EnvironmentSpec.Poolsize: Invalid value: -3: []"},
      {MakeValidationErr(ErrorInvalidObject, "FunctionSpec.PodSpec", "", {"first", "second"}),
       "FunctionSpec.PodSpec: Invalid object: : [first second]"},
      {MakeValidationErr(7, "Some.Field", "v", {"why"}), "Some.Field: Unknown error type: v: [why]"},
      {MakeValidationErr(-1, "Some.Field", std::int64_t{42}), "Some.Field: Unknown error type: 42: []"},
      {ValidationError(ErrorInvalidValue, "Some.Field", "v", ""), "Some.Field: Invalid value: v"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.Text(), c.text);
}

TEST(AggregateValidationErrorsTest, HeaderAndOneLinePerEntry) {
  // Aggregating no error gives no error, so callers can wrap a validation result without testing
  // it first.
  EXPECT_TRUE(AggregateValidationErrors("Function", Error()).ok());

  Function f = ValidFunction();
  // Two failures in separate parts of the object, so that the aggregate has more than one line to
  // show.
  f.metadata.name = "my.func";
  f.spec.invoke_strategy.execution_strategy.executor_type = "lambda";
  const Error aggregate = AggregateValidationErrors("Function", Validate(f));
  // The header names the object as given in the first argument. Each entry follows on its own line
  // after an asterisk, and the last line ends with a newline too.
  EXPECT_EQ(aggregate.Text(),
            "Invalid quarvel Function object:\n"
            "* Function.Name: Invalid value: my.func: [must not contain dots]\n"
            "* ExecutionStrategy.ExecutorType: Unsupported type: lambda: [not a valid executor type]\n");
  // The aggregate can be taken apart again: its entries come back as separate errors without the
  // header, and the next line checks that they keep their type.
  ASSERT_EQ(ValidationEntries(aggregate).size(), 2u);
  // The vector is a temporary, so the pointer may be used just within this statement, where it is
  // compared with null.
  EXPECT_NE(As<ValidationError>(ValidationEntries(aggregate)[1]), nullptr);

  // Any other error is one entry; an aggregate given to an aggregate stays flat.
  EXPECT_EQ(AggregateValidationErrors("Watch", New("boom")).Text(),
            "Invalid quarvel Watch object:\n* boom\n");
  // The second header replaces the first and the entries are not indented or wrapped again, so
  // with the same object name the text does not change.
  EXPECT_EQ(AggregateValidationErrors("Function", aggregate).Text(), aggregate.Text());
}

}  // namespace
}  // namespace quarvel::apis::core::v1
