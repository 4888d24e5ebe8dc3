// What the stand-in pod programs (fetcher, runtime, builder) share: their command lines, the pod's view of
// the file system under kubesim, the address they listen on, the cluster configuration, and running one HTTP
// server until the process is told to stop.
//
// Under kubesim a pod's volumes live below $KUBESIM_ROOT: a volume mounted at /userfunc is the directory
// $KUBESIM_ROOT/userfunc. Every path a program is given as the pod sees it goes through PodPath, so one
// command line works in a real container and under kubesim alike.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/core/duration.h"
#include "lib/core/io_pool.h"
#include "lib/core/result.h"
#include "lib/http/message.h"
#include "lib/kube/config/config.h"

namespace quarvel::tools::standin {

// Go-style flags: "-name value", "-name=value", "--name value"; boolean flags take no value (or "=true").
// Words that are no flag are positional, in order; "--" ends the flags.
struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> bools;
  std::vector<std::string> positional;

  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // The flag's value as a Go duration ("1m30s"), `fallback` when absent or empty; the error names the flag.
  Result<Duration> GetDuration(const std::string& name, Duration fallback) const;
  bool Has(const std::string& name) const { return bools.contains(name) || values.contains(name); }
};
// `with_value` names the flags that take a value, `boolean` those that take none; any other flag fails.
Result<Flags> ParseFlags(int argc, char** argv, const std::set<std::string>& with_value,
                         const std::set<std::string>& boolean);

// The environment variable's value, or `fallback` when unset or empty.
std::string Env(const char* name, const std::string& fallback = "");

// `path` as this process reaches it: below $KUBESIM_ROOT when that is set.
std::string PodPath(const std::string& path);

// The listen address: the flag's value when given, else the pod's IP (KUBESIM_POD_IP, then POD_IP, else every
// interface) with `port`.
std::string ListenAddress(const Flags& flags, int port);

// The pod's own IP as a host to dial: KUBESIM_POD_IP, POD_IP, else 127.0.0.1.
std::string PodHost();

// The cluster configuration: the "kubeconfig" flag when given, else the in-cluster service account (its token
// and CA at the pod path /var/run/secrets/kubernetes.io/serviceaccount, the API server from
// KUBERNETES_SERVICE_HOST/PORT).
Result<kube::RestConfig> ClusterConfig(const Flags& flags);

// True when `name` is one plain file name: not empty, no "/", no NUL, not "." or "..".
bool IsPlainName(const std::string& name);

// Serves `handler` at `address` on the pool's io_context (started here when not yet running) until SIGTERM or
// SIGINT, then shuts down gracefully. `on_listening` runs once the socket is bound. Returns the process's
// exit status.
int Serve(IoPool& pool, const std::string& program, const std::string& address, http::Handler handler,
          const std::function<void()>& on_listening = nullptr);

// One line on standard error, prefixed with the program's name.
void Log(const std::string& program, const std::string& line);

}  // namespace quarvel::tools::standin
