// One run of a container probe (httpGet, tcpSocket or exec), blocking the calling thread for at most the
// probe's timeout.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/core/clock.h"

namespace quarvel::tools::kubesim::kubelet {

struct ProbeOutcome {
  bool ok = false;
  std::string message;  // why it failed, as the Unhealthy event says it
};

struct ProbeTarget {
  std::string pod_ip;
  nlohmann::json container;      // for named ports
  std::vector<std::string> env;  // exec probes run with the container's environment
  std::string cwd;
};

ProbeOutcome RunProbe(const nlohmann::json& probe, const ProbeTarget& target, Duration timeout);

}  // namespace quarvel::tools::kubesim::kubelet
