/*
 * Brings the admission service up in a fixed order: REST configuration, topic rules, shared
 * metrics, manager, hooks, and last the blocking run. A step that reports an error is logged
 * through the child logger and ends Start with that error, so nothing listens until the hooks are
 * registered. The topic rules and the shared metrics live in process-wide registries that outlast
 * a call to Start, which is why both helpers accept being run again.
 */
#include "pkg/webhook/webhook.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/apis/core/v1/types.h"
#include "pkg/crd/client_generator.h"
#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"
#include "pkg/mqtrigger/validator/topic_validator.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "pkg/webhook/hooks.h"

namespace quarvel::webhook {
namespace {

// MessageQueueTrigger admission asks the topic-validator registry, which must hold the Kafka rule before
// the first request. Registering twice ends the process, so a process that already did (or a second Start
// in one process) leaves it as it is.
void RegisterTopicRules() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!mqtrigger::validator::IsValidMessageQueue(v1::MessageQueueTypeKafka, "")) {
      mqtrigger::messagequeue::kafka::RegisterTopicValidator();
    }
  });
}

// The metrics endpoint serves the framework registry; the system's shared metrics go into it once.
Error RegisterSharedMetrics() {
  // A second Start in one process meets AlreadyRegistered here, which counts as success; another
  // error keeps the manager from being made.
  Error err = utils::metrics::FrameworkRegistry().Register(utils::metrics::Registry().Collectable());
  if (err && !Is(err, utils::metrics::AlreadyRegistered())) return err;
  return Error();
}

}  // namespace

std::string DefaultCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A TMPDIR of "///" is cut to "/" above and emptied here, so the result starts with one slash,
  // not two.
  if (dir == "/") dir.clear();
  return dir + "/k8s-webhook-server/serving-certs";
}

std::string MetricsAddress(std::string_view env_value) {
  if (env_value.empty()) return ":8080";
  if (env_value.front() != ':') return ":" + std::string(env_value);
  return std::string(env_value);
}

Error Start(const Context& ctx, crd::ClientGeneratorInterface& clients, const log::Logger& logger,
            const Options& options, boost::asio::io_context& io) {
  const log::Logger webhook_logger = logger.Named("webhook");
  const char* metrics_env = std::getenv("METRICS_ADDR");
  const std::string metrics_address = MetricsAddress(metrics_env != nullptr ? metrics_env : "");

  // Only success matters: the configuration is dropped after the check, and a process without one
  // stops before it opens a port.
  if (Result<kube::RestConfig> config = clients.GetRestConfig(); !config.ok()) {
    webhook_logger.Error("unable to get rest config", log::Error(config.error()));
    return config.error();
  }

  RegisterTopicRules();

  // The lambda joins two failure sources into one Result, so a single branch below logs either.
  Result<std::unique_ptr<Manager>> manager = [&]() -> Result<std::unique_ptr<Manager>> {
    if (Error err = RegisterSharedMetrics()) return err;
    return Manager::New({
        .port = options.port,
        .cert_dir = options.cert_dir.empty() ? DefaultCertDir() : options.cert_dir,
        .metrics_address = metrics_address,
        .logger = logger,
        .on_listening = options.on_listening,
    });
  }();
  if (!manager.ok()) {
    webhook_logger.Error("unable to set up overall controller manager", log::Error(manager.error()));
    return manager.error();
  }

  // This must precede Run, which builds its routes once from the paths registered by then.
  for (const std::shared_ptr<const Hook>& hook : NewHooks(logger)) {
    if (Error err = hook->SetupWebhookWithManager(**manager)) {
      webhook_logger.Error("unable to create webhook", log::Error(err));
      return err;
    }
  }

  webhook_logger.Info("starting manager");
  if (Error err = (*manager)->Run(ctx, io)) {
    webhook_logger.Error("unable to run manager", log::Error(err));
    return err;
  }
  return Error();
}

}  // namespace quarvel::webhook
