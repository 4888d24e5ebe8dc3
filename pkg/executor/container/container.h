// The "container" executor type: each function brings its own image in its own pod template and runs as a
// Deployment of it, behind a Service of its own and scaled by an autoscaler; no Environment and no fetcher
// (see pkg/executor/deployexec/deploy_executor.h for the engine).
#pragma once

#include "lib/core/result.h"
#include "pkg/executor/deployexec/deploy_executor.h"
#include "pkg/executor/executortype/executor_type.h"

namespace quarvel::executor::container {

// Builds the type and registers its Function handlers on `deps.shared_factories` (which the caller
// starts); the fetcher configuration and pod-template patch of `deps` are not used. A handler that cannot be
// added: "failed to add event handler for function informer: <cause>".
Result<executortype::ExecutorTypePtr> MakeContainer(deployexec::DeployDeps deps);

}  // namespace quarvel::executor::container
