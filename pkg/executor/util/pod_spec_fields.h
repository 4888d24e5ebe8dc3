// Strict field names for pod-spec patches: every key of a pod spec, at any depth (containers, volumes and
// their sources, probes, env, resources, security contexts, affinity, tolerations, ...), must be a field of
// the Kubernetes record it sits in. The records come from the Kubernetes field table the API stand-in also
// encodes with, so the two agree on what a pod spec holds.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/core/error.h"

namespace quarvel::executor::util {

// No error when every key of `spec`, read as a core v1 PodSpec, names a field; else the first unknown key as
// `json: unknown field "<key>"` (the key alone, not its path, as strict JSON decoding reports it), or
// `json: cannot unmarshal <json type> into v1.<Record>` where a record holds something other than an object.
// Values whose JSON form is text or a number (quantities, int-or-string ports, times) and map values are not
// walked; null fits anything.
Error CheckPodSpecFields(const nlohmann::json& spec);

// The table text (generated from the field table).
std::string_view KubernetesFieldTable();

}  // namespace quarvel::executor::util
