// The selector of a LabelSelector object as the API carries it: {"matchLabels": {k: v}, "matchExpressions":
// [{"key", "operator", "values"}]}.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/core/result.h"
#include "lib/kube/labels/selector.h"

namespace quarvel::kube::labels {

// Absent (null) or {} gives the selector that matches everything (callers that must not select everything
// check Empty()). Anything malformed is an error, never a selector that matches more than was asked.
Result<Selector> FromLabelSelector(const nlohmann::json& label_selector);

}  // namespace quarvel::kube::labels
