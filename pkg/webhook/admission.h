// Admission review exchange with the Kubernetes API server (admission.k8s.io/v1 AdmissionReview), the
// interfaces our hook types implement, and the two generic hooks built on them: defaulting (answers with a
// JSON patch) and validating (answers allowed or denied).
//
// Objects are decoded by their own "apiVersion" and "kind" into the matching type of our API group and only
// then handed to a hook, so a hook registered for one kind can be sent an object of another kind and says
// so (the kind check of each hook type). Anything that cannot be read as an AdmissionReview or as one of our
// objects is denied with status 400 "BadRequest"; the HTTP answer is still 200 with a review, so the API
// server reports our message instead of a transport failure.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/core/result.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::webhook {

// An admitted object, decoded into its kind (the alternatives follow v1::KindTypes).
using Object = std::variant<v1::Function, v1::Environment, v1::HTTPTrigger, v1::KubernetesWatchTrigger,
                            v1::TimeTrigger, v1::MessageQueueTrigger, v1::Package, v1::CanaryConfig>;

// The name of the object's type in kind-check messages: "*v1.<Kind>", e.g. "*v1.Package". Pointer
// notation, because the messages have always named the admitted object's type that way.
std::string TypeName(const Object& object);

// The object's name (metadata.name), whatever its kind.
const std::string& ObjectName(const Object& object);

// Our encoding of the object (v1::ToJson of its kind).
nlohmann::json ObjectToJson(const Object& object);

// Decodes a received object by its "apiVersion" and "kind". Fails with a BadRequest StatusError when the
// value is not an object, names no kind, names a kind or version other than ours, or does not decode.
Result<Object> DecodeObject(const nlohmann::json& raw);

// An error carrying a Kubernetes API status (metav1.Status); admission answers with that status.
class StatusError final : public ErrorNode {
 public:
  StatusError(int code, std::string reason, std::string message)
      : code(code), reason(std::move(reason)), message(std::move(message)) {}
  std::string Text() const override { return message; }

  int code;
  std::string reason;
  std::string message;
};

// A StatusError with code 400 and reason "BadRequest".
Error BadRequest(std::string message);

// The defaulting side of a hook type. `Default` may change the object; what it changes becomes the patch.
class CustomDefaulter {
 public:
  virtual ~CustomDefaulter() = default;
  virtual Error Default(const Context& ctx, Object& object) const = 0;
};

// The validating side of a hook type. None of our hooks warns, so only the verdict is returned: no error
// allows the request; an error denies it.
class CustomValidator {
 public:
  virtual ~CustomValidator() = default;
  virtual Error ValidateCreate(const Context& ctx, const Object& object) const = 0;
  // `old_object` is null when the stored object was not sent or cannot be decoded; the new form decides.
  virtual Error ValidateUpdate(const Context& ctx, const Object* old_object,
                               const Object& new_object) const = 0;
  // `object` is null when the stored object was not sent or cannot be decoded.
  virtual Error ValidateDelete(const Context& ctx, const Object* object) const = 0;
};

// The parts of an admission request the hooks use.
struct AdmissionRequest {
  std::string uid;
  std::string operation;  // "CREATE", "UPDATE", "DELETE", "CONNECT"
  nlohmann::json object;  // null when absent
  nlohmann::json old_object;
};

struct AdmissionResponse {
  bool allowed = false;
  // Set on denial: status code, reason (may be empty) and message.
  int code = 0;
  std::string reason;
  std::string message;
  // A non-empty JSON patch (array) when the object is to be changed.
  nlohmann::json patch;
};

// Answers for one hook, given the request. Hooks are called concurrently for different requests.
using AdmissionHandler =
    std::function<AdmissionResponse(const Context& ctx, const AdmissionRequest& request)>;

// The answer for a hook's verdict: allowed for no error; the error's status when it carries one; otherwise
// code 403, reason "Forbidden" and the error's text.
AdmissionResponse ResponseFor(const Error& err);

// Create and update: decode, default, answer with the patch (none when nothing changed). Delete: allowed
// as it is, there being nothing to default. Other operations: BadRequest.
AdmissionHandler DefaultingHandler(std::shared_ptr<const CustomDefaulter> defaulter);
// Create, update and delete go to the validator; other operations: BadRequest.
AdmissionHandler ValidatingHandler(std::shared_ptr<const CustomValidator> validator);

// The whole exchange for one HTTP request: reads `body` (with its Content-Type) as an AdmissionReview,
// runs `handler` and returns the AdmissionReview to answer with (always JSON, always a review). Never
// throws; bad input gives a BadRequest review.
std::string ServeAdmission(const Context& ctx, const AdmissionHandler& handler, std::string_view content_type,
                           std::string_view body);

// "/mutate-quarvel-io-v1-<kind lower case>" and "/validate-quarvel-io-v1-<kind lower case>".
std::string MutatePath(std::string_view kind);
std::string ValidatePath(std::string_view kind);

}  // namespace quarvel::webhook
