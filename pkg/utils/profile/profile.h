// The profiling endpoint: "/debug/pprof/" on a port of its own, served only when PPROF_ENABLED is "true".
//
//   /debug/pprof/                  index page with links to the pages below
//   /debug/pprof/cmdline           the process's command line, arguments separated by NUL bytes
//   /debug/pprof/profile?seconds=N CPU profile over N seconds (default 30, at most 300), pprof's CPU
//                                  profile format; one at a time
//   /debug/pprof/heap              heap profile in pprof's heap text format (tcmalloc's sampled heap, or
//                                  the heap profiler's full profile while HEAPPROFILE runs it; sampling is
//                                  off unless TCMALLOC_SAMPLE_PARAMETER is set, e.g. to 524288)
//   /debug/pprof/symbol            address-to-name lookups for the pprof tool (GET: "num_symbols: 1";
//                                  POST or query: "0x..+0x.." addresses); names come from the dynamic
//                                  symbol tables, so executables are linked with their symbols exported
//   /debug/pprof/trace             501: there is no execution tracer in this runtime
//
// The endpoint listens on loopback only unless PPROF_PORT gives an address: profiles and the command line
// tell a lot about a process, and a port opened on every interface of a pod is reachable from the whole
// cluster. Reach it with `kubectl port-forward`, or set PPROF_PORT to ":6060" (or "<ip>:<port>") to open
// it wider on purpose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/http/message.h"
#include "lib/log/logger.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel {
class BlockingPool;
class IoPool;
}  // namespace quarvel

namespace quarvel::utils::profile {

struct HandlerOptions {
  // Runs what blocks: starting and stopping the CPU profiler, reading the profile file. Required.
  BlockingPool* blocking = nullptr;
  // Longest CPU profile; longer requests are cut to it.
  Duration max_cpu_profile = std::chrono::seconds(300);
};

// Serves the pages above; any other path gets 404. The CPU profile waits on the request context's clock
// and ends early when the request context ends (client gone).
http::Handler NewHandler(HandlerOptions options);

// The listen address for the endpoint, from the values of PPROF_ENABLED and PPROF_PORT (null: unset).
// Nothing unless `enabled` is exactly "true". An empty port means "6060"; a port without ":" is bound on
// 127.0.0.1, one with ":" is used as it is.
std::optional<std::string> EndpointAddress(const char* enabled, const char* port);

// When the environment enables the endpoint, adds a task to `group` that serves NewHandler on the
// EndpointAddress through the shared server runner (service name "pprof") until `ctx` ends.
void ProfileIfEnabled(const Context& ctx, const log::Logger& logger, manager::Interface& group, IoPool& io);

}  // namespace quarvel::utils::profile
