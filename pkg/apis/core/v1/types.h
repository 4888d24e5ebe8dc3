// The custom resource kinds of the quarvel.io/v1 API group and the records they are made of.
//
// Every record maps one to one onto its JSON object (see codec.h for the write rules); the comment after a
// member names its JSON key where the member name differs. Records keep the keys they do not model in
// `extra` and write them back after the modelled ones, so a whole-object update made by an older build
// never drops a field that a newer one added. Kubernetes' own records inside (pod specs, containers,
// resource requirements, autoscaler metrics and behaviour) stay JSON documents.
//
// Copying a record is a deep copy; `==` compares every field, `extra` included.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/core/v1/meta.h"

namespace quarvel::apis::core::v1 {

// Field documentation of a record: JSON key to description; the entry under "" describes the record.
using SwaggerDocMap = std::map<std::string, std::string>;

// Raw bytes; written to JSON as padded standard base64.
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------------------
// Constants of the model.

inline constexpr std::int64_t DefaultConcurrency = 500;
inline constexpr std::int64_t DefaultRequestsPerPod = 1;
// Seconds; applied by the router to a Function whose functionTimeout is 0.
inline constexpr std::int64_t DEFAULT_FUNCTION_TIMEOUT = 60;
// Seconds; the floor of a function's specialisation timeout.
inline constexpr std::int64_t DefaultSpecializationTimeOut = 120;
// The largest literal archive, in bytes, that admission lets into a Package.
inline constexpr std::int64_t ArchiveLiteralSizeLimit = 262144;

// Fetch types of the fetcher protocol.
inline constexpr int FETCH_SOURCE = 0;
inline constexpr int FETCH_DEPLOYMENT = 1;
inline constexpr int FETCH_URL = 2;

// ---------------------------------------------------------------------------------------------------------
// Enumerations: text types whose values are compared exactly, case included.

using ArchiveType = std::string;
inline constexpr char ArchiveTypeLiteral[] = "literal";
inline constexpr char ArchiveTypeUrl[] = "url";

using ChecksumType = std::string;
inline constexpr char ChecksumTypeSHA256[] = "sha256";

using ExecutorType = std::string;
inline constexpr char ExecutorTypePoolmgr[] = "poolmgr";
inline constexpr char ExecutorTypeNewdeploy[] = "newdeploy";
inline constexpr char ExecutorTypeContainer[] = "container";

using StrategyType = std::string;
inline constexpr char StrategyTypeExecution[] = "execution";

// An empty value is valid and behaves as "single".
using AllowedFunctionsPerContainer = std::string;
inline constexpr char AllowedFunctionsPerContainerSingle[] = "single";
inline constexpr char AllowedFunctionsPerContainerInfinite[] = "infinite";

// Empty on a new Package until admission or the builder manager sets it.
using BuildStatus = std::string;
inline constexpr char BuildStatusPending[] = "pending";
inline constexpr char BuildStatusRunning[] = "running";
inline constexpr char BuildStatusSucceeded[] = "succeeded";
inline constexpr char BuildStatusFailed[] = "failed";
inline constexpr char BuildStatusNone[] = "none";

using FunctionReferenceType = std::string;
inline constexpr char FunctionReferenceTypeFunctionName[] = "name";
inline constexpr char FunctionReferenceTypeFunctionWeights[] = "function-weights";

// For triggers served through KEDA, a KEDA scaler type; otherwise a type with a registered topic validator.
using MessageQueueType = std::string;
inline constexpr char MessageQueueTypeKafka[] = "kafka";
inline constexpr char MessageQueueTypeSQS[] = "aws-sqs-queue";
inline constexpr char MessageQueueTypeKinesis[] = "aws-kinesis-stream";
inline constexpr char MessageQueueTypeGCPPubSub[] = "gcp-pubsub";
inline constexpr char MessageQueueTypeNatsStreaming[] = "stan";
inline constexpr char MessageQueueTypeRabbitMQ[] = "rabbitmq";
inline constexpr char MessageQueueTypeRedis[] = "redis";
inline constexpr char MessageQueueTypeNatsJetStream[] = "nats-jetstream";

// Values of MessageQueueTriggerSpec::mqt_kind. Empty is documented as "quarvel" but is not filled in.
inline constexpr char MessageQueueTriggerKindQuarvel[] = "quarvel";
inline constexpr char MessageQueueTriggerKindKeda[] = "keda";

// Free text carried with a CanaryConfig; no service interprets it.
using FailureType = std::string;

// Values of CanaryConfigStatus::status.
inline constexpr char CanaryConfigStatusPending[] = "pending";
inline constexpr char CanaryConfigStatusSucceeded[] = "succeeded";
inline constexpr char CanaryConfigStatusFailed[] = "failed";

// ---------------------------------------------------------------------------------------------------------
// Shared records.

struct EnvironmentReference {
  std::string namespace_;  // "namespace"
  std::string name;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const EnvironmentReference&) const = default;
};

struct SecretReference {
  std::string namespace_;  // "namespace"
  std::string name;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const SecretReference&) const = default;
};

struct ConfigMapReference {
  std::string namespace_;  // "namespace"
  std::string name;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const ConfigMapReference&) const = default;
};

struct PackageRef {
  std::string namespace_;  // "namespace"
  std::string name;
  // "resourceversion": the Package's resource version, written into the Function after each build so that
  // a rebuilt Package makes a changed Function for caches keyed by UID and resource version.
  std::string resource_version;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const PackageRef&) const = default;
};

struct FunctionPackageRef {
  PackageRef package_ref;     // "packageref"
  std::string function_name;  // "functionName": entry point inside the package; empty for the default
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const FunctionPackageRef&) const = default;
};

struct Checksum {
  ChecksumType type;
  std::string sum;  // hexadecimal digits
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Checksum&) const = default;
};

struct Archive {
  ArchiveType type;
  Bytes literal;
  std::string url;
  Checksum checksum;
  nlohmann::json extra;

  // True when the archive holds no literal bytes and no URL; the type and checksum are not looked at.
  bool IsEmpty() const { return literal.empty() && url.empty(); }

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Archive&) const = default;
};

// The router's login request body.
struct AuthLogin {
  std::string username;
  std::string password;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const AuthLogin&) const = default;
};

// The router's login reply body.
struct RouterAuthToken {
  std::string access_token;  // "accesstoken"
  std::string token_type;    // "tokentype"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const RouterAuthToken&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Function.

struct ExecutionStrategy {
  ExecutorType executor_type;               // "ExecutorType": nothing fills an empty value in
  std::int64_t min_scale = 0;               // "MinScale"
  std::int64_t max_scale = 0;               // "MaxScale"
  std::int64_t target_cpu_percent = 0;      // "TargetCPUPercent"
  std::int64_t specialization_timeout = 0;  // "SpecializationTimeout", seconds
  // "hpaMetrics": autoscaling/v2 metric specs. An empty list read from JSON stays apart from an absent
  // key (validation treats the strategy as set); both are left out when written.
  std::optional<std::vector<nlohmann::json>> hpa_metrics;
  std::optional<nlohmann::json> hpa_behavior;  // "hpaBehavior": autoscaling/v2 scaling behaviour
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const ExecutionStrategy&) const = default;
};

struct InvokeStrategy {
  ExecutionStrategy execution_strategy;  // "ExecutionStrategy"
  StrategyType strategy_type;            // "StrategyType"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const InvokeStrategy&) const = default;
};

struct FunctionSpec {
  EnvironmentReference environment;
  FunctionPackageRef package;
  std::vector<SecretReference> secrets;
  std::vector<ConfigMapReference> configmaps;
  nlohmann::json resources = nlohmann::json::object();  // Kubernetes resource requirements
  InvokeStrategy invoke_strategy;                       // "InvokeStrategy"
  std::int64_t function_timeout = 0;                    // "functionTimeout", seconds; 0: the router's default
  std::optional<std::int64_t> idle_timeout;  // "idletimeout", seconds; absent: the executor's default
  std::int64_t concurrency = 0;
  std::int64_t requests_per_pod = 0;       // "requestsPerPod"
  bool once_only = false;                  // "onceOnly"
  std::int64_t retain_pods = 0;            // "retainPods"
  std::optional<nlohmann::json> pod_spec;  // "podspec": Kubernetes pod spec
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const FunctionSpec&) const = default;
};

struct Function {
  std::string api_version;  // "apiVersion", left out when empty
  std::string kind;         // left out when empty
  ObjectMeta metadata;
  FunctionSpec spec;
  nlohmann::json extra;

  // `concurrency`, or DefaultConcurrency when it is 0 (negative values are returned as they are).
  std::int64_t GetConcurrency() const;
  // `requestsPerPod`, or DefaultRequestsPerPod when it is 0.
  std::int64_t GetRequestPerPod() const;
  std::int64_t GetRetainPods() const;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Function&) const = default;
};

struct FunctionList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<Function> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const FunctionList&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Environment.

struct Runtime {
  std::string image;
  // In memory only: never read from or written to JSON.
  std::int32_t load_endpoint_port = 0;
  std::string load_endpoint_path;
  std::int32_t function_endpoint_port = 0;
  std::optional<nlohmann::json> container;  // Kubernetes container merged over the runtime container
  std::optional<nlohmann::json> pod_spec;   // "podspec": Kubernetes pod spec merged into the pool pods
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Runtime&) const = default;
};

struct Builder {
  std::string image;
  std::string command;
  std::optional<nlohmann::json> container;
  std::optional<nlohmann::json> pod_spec;  // "podspec"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Builder&) const = default;
};

struct EnvironmentSpec {
  std::int64_t version = 0;
  Runtime runtime;
  Builder builder;
  std::string documentation_url;                                 // in memory only
  AllowedFunctionsPerContainer allowed_functions_per_container;  // "allowedFunctionsPerContainer"
  bool allow_access_to_external_network = false;                 // "allowAccessToExternalNetwork"
  nlohmann::json resources = nlohmann::json::object();           // Kubernetes resource requirements
  std::int64_t poolsize = 0;
  std::int64_t termination_grace_period = 0;  // "terminationGracePeriod", seconds
  bool keep_archive = false;                  // "keeparchive"
  std::string image_pull_secret;              // "imagepullsecret"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const EnvironmentSpec&) const = default;
};

struct Environment {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  EnvironmentSpec spec;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Environment&) const = default;
};

struct EnvironmentList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<Environment> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const EnvironmentList&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Package.

struct PackageSpec {
  EnvironmentReference environment;
  Archive source;
  Archive deployment;
  std::string build_command;  // "buildcmd"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const PackageSpec&) const = default;
};

struct PackageStatus {
  BuildStatus build_status;         // "buildstatus"
  std::string build_log;            // "buildlog"
  Timestamp last_update_timestamp;  // "lastUpdateTimestamp": always written, null when unset
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const PackageStatus&) const = default;
};

struct Package {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  PackageSpec spec;
  PackageStatus status;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const Package&) const = default;
};

struct PackageList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<Package> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const PackageList&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Triggers.

struct FunctionReference {
  FunctionReferenceType type;
  std::string name;
  std::map<std::string, std::int64_t> function_weights;  // "functionweights"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const FunctionReference&) const = default;
};

struct IngressConfig {
  std::map<std::string, std::string> annotations;
  std::string path;
  std::string host;
  std::string tls;  // name of the Secret with the TLS key and certificate
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const IngressConfig&) const = default;
};

struct HTTPTriggerSpec {
  std::string host;
  std::string relative_url;           // "relativeurl"
  std::optional<std::string> prefix;  // absent differs from ""
  bool keep_prefix = false;           // "keepPrefix"
  std::string method;
  std::vector<std::string> methods;
  FunctionReference function_reference;  // "functionref"
  bool create_ingress = false;           // "createingress"
  IngressConfig ingress_config;          // "ingressconfig"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const HTTPTriggerSpec&) const = default;
};

struct HTTPTrigger {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  HTTPTriggerSpec spec;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const HTTPTrigger&) const = default;
};

struct HTTPTriggerList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<HTTPTrigger> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const HTTPTriggerList&) const = default;
};

struct KubernetesWatchTriggerSpec {
  std::string namespace_;  // "namespace": whose objects are watched
  std::string type;        // "POD", "SERVICE", "REPLICATIONCONTROLLER" or "JOB", in any letter case
  std::map<std::string, std::string> label_selector;  // "labelselector"
  FunctionReference function_reference;               // "functionref"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const KubernetesWatchTriggerSpec&) const = default;
};

struct KubernetesWatchTrigger {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  KubernetesWatchTriggerSpec spec;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const KubernetesWatchTrigger&) const = default;
};

struct KubernetesWatchTriggerList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<KubernetesWatchTrigger> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const KubernetesWatchTriggerList&) const = default;
};

struct TimeTriggerSpec {
  std::string cron;
  FunctionReference function_reference;  // "functionref"
  std::string method;                    // passed on unchanged; empty is not replaced by "POST"
  std::string subpath;                   // appended unchanged; empty is not replaced by "/"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const TimeTriggerSpec&) const = default;
};

struct TimeTrigger {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  TimeTriggerSpec spec;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const TimeTrigger&) const = default;
};

struct TimeTriggerList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<TimeTrigger> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const TimeTriggerList&) const = default;
};

struct MessageQueueTriggerSpec {
  FunctionReference function_reference;  // "functionref"
  MessageQueueType message_queue_type;   // "messageQueueType"
  std::string topic;
  std::string response_topic;    // "respTopic"
  std::string error_topic;       // "errorTopic"
  std::int64_t max_retries = 0;  // "maxRetries"
  std::string content_type;      // "contentType"
  // KEDA settings; absent differs from 0.
  std::optional<std::int32_t> polling_interval;   // "pollingInterval"
  std::optional<std::int32_t> cooldown_period;    // "cooldownPeriod"
  std::optional<std::int32_t> min_replica_count;  // "minReplicaCount"
  std::optional<std::int32_t> max_replica_count;  // "maxReplicaCount"
  std::map<std::string, std::string> metadata;    // fields of the KEDA scaler trigger
  std::string secret;                             // name of the Secret with the trigger's credentials
  std::string mqt_kind;                           // "mqtkind": "quarvel" or "keda"; empty is not filled in
  std::optional<nlohmann::json> pod_spec;         // "podspec"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const MessageQueueTriggerSpec&) const = default;
};

struct MessageQueueTrigger {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  MessageQueueTriggerSpec spec;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const MessageQueueTrigger&) const = default;
};

struct MessageQueueTriggerList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<MessageQueueTrigger> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const MessageQueueTriggerList&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// CanaryConfig.

struct CanaryConfigSpec {
  std::string trigger;                 // the HTTPTrigger whose traffic is shifted
  std::string new_function;            // "newfunction"
  std::string old_function;            // "oldfunction"
  std::int64_t weight_increment = 0;   // "weightincrement", percent
  std::string duration;                // interval between two steps, as duration text ("2m", "1h30m")
  std::int64_t failure_threshold = 0;  // "failurethreshold", percent
  FailureType failure_type;            // "failureType"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const CanaryConfigSpec&) const = default;
};

struct CanaryConfigStatus {
  std::string status;  // "pending", "succeeded" or "failed"
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const CanaryConfigStatus&) const = default;
};

struct CanaryConfig {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  CanaryConfigSpec spec;
  CanaryConfigStatus status;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const CanaryConfig&) const = default;
};

struct CanaryConfigList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<CanaryConfig> items;
  nlohmann::json extra;

  static const SwaggerDocMap& SwaggerDoc();
  bool operator==(const CanaryConfigList&) const = default;
};

}  // namespace quarvel::apis::core::v1
