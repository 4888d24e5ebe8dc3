/*
 * Pins how the API records convert to and from JSON. The golden tests build one object by hand per
 * kind and compare it with a fixture file in both directions. The codec tests then cover the finer
 * rules: how empty and unset values are written, which of them decoding tells apart, how
 * timestamps are cut to seconds, the exact text of decode errors and the depth limit of parsing.
 * Keys that a record does not know are collected in its extra member and written back, which many
 * of the cases rely on.
 */
#include "pkg/apis/core/v1/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "lib/core/timefmt.h"
#include "test/pkg/apis/core/v1/fixtures.h"

namespace quarvel::apis::core::v1 {
namespace {

using nlohmann::json;
using testing::ReadFixture;

// Takes whole seconds only, which is also the precision that timestamps keep in these records.
WallTime At(std::int64_t unix_seconds) { return WallTime(std::chrono::seconds(unix_seconds)); }

// Leaves the creation timestamp unset. That is written as an explicit null and not left out, so a
// fixture for such an object needs the null key.
ObjectMeta Meta(std::string name) {
  ObjectMeta meta;
  meta.name = std::move(name);
  meta.namespace_ = "default";
  return meta;
}

// Leaves the weights empty, which the encoder writes as "functionweights": null.
FunctionReference ByName(std::string name) {
  FunctionReference ref;
  ref.type = FunctionReferenceTypeFunctionName;
  ref.name = std::move(name);
  return ref;
}

// Decodes the fixture, expects the hand-built object, and expects both the decoded and the hand-built
// object to encode back to the fixture. The two directions are checked apart, so a key that decoding
// parks in `extra` instead of its field fails even though the document itself would round-trip.
template <typename T>
void ExpectGolden(const std::string& file, const T& expected) {
  const json fixture = ReadFixture(file);
  Result<T> decoded = FromJson<T>(fixture);
  // A failed ASSERT leaves only this helper and not the calling test. That is enough here, because
  // the golden tests call it as their last step.
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  // Compared with == inside EXPECT_TRUE so that a mismatch prints both objects as JSON, where the
  // differing key is easy to find.
  EXPECT_TRUE(*decoded == expected) << "decoded:  " << ToJson(*decoded).dump()
                                    << "\nexpected: " << ToJson(expected).dump();
  EXPECT_EQ(ToJson(*decoded), fixture);
  EXPECT_EQ(ToJson(expected), fixture);
}

TEST(GoldenTest, Function) {
  Function fn;
  fn.api_version = "quarvel.io/v1";
  fn.kind = "Function";
  // Unknown keys appear at several depths of this object: top level, metadata, owner reference,
  // config map reference, strategy and spec. Each one belongs in the extra of the record that
  // directly holds it, not in that of the outermost object.
  fn.extra = json::parse(R"({"futureTopLevel": {"kept": true}})");
  fn.metadata = Meta("hello");
  fn.metadata.uid = "5d1f4a52-0e3c-4b4e-9a3a-0c1f7e9d2b11";
  fn.metadata.resource_version = "1234";
  fn.metadata.generation = 2;
  // 1704164645 is 2024-01-02T03:04:05Z, the same instant that the timestamp tests further down
  // use.
  fn.metadata.creation_timestamp = At(1704164645);
  fn.metadata.labels = {{"app", "hello"}};
  fn.metadata.annotations = {{"note", "golden"}};
  fn.metadata.owner_references = {{.api_version = "v1",
                                   .kind = "ConfigMap",
                                   .name = "owner",
                                   .uid = "u-1",
                                   .controller = false,
                                   .extra = json::parse(R"({"futureOwnerField": 1})")}};
  fn.metadata.finalizers = {"quarvel.io/cleanup"};
  // The metadata type has no member for managedFields, so the whole value is carried along as an
  // unknown key.
  fn.metadata.extra = json::parse(
      R"({"managedFields": [{"manager": "kubectl", "operation": "Update", "fieldsV1": {"f:spec": {}}}]})");

  FunctionSpec& spec = fn.spec;
  spec.environment = {.namespace_ = "default", .name = "nodejs"};
  spec.package.package_ref = {.namespace_ = "default", .name = "hello-pkg", .resource_version = "99"};
  spec.package.function_name = "handler.main";
  spec.secrets = {{.namespace_ = "default", .name = "db"}};
  spec.configmaps = {
      {.namespace_ = "default", .name = "settings", .extra = json::parse(R"({"futureRefField": "x"})")}};
  // Held as raw JSON instead of typed members, like the autoscaler metrics and behaviour and the
  // pod spec below.
  spec.resources =
      json::parse(R"({"limits": {"cpu": "500m", "memory": "256Mi"}, "requests": {"cpu": "100m"}})");
  ExecutionStrategy& strategy = spec.invoke_strategy.execution_strategy;
  strategy.executor_type = ExecutorTypeNewdeploy;
  // The minimum scale and the CPU target stay at 0 here and are still written, because the scale
  // numbers of a strategy are never left out.
  strategy.max_scale = 3;
  strategy.specialization_timeout = 120;
  strategy.hpa_metrics = std::vector<json>{json::parse(
      R"({"type": "Resource", "resource": {"name": "cpu", "target": {"type": "Utilization", "averageUtilization": 60}}})")};
  strategy.hpa_behavior = json::parse(R"({"scaleDown": {"stabilizationWindowSeconds": 300}})");
  strategy.extra = json::parse(R"({"futureScaling": "x"})");
  spec.invoke_strategy.strategy_type = StrategyTypeExecution;
  spec.function_timeout = 30;
  // An explicit 0 is a set value and is written, while an unset idle timeout leaves the key out.
  spec.idle_timeout = 0;
  spec.concurrency = 7;
  spec.requests_per_pod = 2;
  spec.once_only = true;
  spec.retain_pods = 1;
  spec.pod_spec = json::parse(R"({"containers": [{"name": "hello", "image": "example/hello:1"}]})");
  spec.extra = json::parse(R"({"futureSpecField": [1, 2]})");
  ExpectGolden("function.json", fn);
}

TEST(GoldenTest, Environment) {
  Environment env;
  env.api_version = "quarvel.io/v1";
  env.kind = "Environment";
  env.metadata = Meta("nodejs");
  env.spec.version = 3;
  env.spec.runtime.image = "example/node-env:1";
  env.spec.runtime.container = json::parse(R"({"name": "nodejs", "env": [{"name": "DEBUG", "value": "1"}]})");
  // An unknown key of the runtime survives a rewrite, unlike the in-memory-only runtime keys such
  // as LoadEndpointPort, which decoding discards.
  env.spec.runtime.extra = json::parse(R"({"futureRuntimeField": "kept"})");
  env.spec.builder.image = "example/node-builder:1";
  env.spec.builder.command = "build";
  env.spec.builder.pod_spec = json::parse(R"({"nodeSelector": {"a": "b"}})");
  env.spec.allowed_functions_per_container = AllowedFunctionsPerContainerInfinite;
  env.spec.allow_access_to_external_network = true;
  env.spec.poolsize = 3;
  env.spec.termination_grace_period = 5;
  ExpectGolden("environment.json", env);
}

TEST(GoldenTest, Package) {
  Package pkg;
  pkg.api_version = "quarvel.io/v1";
  pkg.kind = "Package";
  pkg.metadata = Meta("hello-pkg");
  pkg.metadata.resource_version = "99";
  // This is 2024-03-10T12:00:00Z, and the deletion time below is 2024-05-01T10:00:00Z.
  pkg.metadata.creation_timestamp = At(1710072000);
  pkg.metadata.deletion_timestamp = At(1714557600);
  // A grace period of 0 is not the same as none: 0 is written, while an unset period leaves the
  // key out.
  pkg.metadata.deletion_grace_period_seconds = 0;
  pkg.spec.environment = {.namespace_ = "default", .name = "nodejs"};
  pkg.spec.source.type = ArchiveTypeLiteral;
  pkg.spec.source.literal = {0x00, 0xfb, 0xff, 0x10};  // "APv/EA==": a "/" and padding
  pkg.spec.deployment.type = ArchiveTypeUrl;
  pkg.spec.deployment.url = "http://storage.quarvel/v1/archive?id=abc";
  pkg.spec.deployment.checksum = {.type = ChecksumTypeSHA256,
                                  .sum = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"};
  pkg.spec.build_command = "./build.sh";
  pkg.status.build_status = BuildStatusSucceeded;
  pkg.status.build_log = "done\n";
  pkg.status.last_update_timestamp = At(1704164645);
  // The null inside the unknown value has to survive, since unknown content is carried as it
  // stands. A null under a known key such as status reads as the empty value instead.
  pkg.status.extra = json::parse(R"({"futureStatusField": {"a": [null]}})");
  ExpectGolden("package.json", pkg);
}

TEST(GoldenTest, HTTPTrigger) {
  HTTPTrigger trigger;
  trigger.api_version = "quarvel.io/v1";
  trigger.kind = "HTTPTrigger";
  trigger.metadata = Meta("hello-route");
  trigger.spec.relative_url = "/hello";
  // Empty but set, so the key must appear in the JSON; an unset prefix would leave it out.
  trigger.spec.prefix = "";
  trigger.spec.keep_prefix = true;
  trigger.spec.method = "GET";
  trigger.spec.methods = {"GET", "POST"};
  trigger.spec.function_reference.type = FunctionReferenceTypeFunctionWeights;
  trigger.spec.function_reference.function_weights = {{"hello-v1", 70}, {"hello-v2", 30}};
  trigger.spec.create_ingress = true;
  trigger.spec.ingress_config = {
      .path = "/hello", .host = "example.com", .extra = json::parse(R"({"futureIngress": 0})")};
  ExpectGolden("httptrigger.json", trigger);
}

TEST(GoldenTest, KubernetesWatchTrigger) {
  KubernetesWatchTrigger watch;
  watch.api_version = "quarvel.io/v1";
  watch.kind = "KubernetesWatchTrigger";
  watch.metadata = Meta("pod-watch");
  watch.spec.namespace_ = "apps";
  watch.spec.type = "pod";
  watch.spec.label_selector = {{"app", "web"}};
  watch.spec.function_reference = ByName("on-pod");
  ExpectGolden("kuberneteswatchtrigger.json", watch);
}

TEST(GoldenTest, TimeTrigger) {
  TimeTrigger timer;
  timer.api_version = "quarvel.io/v1";
  timer.kind = "TimeTrigger";
  timer.metadata = Meta("every-minute");
  timer.spec.cron = "@every 1m";
  timer.spec.function_reference = ByName("tick");
  // Method and subpath of a timer are written only when they are not empty, so both need a value
  // to show up.
  timer.spec.method = "PUT";
  timer.spec.subpath = "/tick";
  ExpectGolden("timetrigger.json", timer);
}

TEST(GoldenTest, MessageQueueTrigger) {
  MessageQueueTrigger mqt;
  mqt.api_version = "quarvel.io/v1";
  mqt.kind = "MessageQueueTrigger";
  mqt.metadata = Meta("orders");
  MessageQueueTriggerSpec& spec = mqt.spec;
  spec.function_reference = ByName("process-order");
  spec.message_queue_type = MessageQueueTypeKafka;
  spec.topic = "orders";
  spec.response_topic = "orders-done";
  spec.max_retries = 3;
  spec.content_type = "application/json";
  // Set to 0, while the cooldown period and the maximum replica count stay unset, so the fixture
  // must hold the first key and not the other two.
  spec.polling_interval = 0;
  spec.min_replica_count = 1;
  spec.metadata = {{"bootstrapServers", "kafka:9092"}, {"consumerGroup", "orders"}};
  spec.secret = "kafka-credentials";
  spec.mqt_kind = MessageQueueTriggerKindKeda;
  // The empty list inside must stay, because raw JSON is not pruned the way empty lists in known
  // members can be.
  spec.pod_spec = json::parse(R"({"tolerations": []})");
  ExpectGolden("messagequeuetrigger.json", mqt);
}

TEST(GoldenTest, CanaryConfig) {
  CanaryConfig canary;
  canary.api_version = "quarvel.io/v1";
  canary.kind = "CanaryConfig";
  canary.metadata = Meta("hello-canary");
  // The duration is plain text to the codec and goes out just as it was read.
  canary.spec = {.trigger = "hello-route",
                 .new_function = "hello-v2",
                 .old_function = "hello-v1",
                 .weight_increment = 20,
                 .duration = "1m30s",
                 .failure_threshold = 10,
                 .failure_type = "status-code"};
  canary.status.status = CanaryConfigStatusPending;
  ExpectGolden("canaryconfig.json", canary);
}

TEST(GoldenTest, FunctionList) {
  Function item;
  // The item has no API version or kind of its own. Both are left out of its JSON when empty, so
  // only the list around it carries them.
  item.metadata = Meta("a");
  item.spec.environment = {.namespace_ = "default", .name = "nodejs"};
  item.spec.package.package_ref = {.namespace_ = "default", .name = "a-pkg"};
  item.spec.invoke_strategy.execution_strategy.executor_type = ExecutorTypePoolmgr;
  item.spec.invoke_strategy.strategy_type = StrategyTypeExecution;

  FunctionList list;
  list.api_version = "quarvel.io/v1";
  list.kind = "FunctionList";
  list.metadata.resource_version = "2000";
  list.metadata.continue_ = "next-page";
  list.metadata.remaining_item_count = 0;
  list.items = {item};
  list.extra = json::parse(R"({"futureListField": "kept"})");
  ExpectGolden("functionlist.json", list);
}

// How each record writes values that are empty, unset or normalised on reading.
struct ReencodeCase {
  const char* name;
  // Holds Reencode for the record type of the row; the type is erased so that one table can mix
  // records.
  std::function<Result<json>(const json&)> reencode;
  const char* input;
  const char* output;
};

// Runs one decode followed by one encode. A decode error is handed back in place of the JSON, so
// the caller can print its text.
template <typename T>
Result<json> Reencode(const json& in) {
  Result<T> decoded = FromJson<T>(in);
  if (!decoded.ok()) return decoded.error();
  return ToJson(*decoded);
}

// Three rules show up in the rows. Some keys are always written, such as MinScale at 0; some are
// left out when zero or empty, such as concurrency; and some are left out only when unset, such as
// idletimeout, where 0 stays. Which rule a key follows is part of the format, so moving a key to
// another rule changes the text of objects that leave it empty.
TEST(CodecTest, WritesEmptyAndUnsetValuesByTheirRule) {
  // A key spelled with another case is an unknown key: {"executionStrategy": {"MinScale": 4}}
  // leaves the real MinScale at 0 and comes back beside it. The time 05:04:05.987 at +02:00
  // becomes 03:04:05Z, shifted by two hours and with its fraction cut. LoadEndpointPort and the
  // other in-memory-only keys vanish, being neither decoded nor kept as unknown. Empty maps differ
  // by key: empty labels are dropped, but an empty label selector or weight map is written as
  // null.
  const ReencodeCase cases[] = {
      {"empty function: records as objects, capitalised keys, scale numbers at 0", Reencode<Function>,
       R"({})",
       R"({"metadata": {"creationTimestamp": null},
           "spec": {"environment": {"namespace": "", "name": ""},
                    "package": {"packageref": {"namespace": "", "name": ""}},
                    "resources": {},
                    "InvokeStrategy": {"ExecutionStrategy": {"ExecutorType": "", "MinScale": 0, "MaxScale": 0,
                                                             "TargetCPUPercent": 0, "SpecializationTimeout": 0},
                                       "StrategyType": ""}}})"},
      {"zero values left out, an explicit idle timeout of 0 kept", Reencode<FunctionSpec>,
       R"({"functionTimeout": 0, "concurrency": 0, "requestsPerPod": 0, "onceOnly": false, "retainPods": 0,
           "secrets": [], "configmaps": null, "idletimeout": 0, "podspec": null, "resources": null})",
       R"({"environment": {"namespace": "", "name": ""}, "package": {"packageref": {"namespace": "", "name": ""}},
           "resources": {}, "idletimeout": 0,
           "InvokeStrategy": {"ExecutionStrategy": {"ExecutorType": "", "MinScale": 0, "MaxScale": 0,
                                                    "TargetCPUPercent": 0, "SpecializationTimeout": 0},
                              "StrategyType": ""}})"},
      {"keys are matched with their case; other spellings are kept apart", Reencode<InvokeStrategy>,
       R"({"executionStrategy": {"MinScale": 4}, "strategytype": "x"})",
       R"({"ExecutionStrategy": {"ExecutorType": "", "MinScale": 0, "MaxScale": 0, "TargetCPUPercent": 0,
                                 "SpecializationTimeout": 0},
           "StrategyType": "", "executionStrategy": {"MinScale": 4}, "strategytype": "x"})"},
      {"empty autoscaler metrics and behaviour are left out", Reencode<ExecutionStrategy>,
       R"({"hpaMetrics": [], "hpaBehavior": null})",
       R"({"ExecutorType": "", "MinScale": 0, "MaxScale": 0, "TargetCPUPercent": 0, "SpecializationTimeout": 0})"},
      {"unset archives and status of a package", Reencode<Package>, R"({"spec": {}, "status": null})",
       R"({"metadata": {"creationTimestamp": null},
           "spec": {"environment": {"namespace": "", "name": ""}, "source": {"checksum": {}},
                    "deployment": {"checksum": {}}},
           "status": {"lastUpdateTimestamp": null}})"},
      {"empty archive fields", Reencode<Archive>,
       R"({"type": "", "literal": null, "url": "", "checksum": null})", R"({"checksum": {}})"},
      {"package reference without resource version", Reencode<PackageRef>,
       R"({"namespace": "a", "name": "b", "resourceversion": ""})", R"({"namespace": "a", "name": "b"})"},
      {"timestamps in whole seconds, UTC", Reencode<PackageStatus>,
       R"({"buildstatus": "", "lastUpdateTimestamp": "2024-01-02T05:04:05.987+02:00"})",
       R"({"lastUpdateTimestamp": "2024-01-02T03:04:05Z"})"},
      {"in-memory-only environment fields are neither read nor kept", Reencode<EnvironmentSpec>,
       R"({"DocumentationURL": "http://docs", "runtime": {"image": "i", "LoadEndpointPort": 8888,
           "LoadEndpointPath": "/specialize", "FunctionEndpointPort": 8000}, "builder": null})",
       R"({"version": 0, "runtime": {"image": "i"}, "builder": {}, "resources": {}, "keeparchive": false,
           "imagepullsecret": ""})"},
      {"empty always-written maps become null", Reencode<IngressConfig>, R"({"annotations": {}})",
       R"({"annotations": null, "path": "", "host": "", "tls": ""})"},
      {"empty function weights become null", Reencode<FunctionReference>, R"({"functionweights": {}})",
       R"({"type": "", "name": "", "functionweights": null})"},
      {"http trigger without prefix", Reencode<HTTPTriggerSpec>, R"({"methods": [], "keepPrefix": false})",
       R"({"host": "", "relativeurl": "", "method": "", "createingress": false,
           "functionref": {"type": "", "name": "", "functionweights": null},
           "ingressconfig": {"annotations": null, "path": "", "host": "", "tls": ""}})"},
      {"watch trigger with empty selector", Reencode<KubernetesWatchTriggerSpec>, R"({"labelselector": {}})",
       R"({"namespace": "", "type": "", "labelselector": null,
           "functionref": {"type": "", "name": "", "functionweights": null}})"},
      {"time trigger with empty method and subpath", Reencode<TimeTriggerSpec>,
       R"({"cron": "@hourly", "method": "", "subpath": ""})",
       R"({"cron": "@hourly", "functionref": {"type": "", "name": "", "functionweights": null}})"},
      {"message queue trigger: KEDA counts written when set, even to 0", Reencode<MessageQueueTriggerSpec>,
       R"({"cooldownPeriod": 0, "maxReplicaCount": null, "respTopic": "", "secret": "", "mqtkind": ""})",
       R"({"functionref": {"type": "", "name": "", "functionweights": null}, "messageQueueType": "", "topic": "",
           "errorTopic": "", "maxRetries": 0, "contentType": "", "cooldownPeriod": 0, "metadata": null})"},
      {"empty canary config", Reencode<CanaryConfig>, R"({})",
       R"({"metadata": {"creationTimestamp": null},
           "spec": {"trigger": "", "newfunction": "", "oldfunction": "", "weightincrement": 0, "duration": "",
                    "failurethreshold": 0, "failureType": ""},
           "status": {"status": ""}})"},
      {"empty list", Reencode<PackageList>, R"({"metadata": {"remainingItemCount": null}, "items": []})",
       R"({"metadata": {}, "items": null})"},
      {"object metadata: empty maps and zero generation left out, unset pointers told from 0",
       Reencode<ObjectMeta>,
       R"({"labels": {}, "annotations": null, "generation": 0, "deletionGracePeriodSeconds": 0,
           "deletionTimestamp": null, "ownerReferences": [{}]})",
       R"({"creationTimestamp": null, "deletionGracePeriodSeconds": 0,
           "ownerReferences": [{"apiVersion": "", "kind": "", "name": "", "uid": ""}]})"},
      {"login records always write both fields", Reencode<AuthLogin>, R"({"username": "u"})",
       R"({"username": "u", "password": ""})"},
      {"token records always write both fields", Reencode<RouterAuthToken>, R"({})",
       R"({"accesstoken": "", "tokentype": ""})"},
  };
  for (const ReencodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> out = c.reencode(json::parse(c.input));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // Both sides are parsed JSON, so key order and layout of the rows do not count, but a missing
    // key and a null one still differ.
    EXPECT_EQ(*out, json::parse(c.output));
  }
}

TEST(CodecTest, DecodingTellsUnsetFromEmpty) {
  // Validation treats a strategy with a present but empty metric list as set.
  Result<ExecutionStrategy> empty_metrics = Unmarshal<ExecutionStrategy>(R"({"hpaMetrics": []})");
  Result<ExecutionStrategy> no_metrics = Unmarshal<ExecutionStrategy>(R"({})");
  ASSERT_TRUE(empty_metrics.ok() && no_metrics.ok());
  ASSERT_TRUE(empty_metrics->hpa_metrics.has_value());
  EXPECT_TRUE(empty_metrics->hpa_metrics->empty());
  EXPECT_FALSE(no_metrics->hpa_metrics.has_value());
  // Equality keeps the two apart as well, so a strategy given only an empty metric list is not
  // equal to the default one. The difference lives in memory only: writing leaves an empty metric
  // list out, so it is gone after a write and a read.
  EXPECT_FALSE(*empty_metrics == ExecutionStrategy{});
  EXPECT_TRUE(*no_metrics == ExecutionStrategy{});

  Result<HTTPTriggerSpec> empty_prefix = Unmarshal<HTTPTriggerSpec>(R"({"prefix": ""})");
  Result<HTTPTriggerSpec> no_prefix = Unmarshal<HTTPTriggerSpec>(R"({})");
  ASSERT_TRUE(empty_prefix.ok() && no_prefix.ok());
  // Unlike the empty metric list, an empty prefix is also written back, so this difference
  // survives a round trip.
  EXPECT_EQ(empty_prefix->prefix, std::optional<std::string>(""));
  EXPECT_EQ(no_prefix->prefix, std::nullopt);

  Result<FunctionSpec> zero_idle = Unmarshal<FunctionSpec>(R"({"idletimeout": 0})");
  Result<FunctionSpec> no_idle = Unmarshal<FunctionSpec>(R"({})");
  ASSERT_TRUE(zero_idle.ok() && no_idle.ok());
  EXPECT_EQ(zero_idle->idle_timeout, std::optional<std::int64_t>(0));
  EXPECT_EQ(no_idle->idle_timeout, std::nullopt);

  Result<MessageQueueTriggerSpec> mqt = Unmarshal<MessageQueueTriggerSpec>(R"({"pollingInterval": 0})");
  ASSERT_TRUE(mqt.ok());
  // Only the count that was given becomes set; its neighbour stays nullopt and is not filled with
  // a default.
  EXPECT_EQ(mqt->polling_interval, std::optional<std::int32_t>(0));
  EXPECT_EQ(mqt->cooldown_period, std::nullopt);

  // Both keys are recognised but ignored, so the members keep their defaults of 0 and the empty
  // string.
  Result<Runtime> runtime = Unmarshal<Runtime>(R"({"LoadEndpointPort": 8888, "LoadEndpointPath": "/x"})");
  ASSERT_TRUE(runtime.ok());
  EXPECT_EQ(runtime->load_endpoint_port, 0);
  EXPECT_EQ(runtime->load_endpoint_path, "");

  // A missing status decodes as the empty status.
  Result<Package> pkg = Unmarshal<Package>(R"({"spec": {"buildcmd": "make"}})");
  ASSERT_TRUE(pkg.ok());
  EXPECT_TRUE(pkg->status == PackageStatus{});
  EXPECT_EQ(pkg->spec.build_command, "make");
}

TEST(CodecTest, TimestampsAreKeptInWholeSeconds) {
  // What is read equals what a write and a read give back, so comparing objects ignores lost fractions.
  Result<PackageStatus> status =
      Unmarshal<PackageStatus>(R"({"lastUpdateTimestamp": "2024-01-02T05:04:05.987+02:00"})");
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // 05:04:05 at +02:00 is 03:04:05 in UTC, and the .987 is cut, not rounded up to the next second.
  EXPECT_EQ(status->last_update_timestamp, std::optional<WallTime>(At(1704164645)));

  Result<ObjectMeta> before_epoch =
      Unmarshal<ObjectMeta>(R"({"creationTimestamp": "1969-12-31T23:59:59.5Z"})");
  ASSERT_TRUE(before_epoch.ok()) << before_epoch.error().Text();
  // Half a second before the epoch becomes -1 and not 0: the fraction is floored towards the past.
  // Truncating towards zero would move the time forward to 1970 and break the text expected below.
  EXPECT_EQ(before_epoch->creation_timestamp, std::optional<WallTime>(At(-1)));
  EXPECT_EQ(ToJson(*before_epoch)["creationTimestamp"], "1969-12-31T23:59:59Z");
}

TEST(CodecTest, WrongJsonTypesAreErrorsNamingThePath) {
  struct Case {
    const char* name;
    // Returns just the error and drops the decoded value, so that records of different types fit
    // one table.
    std::function<Error(const json&)> decode;
    const char* input;
    // A std::string, unlike the C strings beside it, because the timestamp row appends the text of
    // ParseRFC3339's own error at run time. That row pins the path and leaves the wording to the
    // parser.
    std::string error;
  };
  // The pointer argument exists only so that the lambda can deduce T. It is never read, which is
  // why a null pointer will do; naming T outright would take an awkward explicit call of the
  // lambda's operator().
  auto decode = []<typename T>(T*) { return [](const json& j) { return FromJson<T>(j).error(); }; };
  auto function = decode(static_cast<Function*>(nullptr));
  auto package = decode(static_cast<Package*>(nullptr));
  // Paths use the JSON keys, not the C++ member names; list items appear as [1] and map entries as
  // ["app"]. The prefix names the type the caller asked for, so a bad item in a list is reported
  // under FunctionList. The range rows sit just outside the limits: 9223372036854775808 is 2^63,
  // 2147483648 is 2^31 and -2147483649 is one below -2^31. The unpadded base64 text has 7
  // characters, so the error points at byte 7, where the missing padding would start.
  const Case cases[] = {
      {"not an object", function, R"([])", "cannot decode Function: expected an object, got array"},
      {"text for an integer", function, R"({"spec": {"concurrency": "7"}})",
       "cannot decode Function: spec.concurrency: expected a 64-bit integer, got string"},
      {"fraction for an integer", function,
       R"({"spec": {"InvokeStrategy": {"ExecutionStrategy": {"MinScale": 1.5}}}})",
       "cannot decode Function: spec.InvokeStrategy.ExecutionStrategy.MinScale: expected a 64-bit integer, "
       "got "
       "non-integer number"},
      {"integer past 64 bits", function, R"({"spec": {"retainPods": 9223372036854775808}})",
       "cannot decode Function: spec.retainPods: a 64-bit integer out of range"},
      {"integer past 32 bits", decode(static_cast<MessageQueueTrigger*>(nullptr)),
       R"({"spec": {"pollingInterval": 2147483648}})",
       "cannot decode MessageQueueTrigger: spec.pollingInterval: a 32-bit integer out of range"},
      {"negative integer past 32 bits", decode(static_cast<MessageQueueTriggerSpec*>(nullptr)),
       R"({"minReplicaCount": -2147483649})",
       "cannot decode MessageQueueTriggerSpec: minReplicaCount: a 32-bit integer out of range"},
      {"text for a boolean", decode(static_cast<HTTPTrigger*>(nullptr)),
       R"({"spec": {"keepPrefix": "true"}})",
       "cannot decode HTTPTrigger: spec.keepPrefix: expected a boolean, got string"},
      {"text for a list", decode(static_cast<HTTPTrigger*>(nullptr)), R"({"spec": {"methods": "GET"}})",
       "cannot decode HTTPTrigger: spec.methods: expected an array, got string"},
      {"number in a text map", function, R"({"metadata": {"labels": {"app": 1}}})",
       "cannot decode Function: metadata.labels[\"app\"]: expected a string, got integer"},
      {"text in a weight map", decode(static_cast<HTTPTriggerSpec*>(nullptr)),
       R"({"functionref": {"functionweights": {"a": "1"}}})",
       "cannot decode HTTPTriggerSpec: functionref.functionweights[\"a\"]: expected a 64-bit integer, got "
       "string"},
      {"list for a pod spec", function, R"({"spec": {"podspec": []}})",
       "cannot decode Function: spec.podspec: expected an object, got array"},
      {"text for a metric spec", function,
       R"({"spec": {"InvokeStrategy": {"ExecutionStrategy": {"hpaMetrics": [{}, "cpu"]}}}})",
       "cannot decode Function: spec.InvokeStrategy.ExecutionStrategy.hpaMetrics[1]: expected an object, got "
       "string"},
      {"list item of the wrong type", decode(static_cast<FunctionList*>(nullptr)),
       R"({"items": [{}, {"spec": []}]})",
       "cannot decode FunctionList: items[1].spec: expected an object, got array"},
      {"unpadded base64", package, R"({"spec": {"source": {"literal": "aGVsbG8"}}})",
       "cannot decode Package: spec.source.literal: illegal base64 data at input byte 7"},
      {"number for base64", package, R"({"spec": {"deployment": {"literal": 5}}})",
       "cannot decode Package: spec.deployment.literal: expected base64 text, got integer"},
      {"malformed timestamp", package, R"({"status": {"lastUpdateTimestamp": "yesterday"}})",
       "cannot decode Package: status.lastUpdateTimestamp: " + ParseRFC3339("yesterday").error().Text()},
      {"number for a timestamp", function, R"({"metadata": {"creationTimestamp": 1700000000}})",
       "cannot decode Function: metadata.creationTimestamp: expected an RFC 3339 timestamp, got integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.decode(json::parse(c.input));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(CodecTest, UnmarshalRefusesBrokenAndTooDeepText) {
  Result<Function> broken = Unmarshal<Function>(R"({"spec": )");
  ASSERT_FALSE(broken.ok());
  // The message is exactly this, without a position or detail from the parser, while the depth
  // error below does say what was wrong.
  EXPECT_EQ(broken.error().Text(), "invalid JSON");

  // Puts the given number of nested arrays under an unknown key, so the text nests depth + 1
  // levels in all, counting the object around them.
  auto nested = [](int depth) {
    return R"({"metadata": {"name": "deep"}, "deep": )" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  // The object itself is one level; an unknown value nested up to the limit is still kept.
  Result<Function> at_limit = Unmarshal<Function>(nested(kMaxJsonDepth - 1));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->metadata.name, "deep");
  EXPECT_TRUE(at_limit->extra.contains("deep"));

  // The limit is 1000, as the message shows, so 1000 arrays plus the object make 1001 levels, one
  // too many.
  Result<Function> too_deep = Unmarshal<Function>(nested(kMaxJsonDepth));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().Text(), "invalid JSON: nested deeper than 1000 levels");

  // Brackets inside strings are text, not nesting.
  Result<Function> brackets =
      Unmarshal<Function>(R"({"metadata": {"name": ")" + std::string(2000, '[') + R"("}})");
  ASSERT_TRUE(brackets.ok()) << brackets.error().Text();
  // 2000 is twice the depth limit, so a check that counted brackets within strings would have
  // refused this text.
  EXPECT_EQ(brackets->metadata.name.size(), 2000u);
}

TEST(CodecTest, MarshalTextReadsBackToTheSameObject) {
  Function fn;
  fn.metadata.name = "f";
  fn.spec.concurrency = 3;
  fn.spec.extra = json::parse(R"({"addedLater": {"x": 1}})");
  // Function has no status member, so the key travels in the top-level extra and comes out as an
  // ordinary key beside spec.
  fn.extra = json::parse(R"({"status": {"phase": "Ready"}})");
  const std::string text = Marshal(fn);
  Result<Function> back = Unmarshal<Function>(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back == fn) << text;
  EXPECT_EQ(json::parse(text)["spec"]["addedLater"], json::parse(R"({"x": 1})"));
  EXPECT_EQ(json::parse(text)["status"], json::parse(R"({"phase": "Ready"})"));

  // Bytes that are not UTF-8 can only come from code, not from parsed text; they are replaced, not thrown on.
  fn.metadata.labels = {{"bad", "\xff"}};
  // The byte 0xFF cannot occur in UTF-8. The expected bytes EF BF BD encode U+FFFD, the
  // replacement character. By default nlohmann's dump throws on such input, so Marshal has to
  // choose the replacing error handler to get this result.
  EXPECT_EQ(json::parse(Marshal(fn))["metadata"]["labels"]["bad"], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarvel::apis::core::v1
