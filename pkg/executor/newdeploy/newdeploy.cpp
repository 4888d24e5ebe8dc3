/*
 * Builds the deployment engine with the newdeploy traits, after filling in a fetcher configuration
 * for the shared mount path when the caller brought none, and hands the first failure of either
 * step back unchanged.
 */
#include "pkg/executor/newdeploy/newdeploy.h"

#include <utility>

namespace quarvel::executor::newdeploy {

Result<executortype::ExecutorTypePtr> MakeNewDeploy(deployexec::DeployDeps deps) {
  if (deps.fetcher_config == nullptr) {
    Result<fetcher::Config> config = fetcher::Config::Make(kSharedMountPath);
    if (!config.ok()) return config.error();
    deps.fetcher_config = std::make_shared<const fetcher::Config>(std::move(config).value());
  }
  Result<std::shared_ptr<deployexec::DeployExecutor>> type =
      deployexec::DeployExecutor::Make(deployexec::Traits::NewDeploy(), std::move(deps));
  if (!type.ok()) return type.error();
  return executortype::ExecutorTypePtr(std::move(type).value());
}

}  // namespace quarvel::executor::newdeploy
