/*
 * Builds the errors that the API server reports and renders them as Kubernetes Status objects. The
 * named constructors choose code, reason and message, and MakeStatus wraps the result in a general
 * Error that can travel through ordinary return values. When a reply is written, StatusJson and
 * StatusCode recover the status from that Error, or present any other error as a 500. Success
 * replies skip this path and are built directly as JSON.
 */
#include "tools/kubesim/apiserver/status.h"

#include <fmt/format.h>

namespace quarvel::tools::kubesim {

json StatusError::ToJson() const {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  // Details that are not an object, such as null, are left out, while an empty object is still
  // written.
  if (details.is_object()) s["details"] = details;
  // Drops the field, so that clients do not see an empty reason.
  if (reason.empty()) s.erase("reason");
  return s;
}

const StatusError* AsStatus(const Error& err) { return As<StatusError>(err); }

// An error of another type gets the same shape that InternalError builds, with its text in both
// the message and the causes.
json StatusJson(const Error& err) {
  if (const StatusError* s = AsStatus(err)) return s->ToJson();
  return StatusError(500, "InternalError", fmt::format("Internal error occurred: {}", err.Text()),
                     json{{"causes", json::array({{{"message", err.Text()}}})}})
      .ToJson();
}

// Must agree with StatusJson, whose body carries the code as well; both fall back to 500.
int StatusCode(const Error& err) {
  if (const StatusError* s = AsStatus(err)) return s->code;
  return 500;
}

// Gives "deployments.apps", or plain "pods" for the core group. ResourceInfo::Key and
// Registry::Find use it too, so a change here affects registry keys as well as messages.
std::string QualifiedResource(std::string_view group, std::string_view resource) {
  if (group.empty()) return std::string(resource);
  return fmt::format("{}.{}", resource, group);
}

Error MakeStatus(int code, std::string reason, std::string message, json details) {
  return Error(
      std::make_shared<StatusError>(code, std::move(reason), std::move(message), std::move(details)));
}

namespace {
// Empty parts are omitted instead of being written as empty strings. Most callers pass the plural
// resource as kind; Invalid passes the real kind.
json Details(std::string_view group, std::string_view kind, std::string_view name) {
  json d = json::object();
  if (!name.empty()) d["name"] = name;
  if (!group.empty()) d["group"] = group;
  if (!kind.empty()) d["kind"] = kind;
  return d;
}
}  // namespace

// Reads, for example, deployments.apps "web" not found.
Error NotFound(std::string_view group, std::string_view resource, std::string_view name) {
  return MakeStatus(404, "NotFound",
                    fmt::format("{} \"{}\" not found", QualifiedResource(group, resource), name),
                    Details(group, resource, name));
}

// Shares code 409 with Conflict, so clients have to tell the two apart by the reason.
Error AlreadyExists(std::string_view group, std::string_view resource, std::string_view name) {
  return MakeStatus(409, "AlreadyExists",
                    fmt::format("{} \"{}\" already exists", QualifiedResource(group, resource), name),
                    Details(group, resource, name));
}

Error Conflict(std::string_view group, std::string_view resource, std::string_view name,
               std::string_view why) {
  return MakeStatus(409, "Conflict",
                    fmt::format("Operation cannot be fulfilled on {} \"{}\": {}",
                                QualifiedResource(group, resource), name, why),
                    Details(group, resource, name));
}

// For a write based on an outdated object; the wording tells the client to fetch it again and
// retry.
Error StaleConflict(std::string_view group, std::string_view resource, std::string_view name) {
  return Conflict(
      group, resource, name,
      "the object has been modified; please apply your changes to the latest version and try again");
}

// Each cause is reported twice: as text joined into the message for people, and as an entry of
// details.causes for programs.
Error Invalid(std::string_view group, std::string_view kind, std::string_view name,
              std::vector<Cause> causes) {
  std::vector<std::string> parts;
  json jcauses = json::array();
  for (const Cause& c : causes) {
    // A cause without a field contributes its bare message, which avoids a leading colon.
    parts.push_back(c.field.empty() ? c.message : fmt::format("{}: {}", c.field, c.message));
    jcauses.push_back({{"reason", c.reason}, {"message", c.message}, {"field", c.field}});
  }
  // A single cause stands alone, while several are bracketed, as in [a: x, b: y]. An empty list
  // would give "[]".
  std::string joined = parts.size() == 1 ? parts[0] : fmt::format("[{}]", fmt::join(parts, ", "));
  // The same pattern as QualifiedResource but with the kind, for example
  // CustomResourceDefinition.apiextensions.k8s.io.
  std::string qualified_kind = group.empty() ? std::string(kind) : fmt::format("{}.{}", kind, group);
  json d = Details(group, kind, name);
  d["causes"] = std::move(jcauses);
  return MakeStatus(422, "Invalid", fmt::format("{} \"{}\" is invalid: {}", qualified_kind, name, joined),
                    std::move(d));
}

Error BadRequest(std::string message) { return MakeStatus(400, "BadRequest", std::move(message)); }

// Concerns the resource as a whole, so the details carry no object name.
Error MethodNotSupported(std::string_view group, std::string_view resource, std::string_view action) {
  return MakeStatus(405, "MethodNotAllowed",
                    fmt::format("{} is not supported on resources of kind \"{}\"", action,
                                QualifiedResource(group, resource)),
                    Details(group, resource, ""));
}

// Names no resource, because the requested path matched none; the details are an empty object.
Error ResourceNotServed() {
  return MakeStatus(404, "NotFound", "the server could not find the requested resource", json::object());
}

// The reason sent with code 410 is "Expired", which is what clients should match on.
Error Gone(std::string message) { return MakeStatus(410, "Expired", std::move(message)); }

Error InternalError(std::string_view text) {
  return MakeStatus(500, "InternalError", fmt::format("Internal error occurred: {}", text),
                    json{{"causes", json::array({{{"message", text}}})}});
}

// The accepted types go into the message, while the type that was sent appears only in the causes.
Error UnsupportedMediaType(std::string_view content_type, std::string_view accepted) {
  return MakeStatus(
      415, "UnsupportedMediaType",
      fmt::format("the body of the request was in an unknown format - accepted media types include: {}",
                  accepted),
      json{{"causes", json::array({{{"reason", "UnexpectedServerResponse"},
                                    {"message", fmt::format("unknown content type {}", content_type)}}})}});
}

// Returns plain JSON and not an Error, with no code, reason or message. The uid is added to the
// details when it is known.
json SuccessStatus(std::string_view group, std::string_view resource, std::string_view name,
                   std::string_view uid) {
  json d = Details(group, resource, name);
  if (!uid.empty()) d["uid"] = uid;
  return {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"metadata", json::object()},
          {"status", "Success"},
          {"details", d}};
}

}  // namespace quarvel::tools::kubesim
