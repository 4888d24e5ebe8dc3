// Start-up wait for the Function kind, used by the services whose work starts from Functions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/generated/clientset.h"

namespace quarvel::crd {

// Lists the Functions of the namespace resolver's default namespace ("default" when it has none) at once,
// then every 100 ms on the context's clock, until a list succeeds (no error) or more than 30 s have passed
// since the first try ("timeout waiting for function CRD access"). Failures of single tries are not
// logged; a context that has ended ends the wait with the same timeout error. Logs "Checking function CRD
// access" (info, with "namespace" and "timeout") first.
boost::asio::awaitable<Error> WaitForFunctionCRDs(Context ctx, log::Logger logger,
                                                  generated::ClientsetPtr client);

}  // namespace quarvel::crd
