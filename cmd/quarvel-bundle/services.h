// The services quarvel-bundle can run, one per process, and the choice between them.
//
// Each service is one row of a table: the option that selects it, its entry, and the line logged when
// the entry fails. A service that lands replaces the entry of its row (DefaultServices); rows whose
// service is not built yet have an entry that fails at once with "<service> is not built yet".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarvel-bundle/args.h"
#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel {
class IoPool;
}

namespace quarvel::crd {
class ClientGeneratorInterface;
}

namespace quarvel::bundle {

// What every entry gets: the process context (it ends with the first shutdown signal), the options, the
// logger, the group its long-running tasks join, the process's threads for network I/O, and the process's
// one cluster client factory (made by Run; never null there).
//
// Entries that register their work with the group return at once; the blocking ones (the admission
// webhook, the message-queue trigger, the log-link service) return when `ctx` ends. An entry that ends
// because `ctx` ended returns no error: an error means the service could not do its job.
struct ServiceEnv {
  Context ctx;
  const CommandLineArgs& args;
  log::Logger logger;
  utils::manager::Interface& group;
  IoPool& io;
  crd::ClientGeneratorInterface* clients = nullptr;
};

using ServiceEntry = std::function<Error(const ServiceEnv&)>;

struct ServiceRow {
  // The option that selects the service, as typed on the command line.
  std::string option;
  std::function<bool(const CommandLineArgs&)> selected;
  ServiceEntry start;
  // Logged at error level, with the error under "error", when `start` returns an error.
  std::string failure_message;
};

// The archive back end of the storage service, picked by storageType.
struct ArchiveBackend {
  enum class Kind { kS3, kLocal };
  Kind kind;
  // Root directory of the local back end.
  std::string root;
};

// "s3": S3, configured from the environment; "local": a local directory rooted at "/quarvel"; anything
// else (the empty default included): none, which the storage service refuses.
std::optional<ArchiveBackend> ChooseArchiveBackend(std::string_view storage_type);

// The storage service's entry takes the back end on top of what every entry gets.
using StorageEntry = std::function<Error(const ServiceEnv&, const std::optional<ArchiveBackend>&)>;

// Picks the back end and calls `storage` with it.
Error StartStorageService(const ServiceEnv& env, const StorageEntry& storage);

// The error of an entry whose service is not in this build yet.
Error NotBuiltYet(std::string_view service);

// The table in the order that picks the service: webhookPort, canaryConfig, routerPort, executorPort,
// kubewatcher, timer, mqt, mqt_keda, builderMgr, logger, storageServicePort.
std::vector<ServiceRow> DefaultServices();

// Calls the entry of the first row whose option is given (the others are ignored) and logs its failure as
// the row says. Returns the entry's error, none when it succeeded or no option was given. Returns when the
// entry returns.
Error StartRequestedService(const ServiceEnv& env, const std::vector<ServiceRow>& services);

}  // namespace quarvel::bundle
