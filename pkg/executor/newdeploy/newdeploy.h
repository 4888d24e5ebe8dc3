// The "newdeploy" executor type: each function runs as a Deployment of its Environment's runtime image,
// whose fetcher sidecar loads the function's code when a pod starts, behind a Service of its own and
// scaled by an autoscaler (see pkg/executor/deployexec/deploy_executor.h for the engine).
#pragma once

#include "lib/core/result.h"
#include "pkg/executor/deployexec/deploy_executor.h"
#include "pkg/executor/executortype/executor_type.h"

namespace quarvel::executor::newdeploy {

// The shared code directory of the function pods' fetcher and runtime.
inline constexpr char kSharedMountPath[] = "/userfunc";

// Builds the type and registers its Function and Environment handlers on `deps.shared_factories` (which the
// caller starts). Without `deps.fetcher_config`, the fetcher configuration is read from the environment for
// kSharedMountPath. Errors: the fetcher configuration's, or the informer's when a handler cannot be added.
Result<executortype::ExecutorTypePtr> MakeNewDeploy(deployexec::DeployDeps deps);

}  // namespace quarvel::executor::newdeploy
