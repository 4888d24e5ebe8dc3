/*
 * Makes cluster clients that share one lazily loaded REST configuration. The client getters go
 * through NewRestClient, which asks GetRestConfig for the configuration and builds a new client on
 * the stored executor. The first successful load is given its rate limits and kept under mu_;
 * later calls get copies of it, so changes in the environment no longer have an effect.
 */
#include "pkg/crd/client_generator.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::crd {

void SetClientRateLimits(kube::RestConfig& config, const kube::EnvLookup& env) {
  // Errors are not reported: a value that does not read counts as unset.
  const std::string qps_text = env("KUBE_CLIENT_QPS").value_or("");
  const std::string burst_text = env("KUBE_CLIENT_BURST").value_or("");
  const uint64_t qps = strconv::ParseUint(qps_text, 32).value_or(0);
  int64_t burst = strconv::ParseInt(burst_text, 64).value_or(0);
  // The configuration holds an int; out-of-range values saturate and keep their sign.
  if (burst > std::numeric_limits<int>::max()) burst = std::numeric_limits<int>::max();
  if (burst < std::numeric_limits<int>::min()) burst = std::numeric_limits<int>::min();
  config.qps = qps == 0 ? 200.0 : static_cast<double>(qps);
  // The clamp makes this cast exact: 3000000000 arrives here as 2147483647. Only 0 selects 500, so
  // -5 passes through.
  config.burst = burst == 0 ? 500 : static_cast<int>(burst);
}

ClientGenerator::ClientGenerator(boost::asio::any_io_executor executor, ClientGeneratorOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (!options_.env) options_.env = kube::ProcessEnv();
  // GetRestConfig calls load without a check, and an empty std::function would throw.
  if (!options_.load) options_.load = [](const kube::LoadOptions& o) { return kube::LoadRestConfig(o); };
}

Result<kube::RestConfig> ClientGenerator::GetRestConfig() {
  // Held during the load as well, so concurrent first callers wait instead of loading in parallel.
  MutexLock lock(mu_);
  if (config_) return *config_;
  kube::LoadOptions load;
  load.kubeconfig = options_.kubeconfig;
  load.env = options_.env;
  load.in_cluster.env = options_.env;
  Result<kube::RestConfig> config = options_.load(load);
  if (!config.ok()) return config.error();
  // Must come before the configuration is stored, or the cached copies would lack the limits.
  SetClientRateLimits(*config, options_.env);
  config_ = *config;
  return config;
}

Result<kube::RestClientPtr> ClientGenerator::NewRestClient() {
  Result<kube::RestConfig> config = GetRestConfig();
  if (!config.ok()) return config.error();
  return kube::RestClient::Make(executor_, std::move(config).value(), options_.client_options);
}

Result<kube::RestClientPtr> ClientGenerator::GetApiExtensionsClient() { return NewRestClient(); }
Result<kube::RestClientPtr> ClientGenerator::GetKedaClient() { return NewRestClient(); }
Result<kube::RestClientPtr> ClientGenerator::GetKubernetesClient() { return NewRestClient(); }
Result<kube::RestClientPtr> ClientGenerator::GetMetricsClient() { return NewRestClient(); }

Result<generated::ClientsetPtr> ClientGenerator::GetQuarvelClient() {
  Result<kube::RestClientPtr> rest = NewRestClient();
  if (!rest.ok()) return rest.error();
  return std::make_shared<generated::Clientset>(std::move(rest).value());
}

}  // namespace quarvel::crd
