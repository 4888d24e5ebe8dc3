#include "pkg/crd/crd.h"

#include <chrono>
#include <string>
#include <utility>

#include "lib/core/asio_context.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::crd {
namespace {

constexpr Duration kRetryInterval = std::chrono::milliseconds(100);
constexpr Duration kTimeout = std::chrono::seconds(30);

}  // namespace

boost::asio::awaitable<Error> WaitForFunctionCRDs(Context ctx, log::Logger logger,
                                                  generated::ClientsetPtr client) {
  std::string ns = utils::nsresolver::DefaultNSResolver().DefaultNamespace();
  if (ns.empty()) ns = "default";
  logger.Info("Checking function CRD access", log::String("namespace", ns), log::String("timeout", "30s"));

  const generated::FunctionClient functions = client->CoreV1().Functions(ns);
  const ClockPtr& clock = ctx.clock();
  const MonoTime start = clock->Monotonic();
  do {
    Result<v1::FunctionList> list = co_await functions.List(ctx);
    if (list.ok()) co_return Error();
    // Every further try of an ended context fails too: give the answer it would end with now rather
    // than hold up the shutdown.
    Error slept = co_await SleepFor(ctx, kRetryInterval);
    if (slept) break;
  } while (clock->Monotonic() - start <= kTimeout);
  co_return New("timeout waiting for function CRD access");
}

}  // namespace quarvel::crd
