// TapServiceRequest: one notice that a service address was used (tap) or is to be released (untap), as the
// executor client sends it and the executor's API reads it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "pkg/apis/core/v1/meta.h"

namespace quarvel::executor {

struct TapServiceRequest {
  v1::ObjectMeta fn_metadata;    // "FnMetadata": the function's metadata, in the Kubernetes JSON form
  std::string fn_executor_type;  // "FnExecutorType": "poolmgr", "newdeploy" or "container"
  std::string service_url;       // "ServiceURL"
};

nlohmann::json ToJson(const TapServiceRequest& req);
Result<TapServiceRequest> ParseTapServiceRequest(std::string_view text);
Result<std::vector<TapServiceRequest>> ParseTapServiceRequests(std::string_view text);

}  // namespace quarvel::executor
