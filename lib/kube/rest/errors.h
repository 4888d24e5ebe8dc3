// Kubernetes Status answers as error values.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "lib/core/error.h"

namespace quarvel::kube {

// A failed API call as the server described it (a Status object), or as the HTTP status said when the
// body was no Status.
class StatusError final : public ErrorNode {
 public:
  StatusError(int code, std::string reason, std::string message, std::string details_json)
      : code_(code),
        reason_(std::move(reason)),
        message_(std::move(message)),
        details_json_(std::move(details_json)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }
  // "NotFound", "AlreadyExists", "Conflict", "Invalid", ... (may be empty).
  const std::string& reason() const { return reason_; }
  const std::string& message() const { return message_; }
  // The Status's "details" as JSON text; empty when it had none.
  const std::string& details_json() const { return details_json_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
  std::string details_json_;
};

// The error of a non-2xx answer with this body.
Error StatusErrorFromResponse(int http_status, const std::string& body);

const StatusError* AsStatus(const Error& err);
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsForbidden(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsGone(const Error& err);  // 410, also reason "Expired"
bool IsInvalid(const Error& err);
bool IsBadRequest(const Error& err);
bool IsTooManyRequests(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsTimeout(const Error& err);
bool IsInternalError(const Error& err);
bool IsMethodNotSupported(const Error& err);

}  // namespace quarvel::kube
