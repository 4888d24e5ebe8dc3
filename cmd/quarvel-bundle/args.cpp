/*
 * Turns the process's arguments into either a filled set of options or an exit status, and derives
 * from those options the name used for tracing. The parser binds each option to a field through a
 * FlagSet, parses once, and does its own printing when the process should end, so the caller only
 * has to return the status. The naming function works on the parsed result alone, and nothing is
 * kept between calls. The usage text is written by hand apart from the option definitions, so a
 * change to an option has to be made in both places.
 */
#include "cmd/quarvel-bundle/args.h"

#include <ostream>
#include <utility>

#include "cmd/quarvel-bundle/flag_set.h"

namespace quarvel::bundle {
namespace {

// A raw string, so line breaks and leading spaces reach the user exactly as typed here. It closes
// right after the last option because the printing code adds the final newline.
constexpr std::string_view kUsage =
    R"(quarvel-bundle: Package of all quarvel microservices: router, executor.

Use it to start one or more of the quarvel servers:

 Pool manager keeps a pool of generic function containers ready and
 specialises one of them for a function when a request needs it. The
 executor must run in a pod of a Kubernetes cluster.

 Router implements HTTP triggers: it routes each request to a running
 instance of the function, working with the executor to find or create one.

 Kubernetes watcher implements Kubernetes watch triggers: it calls a
 function when a watched Kubernetes resource changes.

 Storage service keeps the function archives that are too large to fit in a
 Kubernetes object, on one of several storage back ends.

Usage:
  quarvel-bundle --webhookPort=<port>
  quarvel-bundle --canaryConfig
  quarvel-bundle --routerPort=<port> [--executorUrl=<url>]
  quarvel-bundle --executorPort=<port>
  quarvel-bundle --kubewatcher [--routerUrl=<url>]
  quarvel-bundle --timer [--routerUrl=<url>]
  quarvel-bundle --mqt [--routerUrl=<url>]
  quarvel-bundle --mqt_keda [--routerUrl=<url>]
  quarvel-bundle --builderMgr [--storageSvcUrl=<url>]
  quarvel-bundle --storageServicePort=<port> --storageType=<s3|local>
  quarvel-bundle --logger
  quarvel-bundle --version

Options:
  --webhookPort=<port>         Port that the admission webhook should listen on.
  --canaryConfig               Start the canary config manager.
  --routerPort=<port>          Port that the router should listen on.
  --executorPort=<port>        Port that the executor should listen on.
  --kubewatcher                Start the Kubernetes watch trigger.
  --timer                      Start the timer trigger.
  --mqt                        Start the message queue trigger.
  --mqt_keda                   Start the message queue trigger of kind KEDA.
  --builderMgr                 Start the builder manager.
  --storageServicePort=<port>  Port that the storage service should listen on.
  --executorUrl=<url>          Executor URL. Not needed when starting the executor itself.
  --routerUrl=<url>            Router URL.
  --storageSvcUrl=<url>        Storage service URL.
  --version                    Print version information and exit.)";

}  // namespace

// The view refers to a string literal, so it stays valid for the life of the process.
std::string_view UsageText() { return kUsage; }

std::variant<ParsedCommandLine, int> SetupCommandLineArgs(std::span<const std::string> args,
                                                          std::ostream& out, std::ostream& err) {
  // The flags below store through pointers into this object, so it has to stay in place until
  // Parse has returned.
  ParsedCommandLine parsed;
  CommandLineArgs& a = parsed.args;
  FlagSet flags;
  flags.Bool("canaryConfig", &a.canary_config, false, "Start canary config server");
  flags.Bool("kubewatcher", &a.kubewatcher, false, "Start Kubernetes events watcher");
  flags.Bool("timer", &a.timer, false, "Start Timer");
  flags.Bool("mqt", &a.mqt, false, "Start message queue trigger");
  flags.Bool("mqt_keda", &a.mqt_keda, false, "Start message queue trigger of kind KEDA");
  flags.Bool("builderMgr", &a.builder_mgr, false, "Start builder manager");
  flags.Bool("version", &a.show_version, false, "Print version information");
  flags.Bool("logger", &a.logger, false, "Start logger");
  // The default 0 doubles as "not given" for ports: GetServiceNameFromArgs tests for a value other
  // than 0, so an explicit 0 selects no name.
  flags.Port("webhookPort", &a.webhook_port, 0, "Port that the webhook should listen on");
  flags.Port("routerPort", &a.router_port, 0, "Port that the router should listen on");
  flags.Port("executorPort", &a.executor_port, 0, "Port that the executor should listen on");
  flags.Port("storageServicePort", &a.storage_service_port, 0,
             "Port that the storage service should listen on");
  // The URL defaults come from the same constants as the member initialisers in CommandLineArgs,
  // so parsed options and a default-made struct agree.
  flags.String("executorUrl", &a.executor_url, std::string(kDefaultExecutorUrl), "Executor URL");
  flags.String("routerUrl", &a.router_url, std::string(kDefaultRouterUrl), "Router URL");
  flags.String("storageSvcUrl", &a.storage_svc_url, std::string(kDefaultStorageSvcUrl), "StorageService URL");
  flags.String("storageType", &a.storage_type, "", "Type of storage to use");
  // Bound to the outer struct and not to `a`, since it concerns cluster access and not the choice
  // of service.
  flags.String("kubeconfig", &parsed.kubeconfig, "",
               "Paths to a kubeconfig. Only required if out-of-cluster.");

  FlagSet::Outcome outcome = flags.Parse(args);
  // The only path that returns options; every other outcome prints the usage text and returns a
  // status.
  if (std::holds_alternative<FlagSet::Parsed>(outcome)) return parsed;
  int status = 0;
  // Only a failed parse carries a complaint. A request for help skips this block and keeps status
  // 0.
  if (const auto* failed = std::get_if<FlagSet::Failed>(&outcome)) {
    // Flushed before the usage text goes to the other stream, so that on a shared terminal the
    // complaint comes first.
    err << failed->complaint << '\n' << std::flush;
    status = 2;
  }
  out << UsageText() << '\n' << std::flush;
  return status;
}

// Tests the options one by one and returns at the first that is set, so the order of the lines
// decides when several are given. With routerPort 8888 and timer both set, the first test already
// matches and the result is "Quarvel-Router".
std::string GetServiceNameFromArgs(const CommandLineArgs& a) {
  if (a.router_port != 0) return "Quarvel-Router";
  if (a.executor_port != 0) return "Quarvel-Executor";
  if (a.kubewatcher) return "Quarvel-KubeWatcher";
  if (a.timer) return "Quarvel-Timer";
  if (a.mqt) return "Quarvel-MessageQueueTrigger";
  if (a.builder_mgr) return "Quarvel-BuilderMgr";
  if (a.storage_service_port != 0) return "Quarvel-StorageSvc";
  // Tested last, so the name appears only when none of the options above is set; together with
  // mqt, for example, the result is "Quarvel-MessageQueueTrigger".
  if (a.mqt_keda) return "Quarvel-Keda-MQTrigger";
  return "Quarvel-Unknown";
}

}  // namespace quarvel::bundle
