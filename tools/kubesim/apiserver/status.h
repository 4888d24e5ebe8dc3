// API errors as the API server reports them: a Status object (kind Status, apiVersion v1) with a reason, a
// message, details naming the object and the HTTP code. Carried through Result<T> as an error node so the
// handler writes the body the store chose.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace quarvel::tools::kubesim {

using nlohmann::json;

class StatusError final : public ErrorNode {
 public:
  StatusError(int code, std::string reason, std::string message, json details)
      : code(code), reason(std::move(reason)), message(std::move(message)), details(std::move(details)) {}
  std::string Text() const override { return message; }

  // The Status object of this error.
  json ToJson() const;

  int code;
  std::string reason;
  std::string message;
  json details;  // object or null
};

// The error's Status when it carries one, else an InternalError Status with its text.
const StatusError* AsStatus(const Error& err);
json StatusJson(const Error& err);
int StatusCode(const Error& err);

// "resource.group", or just "resource" for the core group: how messages name a resource.
std::string QualifiedResource(std::string_view group, std::string_view resource);

Error MakeStatus(int code, std::string reason, std::string message, json details = nullptr);

// The usual answers, worded like the API server.
Error NotFound(std::string_view group, std::string_view resource, std::string_view name);
Error AlreadyExists(std::string_view group, std::string_view resource, std::string_view name);
// "Operation cannot be fulfilled on <resource> \"<name>\": <why>"
Error Conflict(std::string_view group, std::string_view resource, std::string_view name,
               std::string_view why);
// Conflict with the stale-resourceVersion wording.
Error StaleConflict(std::string_view group, std::string_view resource, std::string_view name);
// 422: "<Kind>.<group> \"<name>\" is invalid: <causes joined>"; each cause is {field, message, reason}.
struct Cause {
  std::string field;
  std::string message;
  std::string reason = "FieldValueInvalid";
};
Error Invalid(std::string_view group, std::string_view kind, std::string_view name,
              std::vector<Cause> causes);
Error BadRequest(std::string message);
Error MethodNotSupported(std::string_view group, std::string_view resource, std::string_view action);
Error ResourceNotServed();
Error Gone(std::string message);
Error InternalError(std::string_view text);
Error UnsupportedMediaType(std::string_view content_type, std::string_view accepted);

// The success Status a delete answers with when the object is gone at once.
json SuccessStatus(std::string_view group, std::string_view resource, std::string_view name,
                   std::string_view uid);

}  // namespace quarvel::tools::kubesim
