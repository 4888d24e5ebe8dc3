/*
 * Turns failed HTTP answers into StatusError values and lets callers ask which kind of failure an
 * Error holds. StatusErrorFromResponse prefers what a Status body says and fills gaps from the
 * HTTP code. The predicates then judge mainly by the reason, because one code such as 409 or 500
 * can stand for different failures.
 */
#include "lib/kube/rest/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quarvel::kube {
namespace {

// The reason a server that sent no Status would have given for this code.
std::string ReasonForCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

// A non-empty reason decides alone; the code counts only when the reason is empty. With code 409
// and reason "AlreadyExists", IsConflict is false although the code fits. An error for which
// AsStatus gives null matches nothing.
bool Matches(const Error& err, int code, std::string_view reason) {
  const StatusError* s = AsStatus(err);
  if (s == nullptr) return false;
  if (!s->reason().empty()) return s->reason() == reason;
  return s->code() == code;
}

}  // namespace

Error StatusErrorFromResponse(int http_status, const std::string& body) {
  // With exceptions turned off, text that is not JSON gives a discarded value; is_object() is
  // false for it, so it reaches the plain-text message below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.value("kind", "") == "Status") {
    int code = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : http_status;
    std::string reason =
        j.contains("reason") && j["reason"].is_string() ? j["reason"].get<std::string>() : "";
    std::string message =
        j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
    if (reason.empty()) reason = ReasonForCode(code);
    if (message.empty()) message = fmt::format("the server responded with the status code {}", code);
    std::string details = j.contains("details") ? j["details"].dump() : "";
    return Error(std::make_shared<StatusError>(code, reason, message, details));
  }
  std::string message;
  std::string trimmed = body.substr(0, 256);
  // The body is quoted only when it does not parse as JSON, and then at most its first 256 bytes;
  // valid JSON that is no Status is left out of the message.
  if (trimmed.empty() || !j.is_discarded()) {
    message = fmt::format("the server responded with the status code {} but did not return more information",
                          http_status);
  } else {
    message = fmt::format("the server responded with the status code {}: {}", http_status, trimmed);
  }
  return Error(std::make_shared<StatusError>(http_status, ReasonForCode(http_status), message, ""));
}

const StatusError* AsStatus(const Error& err) { return As<StatusError>(err); }
bool IsNotFound(const Error& err) { return Matches(err, 404, "NotFound"); }
bool IsAlreadyExists(const Error& err) { return Matches(err, 409, "AlreadyExists"); }
bool IsConflict(const Error& err) { return Matches(err, 409, "Conflict"); }
bool IsForbidden(const Error& err) { return Matches(err, 403, "Forbidden"); }
bool IsUnauthorized(const Error& err) { return Matches(err, 401, "Unauthorized"); }
// Two calls, since a non-empty reason must equal the one asked for: "Expired" would fail the test
// for "Gone".
bool IsGone(const Error& err) { return Matches(err, 410, "Gone") || Matches(err, 410, "Expired"); }
bool IsInvalid(const Error& err) { return Matches(err, 422, "Invalid"); }
bool IsBadRequest(const Error& err) { return Matches(err, 400, "BadRequest"); }
// Either sign is enough here, so a 429 counts even when its reason is something else.
bool IsTooManyRequests(const Error& err) {
  const StatusError* s = AsStatus(err);
  return s != nullptr && (s->reason() == "TooManyRequests" || s->code() == 429);
}
bool IsServerTimeout(const Error& err) { return Matches(err, 500, "ServerTimeout"); }
bool IsTimeout(const Error& err) { return Matches(err, 504, "Timeout"); }
bool IsInternalError(const Error& err) { return Matches(err, 500, "InternalError"); }
bool IsMethodNotSupported(const Error& err) { return Matches(err, 405, "MethodNotAllowed"); }

}  // namespace quarvel::kube
