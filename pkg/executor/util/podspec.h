// Folding an owner's additions into the pods the system generates, on the Kubernetes JSON form of core v1
// Container and PodSpec. The generated content stays and the addition is laid over it: set scalar fields
// of the addition win, its lists are appended, and names that must be unique are checked afterwards; a
// clash is an error naming the list's element type and the duplicate ("duplicate name in v1.EnvVar: FOO").
// Several errors are joined (texts separated by newlines).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/error.h"

namespace quarvel::executor::util {

// A merged object and what went wrong. Callers treat any error as failure, even with an object.
struct Merged {
  nlohmann::json value;
  Error err;
};

// `dst` with `src` merged over it (a copy): set scalars of `src` win (non-empty text, non-zero number,
// true), lists are appended, objects (resources, probes, lifecycle, security context) are merged the same
// way. Then ports, env, volumeMounts and volumeDevices are checked for duplicate names. No `src`: `dst`.
Merged MergeContainer(const nlohmann::json& dst, const std::optional<nlohmann::json>& src);

// Merges `target` into `src` (the generated spec) and returns it, with every part that merged applied:
// containers and init containers merged by name (one container per name, in order of first appearance),
// volumes appended and checked for duplicate names (a list whose merge fails stays as it was), set
// scalars of `target` replacing the source's (a false truth value never clears a true one),
// imagePullSecrets, tolerations and hostAliases appended, node selector keys added where the source has
// none or an empty value. Other fields of `target` are ignored. No `target`: `src` unchanged.
Merged MergePodSpec(nlohmann::json src, const std::optional<nlohmann::json>& target);

// The pod spec with its image pull secrets set to exactly `secret` when `secret` is not empty; unchanged
// otherwise.
nlohmann::json ApplyImagePullSecret(const std::string& secret, nlohmann::json pod_spec);

// The duplicate-name check of one list: `field` of each element, reported as "duplicate name in <type>:
// <value>" for every repeat. `type_name` is how the element type prints ("v1.EnvVar").
Error CheckSliceConflicts(const std::string& type_name, const std::string& field, const nlohmann::json& list);

}  // namespace quarvel::executor::util
