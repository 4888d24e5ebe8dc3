// Access configuration of a Kubernetes API server: kubeconfig files, the in-cluster service account, and
// the order in which a process looks for them.
//
//   auto cfg = kube::LoadRestConfig({.kubeconfig = flag_path});
//   if (!cfg.ok()) return cfg.error();
//   kube::ApplyClientRateLimits(*cfg, GetEnv);
//
// Secrets (tokens, keys) are kept in the returned configuration only; no error text ever includes them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace quarvel::kube {

struct TlsConfig {
  // Each either a file or inline PEM data (data wins when both are set).
  std::string ca_file;
  std::string ca_data;
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  bool insecure = false;
  std::string server_name;
};

struct RestConfig {
  // "https://host:port" (maybe with a path prefix).
  std::string host;
  std::string bearer_token;
  // When set, read on use and again whenever the file changes (projected tokens rotate).
  std::string bearer_token_file;
  TlsConfig tls;
  // Requests per second and burst of the client-side limiter; qps <= 0 means no limit.
  double qps = 0;
  int burst = 0;
  std::string user_agent;
  // Limit of each request; 0: none.
  Duration timeout{0};
  // The namespace of the kubeconfig context, or the service account's; empty when neither names one.
  std::string ns;
};

// Reads the value of an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// Loads the configuration from kubeconfig text. Relative file paths resolve against `dir`. `context`
// overrides current-context when not empty.
Result<RestConfig> ParseKubeconfig(const std::string& text, const std::string& dir,
                                   const std::string& context = "");

// Loads one kubeconfig file, or a colon-separated list of them merged: the first file that defines a
// cluster, user or context (or current-context) wins; files of the list that do not exist are skipped.
Result<RestConfig> LoadKubeconfigFiles(const std::string& path_list, const std::string& context = "");

struct InClusterOptions {
  // Where the service account's token, ca.crt and namespace files are.
  std::string account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  EnvLookup env;  // default: the process's
};

// The configuration of a process running in a pod: KUBERNETES_SERVICE_HOST/_PORT, the service account's
// token file (re-read when it changes), CA and namespace.
Result<RestConfig> InClusterConfig(const InClusterOptions& options = {});

struct LoadOptions {
  // An explicit kubeconfig path (the process's --kubeconfig option); tried alone when set.
  std::string kubeconfig;
  InClusterOptions in_cluster;
  EnvLookup env;  // default: the process's
};

// An explicit kubeconfig first; otherwise, when KUBECONFIG is unset, the in-cluster configuration;
// failing that, the files KUBECONFIG names or else $HOME/.kube/config.
Result<RestConfig> LoadRestConfig(const LoadOptions& options = {});

// Sets the limiter from KUBE_CLIENT_QPS (unsigned 32-bit decimal) and KUBE_CLIENT_BURST (signed decimal):
// unset, empty, unreadable or 0 give 200 requests per second and a burst of 500; anything else is used
// unchanged (a negative burst included).
void ApplyClientRateLimits(RestConfig& config, const EnvLookup& env);

}  // namespace quarvel::kube
