// Field documentation of every record, served by SwaggerDoc(). Each map is built on first use and then
// only read.
#include "pkg/apis/core/v1/types.h"

namespace quarvel::apis::core::v1 {

// Defines one record's SwaggerDoc() from brace-enclosed pairs; the first describes the record
// itself, the others its fields by key. The macro must be variadic because braces do not shield
// commas from the preprocessor: the two pairs of PackageRef arrive as four arguments, and
// __VA_ARGS__ joins them again with their commas. The function-local static is initialised once
// even when several threads make the first call. The map is allocated with new and never deleted,
// so the returned reference stays valid even while other static objects are destroyed at exit.
// Adjacent literals join without a separator, so each piece needs its own space.
#define QUARVEL_V1_SWAGGER_DOC(Record, ...)                                 \
  const SwaggerDocMap& Record::SwaggerDoc() {                               \
    static const SwaggerDocMap* const doc = new SwaggerDocMap{__VA_ARGS__}; \
    return *doc;                                                            \
  }

// Shared records.

QUARVEL_V1_SWAGGER_DOC(
    EnvironmentReference,
    {"",
     "EnvironmentReference names the Environment that builds or runs code: its namespace and "
     "name."})

QUARVEL_V1_SWAGGER_DOC(SecretReference,
                       {"", "SecretReference names a Kubernetes Secret by namespace and name."})

QUARVEL_V1_SWAGGER_DOC(ConfigMapReference,
                       {"", "ConfigMapReference names a Kubernetes ConfigMap by namespace and name."})

QUARVEL_V1_SWAGGER_DOC(
    PackageRef,
    {"", "PackageRef names a Package by namespace and name, with the resource version last seen."},
    {"resourceversion",
     "Resource version of the Package. After a build the builder manager writes the Package's new resource "
     "version into every Function that references the Package, so that a changed Package is a changed "
     "Function for every service that keys its caches by the Function's UID and resource version."})

QUARVEL_V1_SWAGGER_DOC(
    FunctionPackageRef,
    {"",
     "FunctionPackageRef names the Package that holds a function's code and the entry "
     "point within it."},
    {"packageref", "The Package that holds the code."},
    {"functionName",
     "Entry point inside the package, which lets several functions share one package. It is passed unchanged "
     "to the build and runtime environments and never interpreted; empty means the environment's default "
     "entry point."})

QUARVEL_V1_SWAGGER_DOC(
    Archive, {"", "Archive is one archive of a Package: its sources or its deployable build."},
    {"type",
     "How the archive is given: \"literal\" (bytes held in the resource) or \"url\" (fetched from an "
     "address); empty is also accepted."},
    {"literal",
     "The archive's contents held in the resource. Meant for small archives: admission rejects a literal "
     "larger than 262144 bytes."},
    {"url", "Address the archive is fetched from."},
    {"checksum", "Checksum of contents held outside the resource (URL archives); not used for literals."})

QUARVEL_V1_SWAGGER_DOC(Checksum, {"",
                                  "Checksum of an archive's contents: the algorithm (\"sha256\" is the only "
                                  "one) and the sum as hexadecimal digits."})

QUARVEL_V1_SWAGGER_DOC(
    AuthLogin, {"", "AuthLogin is the body of a login request to the router: a user name and a password."})

QUARVEL_V1_SWAGGER_DOC(RouterAuthToken,
                       {"",
                        "RouterAuthToken is the router's reply to a successful login: the issued token and "
                        "its type."})

// Function.

QUARVEL_V1_SWAGGER_DOC(
    ExecutionStrategy, {"", "ExecutionStrategy holds the low-level execution parameters of a function."},
    {"ExecutorType",
     "Which executor type serves the function: \"poolmgr\", \"newdeploy\" or \"container\". \"poolmgr\" is "
     "the "
     "documented default, but an empty value is not filled in: a function with an empty executor type "
     "matches "
     "no executor type and cannot be invoked."},
    {"MinScale",
     "Least number of replicas of the function's Deployment (types newdeploy and container). With 0 the "
     "Deployment gets its first pod on the first call; above 0 that many pods exist from the function's "
     "creation on."},
    {"MaxScale", "Largest number of replicas of the function's Deployment."},
    {"TargetCPUPercent",
     "Target CPU utilisation of the function's autoscaler (types newdeploy and container); superseded by "
     "hpaMetrics."},
    {"SpecializationTimeout",
     "Seconds a new function service may take to become ready; the executor allows this many seconds plus "
     "10, and the deployment types wait this long for the function's Deployment. A value below 120 counts "
     "as 120."},
    {"hpaMetrics",
     "Metrics of the function's HorizontalPodAutoscaler (autoscaling/v2 metric specs; types newdeploy and "
     "container)."},
    {"hpaBehavior", "Scale-up and scale-down behaviour of the function's HorizontalPodAutoscaler."})

QUARVEL_V1_SWAGGER_DOC(InvokeStrategy, {"", "InvokeStrategy tells how a function executes."},
                       {"ExecutionStrategy", "Low-level execution parameters."},
                       {"StrategyType", "The kind of strategy; only \"execution\" exists."})

QUARVEL_V1_SWAGGER_DOC(
    FunctionSpec,
    {"",
     "FunctionSpec describes a function: its code, its environment, what it may read and how "
     "it is executed."},
    {"environment",
     "The environment that builds and runs the function; an Environment of that name must exist for the "
     "function to be invoked."},
    {"package",
     "The Package that holds the deployment archive (and optionally the source), and the entry point within "
     "it."},
    {"secrets", "Secrets whose contents the function receives."},
    {"configmaps", "ConfigMaps whose contents the function receives."},
    {"resources",
     "Resources of the function's own Deployment pods under the newdeploy executor type: each CPU or memory "
     "request or limit set here to a value other than zero takes the place of the Environment's."},
    {"InvokeStrategy", "How the function executes."},
    {"functionTimeout",
     "Longest time in seconds one request to the function may take; 0 means the default of 60 seconds, "
     "applied by the router."},
    {"idletimeout",
     "Seconds the function may go without traffic before its pods may be recycled; absent means the executor "
     "type's own default."},
    {"concurrency",
     "Largest number of pods that may be specialised for the function; 0 means the default of 500."},
    {"requestsPerPod",
     "Largest number of requests one specialised pod serves at the same time; 0 means the default of 1."},
    {"onceOnly", "A specialised pod serves exactly one request in its life and is then removed."},
    {"retainPods",
     "Number of specialised pods that idle reaping keeps after they served requests; 0 keeps none."},
    {"podspec",
     "The pod of a function of executor type container, merged over the Deployment's pod; required for that "
     "type."})

QUARVEL_V1_SWAGGER_DOC(Function, {"",
                                  "Function names user code, the environment whose runtime runs it, the "
                                  "Secrets and ConfigMaps it may read, and how it is to be executed."})

QUARVEL_V1_SWAGGER_DOC(FunctionList, {"", "FunctionList is a list of Functions."})

// Environment.

QUARVEL_V1_SWAGGER_DOC(
    Runtime,
    {"",
     "Runtime tells how an environment runs functions: the runtime image and changes to its "
     "container or pod."},
    {"image", "Image of the runtime container."},
    {"container",
     "Changes to the runtime container of the environment's pods, merged over the container built from "
     "image."},
    {"podspec",
     "Changes to the environment's pods, merged into the pod the system builds after the fetcher container "
     "has been added. An alternative to container; when both are set both are applied, the container "
     "first."})

QUARVEL_V1_SWAGGER_DOC(
    Builder,
    {"",
     "Builder is the optional builder that builds an environment's source archives into deployable "
     "archives."},
    {"image",
     "Image of the builder container; the builder manager keeps a builder for the environment only when this "
     "is set and the version is not 1."},
    {"command",
     "The environment's build command, used for every package without a build command of its own."},
    {"container", "Changes to the builder container, merged over the container built from image."},
    {"podspec", "Pod spec merged into the builder pod after the fetcher container has been added."})

QUARVEL_V1_SWAGGER_DOC(
    EnvironmentSpec,
    {"",
     "EnvironmentSpec describes a language environment: the runtime that runs functions, "
     "the optional builder, and the shape of its pods."},
    {"version",
     "Version of the environment's interface: 1 runs a code file; 2 also fetches and builds source when the "
     "package has a source archive; 3 is as 2 and also honours poolsize. Only 1 to 3 are valid."},
    {"runtime", "How functions run: the runtime image and changes to its container or pod."},
    {"builder",
     "Optional builder that the builder manager starts to build source archives into deployable archives."},
    {"allowedFunctionsPerContainer",
     "How many functions one pod of the environment may load: \"single\" (the default) or \"infinite\"."},
    {"allowAccessToExternalNetwork",
     "When the service mesh is enabled, exempts the environment's builder and function pods from the mesh's "
     "egress blocking; default false."},
    {"resources",
     "CPU and memory requests and limits of the pods of the environment's warm pool; empty means no limits."},
    {"poolsize", "Size of the environment's warm pool; honoured only for version 3."},
    {"terminationGracePeriod",
     "Seconds the environment's pods get for draining connections between the termination signal and their "
     "end."},
    {"keeparchive",
     "Tells the fetcher to keep a fetched archive as one file instead of unpacking it, for runtimes whose "
     "code "
     "is itself a zip archive."},
    {"imagepullsecret",
     "Name of the Secret that holds the credentials for pulling the environment's images from a private "
     "registry."})

QUARVEL_V1_SWAGGER_DOC(Environment,
                       {"",
                        "Environment describes a language environment: the runtime image that "
                        "runs functions, the optional builder image that builds source packages, "
                        "and how the pods of its warm pool and of its functions are shaped."})

QUARVEL_V1_SWAGGER_DOC(EnvironmentList, {"", "EnvironmentList is a list of Environments."})

// Package.

QUARVEL_V1_SWAGGER_DOC(
    PackageSpec,
    {"", "PackageSpec holds a function's code as archives and names the environment that builds it."},
    {"environment", "The environment whose builder builds the source archive."},
    {"source",
     "The source code and dependency file; while the build status is \"pending\" the builder manager has it "
     "built into a deployable archive."},
    {"deployment", "The deployable archive that the environment's runtime runs."},
    {"buildcmd", "A build command of the package's own for the builder, in place of the environment's."})

QUARVEL_V1_SWAGGER_DOC(
    PackageStatus, {"", "PackageStatus tells where a package's build stands."},
    {"buildstatus",
     "Where the package's build stands: \"pending\", \"running\", \"succeeded\", \"failed\" or \"none\"."},
    {"buildlog", "The log of the last build."}, {"lastUpdateTimestamp", "Time the package was last updated."})

QUARVEL_V1_SWAGGER_DOC(Package,
                       {"",
                        "Package holds a function's code as archives: a source archive to be built and a "
                        "deployable archive to be run, with the build's status and log."},
                       {"status", "Status of the package's build."})

QUARVEL_V1_SWAGGER_DOC(PackageList, {"", "PackageList is a list of Packages."})

// Triggers.

QUARVEL_V1_SWAGGER_DOC(
    FunctionReference, {"", "FunctionReference names the function a trigger calls."},
    {"type",
     "\"name\": the function named by name, in the trigger's namespace; \"function-weights\": one of the "
     "functions of functionweights, picked per request in proportion to the weights."},
    {"name", "The function's name, for type \"name\"."},
    {"functionweights",
     "Function name to weight, for type \"function-weights\"; the canary config manager rewrites the weights "
     "as a rollout proceeds."})

QUARVEL_V1_SWAGGER_DOC(
    IngressConfig,
    {"", "IngressConfig holds the settings of the Kubernetes Ingress made for an HTTP trigger."},
    {"annotations", "Annotations put on the Ingress's metadata; their total size is limited."},
    {"path",
     "The path of the Ingress rule, in the form the ingress controller in use expects. Taken only when path "
     "and host are both set; otherwise the rule's path is the trigger's prefix, or else its relativeurl."},
    {"host",
     "The host of the Ingress rule, taken only when path and host are both set, otherwise the trigger's "
     "host. "
     "An empty host or \"*\" means all inbound HTTP traffic."},
    {"tls",
     "Name of a Secret that holds the TLS key and certificate for host, whose domain must match it; when set "
     "the Ingress gets a TLS entry for host with this Secret."})

QUARVEL_V1_SWAGGER_DOC(
    HTTPTriggerSpec,
    {"",
     "HTTPTriggerSpec describes an HTTP route of the router to a function, optionally with a "
     "Kubernetes Ingress."},
    {"host",
     "When not empty, the trigger's routes match only requests for this host; superseded by ingressconfig."},
    {"relativeurl",
     "The URL path (a route template) at which the function is exposed, when no prefix is given."},
    {"prefix",
     "A path prefix at which the function is exposed; when given and not empty it takes precedence over "
     "relativeurl. A prefix ending in \"/\" matches every path that begins with it; any other prefix matches "
     "that path exactly and every path that begins with it followed by \"/\"."},
    {"keepPrefix",
     "Whether the prefix stays in the path passed to the function (true) or is cut off (false)."},
    {"method",
     "A single HTTP method; superseded by methods. The router adds it to methods when it is not already "
     "there."},
    {"methods", "The HTTP methods the route accepts."}, {"functionref", "The function to call."},
    {"createingress", "When true the router creates a Kubernetes Ingress for the trigger."},
    {"ingressconfig", "Settings of that Ingress."})

QUARVEL_V1_SWAGGER_DOC(HTTPTrigger, {"",
                                     "HTTPTrigger exposes a function as an HTTP route of the router, "
                                     "optionally with a Kubernetes Ingress."})

QUARVEL_V1_SWAGGER_DOC(HTTPTriggerList, {"", "HTTPTriggerList is a list of HTTPTriggers."})

QUARVEL_V1_SWAGGER_DOC(
    KubernetesWatchTriggerSpec,
    {"",
     "KubernetesWatchTriggerSpec describes which Kubernetes objects are watched and "
     "the function called for their events."},
    {"type",
     "The kind of object watched: \"POD\", \"SERVICE\", \"REPLICATIONCONTROLLER\" or \"JOB\", in any letter "
     "case."},
    {"labelselector", "Labels the watched objects must carry."},
    {"functionref", "The function called for each event."})

QUARVEL_V1_SWAGGER_DOC(KubernetesWatchTrigger,
                       {"",
                        "KubernetesWatchTrigger calls a function for events of watched Kubernetes objects."})

QUARVEL_V1_SWAGGER_DOC(KubernetesWatchTriggerList,
                       {"", "KubernetesWatchTriggerList is a list of KubernetesWatchTriggers."})

QUARVEL_V1_SWAGGER_DOC(
    TimeTriggerSpec, {"", "TimeTriggerSpec describes a cron schedule and the function it calls."},
    {"cron",
     "The cron schedule; an optional leading seconds field and the predefined descriptors are accepted."},
    {"functionref", "The function to call; the timer calls the function named by its name."},
    {"method", "The HTTP method of the call; documented default \"POST\", passed on unchanged."},
    {"subpath",
     "Appended to the function's URL to reach a route inside the function; documented default \"/\", "
     "appended unchanged and nothing when empty."})

QUARVEL_V1_SWAGGER_DOC(TimeTrigger, {"", "TimeTrigger calls a function on a cron schedule."})

QUARVEL_V1_SWAGGER_DOC(TimeTriggerList, {"", "TimeTriggerList is a list of TimeTriggers."})

QUARVEL_V1_SWAGGER_DOC(
    MessageQueueTriggerSpec,
    {"",
     "MessageQueueTriggerSpec describes the queue topic whose messages call a function "
     "and how the trigger is served."},
    {"functionref", "The function called for each message."},
    {"messageQueueType",
     "The queue system: for kind \"keda\" a KEDA scaler type (\"kafka\", \"aws-sqs-queue\", "
     "\"aws-kinesis-stream\", \"gcp-pubsub\", \"stan\", \"rabbitmq\", \"redis\" or \"nats-jetstream\"); for "
     "every other kind a type with a registered topic validator, such as \"kafka\"."},
    {"topic", "The subscribed topic."}, {"respTopic", "The topic that receives the function's responses."},
    {"errorTopic", "The topic that receives error responses of the function."},
    {"maxRetries", "How often the trigger retries a failed call."},
    {"contentType", "Content type of the message payload passed to the function."},
    {"pollingInterval", "KEDA: period of checking each trigger source and scaling the connector Deployment."},
    {"cooldownPeriod",
     "KEDA: wait after the last active report before scaling the connector Deployment to 0."},
    {"minReplicaCount", "KEDA: least number of connector replicas."},
    {"maxReplicaCount", "KEDA: largest number of connector replicas."},
    {"metadata", "The fields of the KEDA scaler trigger."},
    {"secret", "Name of the Secret that holds the trigger's credentials."},
    {"mqtkind",
     "Which part of the system serves the trigger: \"quarvel\" (the documented default: the system's own "
     "message-queue trigger) or \"keda\" (KEDA objects and a connector Deployment)."},
    {"podspec",
     "Changes to the pod of the trigger's KEDA connector Deployment, merged into the pod that the KEDA "
     "scaler "
     "manager builds."})

QUARVEL_V1_SWAGGER_DOC(MessageQueueTrigger,
                       {"",
                        "MessageQueueTrigger calls a function for messages on a queue topic, served by the "
                        "system's own message-queue trigger or through KEDA objects."})

QUARVEL_V1_SWAGGER_DOC(MessageQueueTriggerList,
                       {"", "MessageQueueTriggerList is a list of MessageQueueTriggers."})

// CanaryConfig.

QUARVEL_V1_SWAGGER_DOC(
    CanaryConfigSpec,
    {"",
     "CanaryConfigSpec describes a step-by-step shift of an HTTP trigger's traffic from an "
     "old to a new function."},
    {"trigger", "Name of the HTTP trigger, in the config's namespace, whose traffic is shifted."},
    {"newfunction", "Name of the new version of the function."},
    {"oldfunction", "Name of the old, stable version."},
    {"weightincrement", "Weight (in percent) moved to the new function at each step."},
    {"duration",
     "Interval between two steps, as a positive duration text such as \"2m\" or \"1h30m\" (units \"ns\", "
     "\"us\", \"ms\", \"s\", \"m\" and \"h\"); documented default \"2m\"."},
    {"failurethreshold",
     "Percentage of failed requests of the new function above which it is considered unstable and the "
     "traffic is moved back."})

QUARVEL_V1_SWAGGER_DOC(CanaryConfigStatus,
                       {"",
                        "CanaryConfigStatus tells where a canary rollout stands: \"pending\" while it is to "
                        "be run, \"succeeded\" when the new function receives all the traffic, \"failed\" "
                        "when the traffic was moved back."})

QUARVEL_V1_SWAGGER_DOC(CanaryConfig, {"",
                                      "CanaryConfig shifts an HTTP trigger's traffic step by step from an "
                                      "old to a new function."})

QUARVEL_V1_SWAGGER_DOC(CanaryConfigList, {"", "CanaryConfigList is a list of CanaryConfigs."})

#undef QUARVEL_V1_SWAGGER_DOC

}  // namespace quarvel::apis::core::v1
