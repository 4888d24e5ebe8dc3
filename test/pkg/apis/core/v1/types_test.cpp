/*
 * Checks three behaviours of the v1 types: how the Function getters treat zero, when an archive
 * counts as empty, and which JSON keys the built-in documentation covers. Each test is a table of
 * inputs and expected results walked by one loop, and the tests share no state. The documentation
 * table repeats the key sets by hand, so a change to a record's documentation has to be made here
 * as well.
 */
#include "pkg/apis/core/v1/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarvel::apis::core::v1 {
namespace {

// Zero stands for unset in these fields. With all three at 0 the getters give 500, 1 and 0, so
// retained pods have no default of their own beyond zero. The row 7, 3, 2 comes back unchanged.
TEST(FunctionTest, GettersTurnZeroIntoTheDefaults) {
  struct Case {
    std::int64_t concurrency, requests_per_pod, retain_pods;
    std::int64_t want_concurrency, want_requests_per_pod, want_retain_pods;
  };
  const Case cases[] = {
      {0, 0, 0, 500, 1, 0},
      {7, 3, 2, 7, 3, 2},
      {-1, -2, -3, -1, -2, -3},  // negative values are not defaulted
  };
  for (const Case& c : cases) {
    // The concurrency differs in each row (0, 7, -1), so it is enough to identify the failing one.
    SCOPED_TRACE(c.concurrency);
    Function fn;
    fn.spec.concurrency = c.concurrency;
    fn.spec.requests_per_pod = c.requests_per_pod;
    fn.spec.retain_pods = c.retain_pods;
    EXPECT_EQ(fn.GetConcurrency(), c.want_concurrency);
    EXPECT_EQ(fn.GetRequestPerPod(), c.want_requests_per_pod);
    EXPECT_EQ(fn.GetRetainPods(), c.want_retain_pods);
    // Reading never fills the defaults in.
    EXPECT_EQ(fn.spec.concurrency, c.concurrency);
    // The stored field must still be 0 after the getter has answered 1, otherwise reading an
    // object would change what is later written back.
    EXPECT_EQ(fn.spec.requests_per_pod, c.requests_per_pod);
  }
}

// Emptiness depends on content alone. A type or a checksum does not make an archive non-empty,
// while a single literal byte does, even when its value is zero and no type is given.
TEST(ArchiveTest, EmptyMeansNoLiteralAndNoUrl) {
  struct Case {
    const char* name;
    Archive archive;
    bool empty;
  };
  // Designated initializers must follow the declaration order of the members, so reordering the
  // fields of Archive or Checksum can stop these rows from compiling.
  const Case cases[] = {
      {"nothing", {}, true},
      {"url type without url", {.type = ArchiveTypeUrl}, true},
      {"checksum only", {.checksum = {.type = ChecksumTypeSHA256, .sum = "00"}}, true},
      {"one literal byte, no type", {.literal = {0x00}}, false},
      {"url only", {.url = "http://a/b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.archive.IsEmpty(), c.empty);
  }
}

// The map of each record holds its own description under the empty key and one text per documented
// JSON key. The key sets must match exactly: a key added to a map without a change here fails, and
// so does a key that disappears. Keys are spelled as in the JSON, where ExecutorType and poolsize
// stand side by side, so they cannot be derived from the C++ member names.
TEST(SwaggerDocTest, DocumentsTheRecordAndItsDocumentedKeys) {
  using Keys = std::set<std::string>;
  struct Case {
    const char* record;
    // Held by reference, so the loop inspects the map that SwaggerDoc returns without a copy in
    // the table.
    const SwaggerDocMap& doc;
    Keys keys;  // besides ""
  };
  // Rows with an empty set, such as Checksum, expect a map that describes the record and lists no
  // keys.
  const Case cases[] = {
      {"Archive", Archive::SwaggerDoc(), {"type", "literal", "url", "checksum"}},
      {"Builder", Builder::SwaggerDoc(), {"image", "command", "container", "podspec"}},
      // failureType is carried but not documented.
      {"CanaryConfigSpec",
       CanaryConfigSpec::SwaggerDoc(),
       {"trigger", "newfunction", "oldfunction", "weightincrement", "duration", "failurethreshold"}},
      {"EnvironmentSpec",
       EnvironmentSpec::SwaggerDoc(),
       {"version", "runtime", "builder", "allowedFunctionsPerContainer", "allowAccessToExternalNetwork",
        "resources", "poolsize", "terminationGracePeriod", "keeparchive", "imagepullsecret"}},
      {"ExecutionStrategy",
       ExecutionStrategy::SwaggerDoc(),
       {"ExecutorType", "MinScale", "MaxScale", "TargetCPUPercent", "SpecializationTimeout", "hpaMetrics",
        "hpaBehavior"}},
      {"FunctionPackageRef", FunctionPackageRef::SwaggerDoc(), {"packageref", "functionName"}},
      {"FunctionReference", FunctionReference::SwaggerDoc(), {"type", "name", "functionweights"}},
      {"FunctionSpec",
       FunctionSpec::SwaggerDoc(),
       {"environment", "package", "secrets", "configmaps", "resources", "InvokeStrategy", "functionTimeout",
        "idletimeout", "concurrency", "requestsPerPod", "onceOnly", "retainPods", "podspec"}},
      {"HTTPTriggerSpec",
       HTTPTriggerSpec::SwaggerDoc(),
       {"host", "relativeurl", "prefix", "keepPrefix", "method", "methods", "functionref", "createingress",
        "ingressconfig"}},
      {"IngressConfig", IngressConfig::SwaggerDoc(), {"annotations", "path", "host", "tls"}},
      {"InvokeStrategy", InvokeStrategy::SwaggerDoc(), {"ExecutionStrategy", "StrategyType"}},
      // namespace is carried but not documented.
      {"KubernetesWatchTriggerSpec",
       KubernetesWatchTriggerSpec::SwaggerDoc(),
       {"type", "labelselector", "functionref"}},
      {"MessageQueueTriggerSpec",
       MessageQueueTriggerSpec::SwaggerDoc(),
       {"functionref", "messageQueueType", "topic", "respTopic", "errorTopic", "maxRetries", "contentType",
        "pollingInterval", "cooldownPeriod", "minReplicaCount", "maxReplicaCount", "metadata", "secret",
        "mqtkind", "podspec"}},
      {"Package", Package::SwaggerDoc(), {"status"}},
      {"PackageRef", PackageRef::SwaggerDoc(), {"resourceversion"}},
      {"PackageSpec", PackageSpec::SwaggerDoc(), {"environment", "source", "deployment", "buildcmd"}},
      {"PackageStatus", PackageStatus::SwaggerDoc(), {"buildstatus", "buildlog", "lastUpdateTimestamp"}},
      {"Runtime", Runtime::SwaggerDoc(), {"image", "container", "podspec"}},
      {"TimeTriggerSpec", TimeTriggerSpec::SwaggerDoc(), {"cron", "functionref", "method", "subpath"}},
      {"AuthLogin", AuthLogin::SwaggerDoc(), {}},
      {"CanaryConfig", CanaryConfig::SwaggerDoc(), {}},
      {"CanaryConfigList", CanaryConfigList::SwaggerDoc(), {}},
      {"CanaryConfigStatus", CanaryConfigStatus::SwaggerDoc(), {}},
      {"Checksum", Checksum::SwaggerDoc(), {}},
      {"ConfigMapReference", ConfigMapReference::SwaggerDoc(), {}},
      {"Environment", Environment::SwaggerDoc(), {}},
      {"EnvironmentList", EnvironmentList::SwaggerDoc(), {}},
      {"EnvironmentReference", EnvironmentReference::SwaggerDoc(), {}},
      {"Function", Function::SwaggerDoc(), {}},
      {"FunctionList", FunctionList::SwaggerDoc(), {}},
      {"HTTPTrigger", HTTPTrigger::SwaggerDoc(), {}},
      {"HTTPTriggerList", HTTPTriggerList::SwaggerDoc(), {}},
      {"KubernetesWatchTrigger", KubernetesWatchTrigger::SwaggerDoc(), {}},
      {"KubernetesWatchTriggerList", KubernetesWatchTriggerList::SwaggerDoc(), {}},
      {"MessageQueueTrigger", MessageQueueTrigger::SwaggerDoc(), {}},
      {"MessageQueueTriggerList", MessageQueueTriggerList::SwaggerDoc(), {}},
      {"PackageList", PackageList::SwaggerDoc(), {}},
      {"RouterAuthToken", RouterAuthToken::SwaggerDoc(), {}},
      {"SecretReference", SecretReference::SwaggerDoc(), {}},
      {"TimeTrigger", TimeTrigger::SwaggerDoc(), {}},
      {"TimeTriggerList", TimeTriggerList::SwaggerDoc(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Keys keys;
    for (const auto& [key, text] : c.doc) {
      // A key with a blank text would still pass the set comparison below, so the text is checked
      // here.
      EXPECT_FALSE(text.empty()) << key;
      // The empty key belongs to the record itself and is left out of the set; its presence is
      // checked separately after the loop.
      if (!key.empty()) keys.insert(key);
    }
    EXPECT_TRUE(c.doc.contains(""));
    // Sets ignore the order of the keys, so the rows may list them in the order of the fields.
    EXPECT_EQ(keys, c.keys);
  }
  // The maps are built once and shared.
  EXPECT_EQ(&Function::SwaggerDoc(), &Function::SwaggerDoc());
}

}  // namespace
}  // namespace quarvel::apis::core::v1
