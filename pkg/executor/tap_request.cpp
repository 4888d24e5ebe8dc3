/*
 * Translates tap notices between JSON text and TapServiceRequest. Both parsers turn the text into
 * JSON first and then hand each object to the shared FromJson, so a single notice and a list of
 * them obey the same rules. The executor type and the URL are checked only for being text, not for
 * what they say.
 */
#include "pkg/executor/tap_request.h"

#include <utility>

#include "pkg/apis/core/v1/codec.h"

namespace quarvel::executor {

namespace {

Result<TapServiceRequest> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return New("tap service request is not an object");
  TapServiceRequest req;
  if (auto it = j.find("FnMetadata"); it != j.end() && !it->is_null()) {
    Result<v1::ObjectMeta> meta = v1::FromJson<v1::ObjectMeta>(*it);
    if (!meta.ok()) return meta.error();
    req.fn_metadata = std::move(meta).value();
  }
  // Each pair holds a pointer into req, so the loop fills the fields in place; a missing or null
  // key leaves its field empty.
  for (auto [key, field] :
       {std::pair{"FnExecutorType", &req.fn_executor_type}, std::pair{"ServiceURL", &req.service_url}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return New(std::string(key) + " is not a string");
    *field = it->get<std::string>();
  }
  return req;
}

}  // namespace

nlohmann::json ToJson(const TapServiceRequest& req) {
  return nlohmann::json{{"FnMetadata", v1::ToJson(req.fn_metadata)},
                        {"FnExecutorType", req.fn_executor_type},
                        {"ServiceURL", req.service_url}};
}

Result<TapServiceRequest> ParseTapServiceRequest(std::string_view text) {
  Result<nlohmann::json> j = v1::ParseJson(text);
  if (!j.ok()) return j.error();
  return FromJson(*j);
}

Result<std::vector<TapServiceRequest>> ParseTapServiceRequests(std::string_view text) {
  Result<nlohmann::json> j = v1::ParseJson(text);
  if (!j.ok()) return j.error();
  std::vector<TapServiceRequest> out;
  // A null body gives an empty list, whereas ParseTapServiceRequest refuses null because FromJson
  // needs an object.
  if (j->is_null()) return out;
  if (!j->is_array()) return New("tap service requests are not an array");
  for (const auto& item : *j) {
    Result<TapServiceRequest> req = FromJson(item);
    // One bad item fails the whole list; the notices read before it are dropped.
    if (!req.ok()) return req.error();
    out.push_back(std::move(req).value());
  }
  return out;
}

}  // namespace quarvel::executor
