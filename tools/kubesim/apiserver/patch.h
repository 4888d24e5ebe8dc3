// The PATCH body types the API server applies: JSON merge patch (RFC 7386), JSON patch (RFC 6902) and the
// strategic merge patch of built-in kinds (lists merged by their merge keys, "$patch" directives).
#pragma once

#include <string_view>

#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

json MergePatch(json target, const json& patch);

// Failures are Status errors: 400 for a document that is not a patch, 422 for one that does not apply.
Result<json> JsonPatch(const json& target, const json& patch);

// `kind` picks the merge key of lists whose key depends on the object ("ports" of a Service merge on
// "port", of a container on "containerPort").
Result<json> StrategicMergePatch(const json& target, const json& patch, std::string_view kind);

}  // namespace quarvel::tools::kubesim
