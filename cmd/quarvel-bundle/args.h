// The command line of quarvel-bundle: which one service this process runs, and where its peers are.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarvel::bundle {

// In-cluster addresses of the peer services: the Services "executor", "router" and "storagesvc" in the
// "quarvel" namespace, which is where the deployment manifests put them. Override them with the URL options
// when the system runs elsewhere.
inline constexpr std::string_view kDefaultExecutorUrl = "http://executor.quarvel";
inline constexpr std::string_view kDefaultRouterUrl = "http://router.quarvel";
inline constexpr std::string_view kDefaultStorageSvcUrl = "http://storagesvc.quarvel";

// An integer option counts as given when it is not 0 (a negative port too); a boolean when true.
struct CommandLineArgs {
  bool canary_config = false;
  bool kubewatcher = false;
  bool timer = false;
  bool mqt = false;
  bool mqt_keda = false;
  bool builder_mgr = false;
  bool show_version = false;
  bool logger = false;
  int64_t webhook_port = 0;
  int64_t router_port = 0;
  int64_t executor_port = 0;
  int64_t storage_service_port = 0;
  std::string executor_url = std::string(kDefaultExecutorUrl);
  std::string router_url = std::string(kDefaultRouterUrl);
  std::string storage_svc_url = std::string(kDefaultStorageSvcUrl);
  std::string storage_type;
};

// The whole command line once parsed. `kubeconfig` belongs to cluster access (the cluster client factory
// reads it), not to the choice of service, so it is kept apart from the service options.
struct ParsedCommandLine {
  CommandLineArgs args;
  std::string kubeconfig;
};

// The usage text, without a final newline (it is printed followed by one).
std::string_view UsageText();

// Parses the arguments (the program name not included). On a request for help, or a bad option, writes
// what the user should see (a one-line complaint on `err` for a bad option; the usage text and a newline
// on `out` in both cases) and returns the status the process must end with: 0 for help, 2 for a bad
// option.
std::variant<ParsedCommandLine, int> SetupCommandLineArgs(std::span<const std::string> args,
                                                          std::ostream& out, std::ostream& err);

// The service name the process's traces carry: the first option given, in this order, names it:
// routerPort, executorPort, kubewatcher, timer, mqt, builderMgr, storageServicePort, mqt_keda; with none
// of them, "Quarvel-Unknown". This order differs from the order that picks the service (see services.h),
// so the admission webhook, the canary config manager and the log-link service trace as unknown, and
// webhookPort given with routerPort starts the webhook but traces as the router.
std::string GetServiceNameFromArgs(const CommandLineArgs& args);

}  // namespace quarvel::bundle
