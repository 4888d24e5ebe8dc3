// The cluster client factory: the process entry makes one and hands it to the service it runs. It builds the
// REST configuration of the API server once, on first use, with the process's client rate limits, and makes
// every client from it.
//
//   crd::ClientGenerator clients(io.io_context().get_executor(), {.kubeconfig = args.kubeconfig});
//   Result<generated::ClientsetPtr> quarvel = clients.GetQuarvelClient();
//   if (!quarvel.ok()) return quarvel.error();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "pkg/generated/clientset.h"

namespace quarvel::crd {

// The factory as services see it. Every operation first gets the REST configuration and returns its error
// unchanged when there is none; otherwise it makes a new client from it (clients are not kept) and returns
// the client constructor's error, if any. Kubernetes' own groups, KEDA's and the metrics API are served by
// the JSON API of the REST client (kube::resources names their resources).
class ClientGeneratorInterface {
 public:
  virtual ~ClientGeneratorInterface() = default;

  // For the API-extensions group (CustomResourceDefinitions).
  virtual Result<kube::RestClientPtr> GetApiExtensionsClient() = 0;
  // For KEDA's ScaledObjects and TriggerAuthentications (keda.sh/v1alpha1).
  virtual Result<kube::RestClientPtr> GetKedaClient() = 0;
  // For Kubernetes' built-in kinds.
  virtual Result<kube::RestClientPtr> GetKubernetesClient() = 0;
  // For the resource-metrics API (metrics.k8s.io).
  virtual Result<kube::RestClientPtr> GetMetricsClient() = 0;
  // The typed clientset of the system's own kinds.
  virtual Result<generated::ClientsetPtr> GetQuarvelClient() = 0;
  // The REST configuration itself.
  virtual Result<kube::RestConfig> GetRestConfig() = 0;
};

struct ClientGeneratorOptions {
  // The process's kubeconfig option; empty when not given.
  std::string kubeconfig;
  // KUBECONFIG, HOME, KUBE_CLIENT_QPS, KUBE_CLIENT_BURST, ...; default: the process's environment.
  kube::EnvLookup env;
  // Loads the access configuration; default kube::LoadRestConfig (tests count or fail the loads).
  std::function<Result<kube::RestConfig>(const kube::LoadOptions&)> load;
  // Given to every client made (tests: a clock for the rate limiter).
  kube::RestClientOptions client_options;
};

class ClientGenerator final : public ClientGeneratorInterface {
 public:
  // `executor`: the process's io_context, where the clients' I/O runs.
  explicit ClientGenerator(boost::asio::any_io_executor executor, ClientGeneratorOptions options = {});
  ClientGenerator(const ClientGenerator&) = delete;
  ClientGenerator& operator=(const ClientGenerator&) = delete;

  Result<kube::RestClientPtr> GetApiExtensionsClient() override;
  Result<kube::RestClientPtr> GetKedaClient() override;
  Result<kube::RestClientPtr> GetKubernetesClient() override;
  Result<kube::RestClientPtr> GetMetricsClient() override;
  Result<generated::ClientsetPtr> GetQuarvelClient() override;
  // Built on the first successful call and kept for the life of the generator: the kubeconfig option's
  // file when given; else, when KUBECONFIG is unset, the in-cluster configuration; failing that the files
  // of KUBECONFIG or $HOME/.kube/config. A failed load keeps nothing, so the next call tries again.
  // Limits: KUBE_CLIENT_QPS (unsigned 32-bit decimal) requests per second, 200 when it is 0, unset or
  // unreadable; burst KUBE_CLIENT_BURST (signed decimal), 500 likewise. Any other value is used unchanged,
  // a negative burst included (the client constructor then refuses it).
  Result<kube::RestConfig> GetRestConfig() override;

 private:
  Result<kube::RestClientPtr> NewRestClient();

  boost::asio::any_io_executor executor_;
  ClientGeneratorOptions options_;
  Mutex mu_;
  std::optional<kube::RestConfig> config_ GUARDED_BY(mu_);  // set once
};

// Sets the limiter of `config` from KUBE_CLIENT_QPS and KUBE_CLIENT_BURST as GetRestConfig says.
void SetClientRateLimits(kube::RestConfig& config, const kube::EnvLookup& env);

}  // namespace quarvel::crd
