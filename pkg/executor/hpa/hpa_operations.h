// The autoscaling/v2 HorizontalPodAutoscaler that scales a deployment-type function's Deployment: created
// from the function's execution strategy, adopted from an earlier executor instance, read, written back and
// deleted. Kubernetes errors come back unwrapped, so callers can test their reason.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor::hpa {

// The autoscaler of the table: scale target the Deployment ("apps/v1"), bounds from MinScale (1 when 0) and
// MaxScale (the minimum when 0), a CPU utilisation metric first when TargetCPUPercent lies in 1..99, then
// the strategy's own metrics, its behaviour, and a controller owner reference to the function unless
// `owner_references` is false. The namespace is the Deployment's.
nlohmann::json BuildHpa(const v1::Function& fn, const std::string& name,
                        const v1::ExecutionStrategy& strategy, const nlohmann::json& deployment,
                        const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>& annotations, bool owner_references);

struct HpaOperations {
  log::Logger logger;
  kube::RestClientPtr kubernetes_client;
  std::string instance_id;
  bool enable_owner_references = true;

  // Creates the autoscaler when there is none (one created meanwhile by another caller is read instead);
  // returns one of this instance unchanged; adopts one of another or no instance (labels, annotations,
  // owner references and spec replaced, the rest of its metadata kept). Without a Deployment: "failed to
  // create HPA, found empty deployment".
  boost::asio::awaitable<Result<nlohmann::json>> CreateOrGetHpa(
      Context ctx, v1::Function fn, std::string name, v1::ExecutionStrategy strategy,
      std::optional<nlohmann::json> deployment, std::map<std::string, std::string> labels,
      std::map<std::string, std::string> annotations);
  boost::asio::awaitable<Result<nlohmann::json>> GetHpa(Context ctx, std::string ns, std::string name);
  boost::asio::awaitable<Error> UpdateHpa(Context ctx, nlohmann::json hpa);
  boost::asio::awaitable<Error> DeleteHpa(Context ctx, std::string ns, std::string name);
};

}  // namespace quarvel::executor::hpa
