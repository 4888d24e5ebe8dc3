/*
 * Builds the container executor on the shared Deployment engine, first clearing the two
 * dependencies that engine reads only for newdeploy, and returns it as the general executor type.
 */
#include "pkg/executor/container/container.h"

#include <utility>

namespace quarvel::executor::container {

Result<executortype::ExecutorTypePtr> MakeContainer(deployexec::DeployDeps deps) {
  deps.fetcher_config = nullptr;
  deps.pod_spec_patch.reset();
  Result<std::shared_ptr<deployexec::DeployExecutor>> type =
      deployexec::DeployExecutor::Make(deployexec::Traits::Container(), std::move(deps));
  if (!type.ok()) return type.error();
  return executortype::ExecutorTypePtr(std::move(type).value());
}

}  // namespace quarvel::executor::container
