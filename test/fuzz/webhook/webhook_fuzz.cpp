// Properties of the webhook's request handling, for any bytes sent to any of its sixteen hooks (the first
// byte picks the hook): it never crashes and always answers with an AdmissionReview; a denial carries a
// status code and message; a patch comes only with an allowed answer, applies to the object that was sent,
// and the patched object, sent again, needs no further patch.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/base64.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"
#include "pkg/webhook/admission.h"
#include "pkg/webhook/hooks.h"

namespace {

namespace webhook = quarvel::webhook;
using Json = nlohmann::json;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Index 2k is the defaulting hook of the k-th hook type, 2k+1 its validating hook.
const std::vector<webhook::AdmissionHandler>& Handlers() {
  static const std::vector<webhook::AdmissionHandler> handlers = [] {
    quarvel::mqtrigger::messagequeue::kafka::RegisterTopicValidator();
    std::vector<webhook::AdmissionHandler> out;
    for (const auto& hook : webhook::NewHooks(quarvel::log::Logger())) {
      out.push_back(webhook::DefaultingHandler(hook));
      out.push_back(webhook::ValidatingHandler(hook));
    }
    return out;
  }();
  return handlers;
}

Json Serve(const webhook::AdmissionHandler& handler, std::string_view body) {
  const std::string answer = webhook::ServeAdmission(quarvel::Context(), handler, "application/json", body);
  Json review = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  Check(review.is_object() && review["kind"] == "AdmissionReview" &&
        review["apiVersion"] == "admission.k8s.io/v1");
  const Json& response = review["response"];
  Check(response.is_object() && response["uid"].is_string() && response["allowed"].is_boolean());
  if (!response["allowed"].get<bool>()) {
    Check(response["status"]["code"].is_number_integer() && response["status"]["message"].is_string());
    Check(!response.contains("patch"));
  }
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<webhook::AdmissionHandler>& handlers = Handlers();
  const webhook::AdmissionHandler& handler = handlers[data[0] % handlers.size()];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const Json response = Serve(handler, body);
  if (!response.contains("patch")) return 0;

  Check(response["patchType"] == "JSONPatch");
  quarvel::Result<std::vector<std::uint8_t>> patch_text =
      quarvel::Base64Decode(response["patch"].get<std::string>());
  Check(patch_text.ok());
  const Json patch = Json::parse(patch_text->begin(), patch_text->end(), nullptr, false);
  Check(patch.is_array() && !patch.empty());

  // The review was read, so the body is JSON with an object under request.object.
  Json review = *quarvel::apis::core::v1::ParseJson(body);
  Json& object = review["request"]["object"];
  object = object.patch(patch);  // throws (and the fuzzer reports it) when the patch does not apply
  const Json again = Serve(handler, review.dump());
  Check(again["allowed"] == true && !again.contains("patch"));
  return 0;
}
