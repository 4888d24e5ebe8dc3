/*
 * Carries one admission request from HTTP body to JSON answer. ServeAdmission has ReadReview parse
 * the body, passes the result to a handler and has WriteReview encode the verdict. The handlers
 * from DefaultingHandler and ValidatingHandler decode the object by its kind, call the hook they
 * hold and turn its Error into a response through ResponseFor. Failures travel as Error values;
 * those made by BadRequest carry their own status, which ResponseFor copies into the denial.
 */
#include "pkg/webhook/admission.h"

#include <fmt/format.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "lib/core/base64.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/apis/core/v1/register.h"
#include "pkg/webhook/json_patch.h"

namespace quarvel::webhook {
namespace {

using Json = nlohmann::json;

// ReadReview compares both names exactly, case included, and WriteReview sends the same two back,
// so the answer has the version and kind of the request.
constexpr std::string_view kReviewApiVersion = "admission.k8s.io/v1";
constexpr std::string_view kReviewKind = "AdmissionReview";

// A default AdmissionResponse denies, so allowing takes this explicit step. The patch stays null,
// which WriteReview treats as no patch.
AdmissionResponse Allowed() {
  AdmissionResponse response;
  response.allowed = true;
  return response;
}

// The stored object of an update or delete, when it was sent and decodes; the hooks decide on the new
// form, so a stored object we cannot read must not block the request.
std::optional<Object> DecodeOptional(const Json& raw) {
  // Null covers both a request without "oldObject" and one that sends it as JSON null.
  if (raw.is_null()) return std::nullopt;
  Result<Object> decoded = DecodeObject(raw);
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

// ReadReview checks only that the operation is a string, so any text can arrive here. {:?} quotes
// and escapes it: CONNECT is reported as unsupported operation "CONNECT".
AdmissionResponse UnsupportedOperation(const AdmissionRequest& request) {
  return ResponseFor(BadRequest(fmt::format("unsupported operation {:?}", request.operation)));
}

// Gives null both for a missing member and for one that is not a string. The pointer refers into
// `object`, so it must not be used after that member is moved or changed.
const std::string* StringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Drops parameters and surrounding blanks: "application/json; charset=utf-8" gives
// "application/json". Without a semicolon, find returns npos and substr keeps the whole text. The
// result is a view into the argument.
std::string_view MediaType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return media;
}

// Media types are compared without regard to case. Only A to Z are folded, so the result does not
// depend on the locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the review; on failure the error is a BadRequest and `uid` holds whatever uid could be read.
Result<AdmissionRequest> ReadReview(std::string_view content_type, std::string_view body, std::string& uid) {
  if (body.empty()) return BadRequest("request body is empty");
  if (!EqualFoldAscii(MediaType(content_type), "application/json")) {
    return BadRequest(fmt::format("contentType={}, expected application/json", content_type));
  }
  // A failure from here up to the reading of the uid is answered with an empty uid, as none is
  // known yet.
  Result<Json> doc = v1::ParseJson(body);
  if (!doc.ok()) return BadRequest("cannot read the AdmissionReview: " + doc.error().Text());
  if (!doc->is_object()) return BadRequest("the body is not an AdmissionReview");
  const std::string* api_version = StringMember(*doc, "apiVersion");
  const std::string* kind = StringMember(*doc, "kind");
  if (api_version == nullptr || kind == nullptr || *api_version != kReviewApiVersion ||
      *kind != kReviewKind) {
    return BadRequest(fmt::format("expected an AdmissionReview of {}, got kind {:?} of {:?}",
                                  kReviewApiVersion, kind ? *kind : "", api_version ? *api_version : ""));
  }
  auto request = doc->find("request");
  if (request == doc->end() || !request->is_object()) return BadRequest("the AdmissionReview has no request");

  AdmissionRequest out;
  // The uid goes to the caller's string before the remaining checks, so a request that lacks an
  // operation is still denied under its own uid.
  if (const std::string* u = StringMember(*request, "uid")) uid = *u;
  if (uid.empty()) return BadRequest("the admission request has no uid");
  out.uid = uid;
  const std::string* operation = StringMember(*request, "operation");
  if (operation == nullptr) return BadRequest("the admission request has no operation");
  out.operation = *operation;
  // The values can be moved out because `doc` is local and not read again. An absent member leaves
  // the field as null JSON, which DecodeObject rejects and DecodeOptional turns into no object.
  if (auto it = request->find("object"); it != request->end()) out.object = std::move(*it);
  if (auto it = request->find("oldObject"); it != request->end()) out.old_object = std::move(*it);
  return out;
}

// Must not throw over odd bytes: ServeAdmission also calls it from its catch block, where nothing
// would catch a second exception.
std::string WriteReview(const std::string& uid, const AdmissionResponse& r) {
  Json response = {{"uid", uid}, {"allowed", r.allowed}};
  if (!r.allowed) {
    Json status = {{"metadata", Json::object()}, {"status", "Failure"}, {"message", r.message}};
    if (!r.reason.empty()) status["reason"] = r.reason;
    status["code"] = r.code;
    response["status"] = std::move(status);
  }
  // The patch and its type are sent together or not at all. A null patch fails is_array, and an
  // empty array means that defaulting changed nothing.
  if (r.allowed && r.patch.is_array() && !r.patch.empty()) {
    response["patchType"] = "JSONPatch";
    // The review carries the patch as base64 text of its JSON, not as a nested array.
    response["patch"] = Base64Encode(r.patch.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  const Json review = {
      {"apiVersion", kReviewApiVersion}, {"kind", kReviewKind}, {"response", std::move(response)}};
  // Messages may quote received text; bytes that are not UTF-8 go out as U+FFFD rather than failing.
  return review.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The name comes from the type held by the variant, not from any text in the object. decay_t
// strips the const reference so that KindTraits is given the plain type.
std::string TypeName(const Object& object) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        return "*v1." + std::string(v1::KindTraits<T>::kKind);
      },
      object);
}

// The explicit return type matters: without it the lambda would return a copy, and this function a
// reference to a dead temporary. The result lives as long as `object`.
const std::string& ObjectName(const Object& object) {
  return std::visit([](const auto& o) -> const std::string& { return o.metadata.name; }, object);
}

Json ObjectToJson(const Object& object) {
  return std::visit([](const auto& o) { return v1::ToJson(o); }, object);
}

Result<Object> DecodeObject(const Json& raw) {
  if (!raw.is_object()) return BadRequest("the admission request carries no object");
  const std::string* api_version = StringMember(raw, "apiVersion");
  const std::string* kind = StringMember(raw, "kind");
  if (api_version == nullptr || api_version->empty() || kind == nullptr || kind->empty()) {
    return BadRequest("the object has no apiVersion or kind");
  }
  // Built ahead because two exits share it: a foreign version, and a kind that VisitKind does not
  // know.
  const Error not_ours =
      BadRequest(fmt::format("no kind {:?} is registered for version {:?}", *kind, *api_version));
  if (*api_version != v1::ApiVersion) return not_ours;
  // Stays empty unless VisitKind calls the lambda with the type T for the kind, which is how an
  // unknown kind is told apart from one that failed to decode.
  std::optional<Result<Object>> decoded;
  v1::VisitKind(*kind, [&]<typename T>() {
    Result<T> typed = v1::FromJson<T>(raw);
    if (typed.ok()) {
      decoded.emplace(Object(std::in_place_type<T>, std::move(*typed)));
    } else {
      // The decoding error is wrapped anew so that ResponseFor answers with 400; a plain error
      // would become 403.
      decoded.emplace(BadRequest(typed.error().Text()));
    }
  });
  if (!decoded) return not_ours;
  return std::move(*decoded);
}

Error BadRequest(std::string message) {
  return Error(std::make_shared<StatusError>(400, "BadRequest", std::move(message)));
}

AdmissionResponse ResponseFor(const Error& err) {
  // An Error that tests false means success, so a hook's result can be passed in directly.
  if (!err) return Allowed();
  AdmissionResponse response;
  if (const StatusError* status = As<StatusError>(err)) {
    response.code = status->code;
    response.reason = status->reason;
    response.message = status->message;
  } else {
    response.code = 403;
    response.reason = "Forbidden";
    response.message = err.Text();
  }
  return response;
}

// The lambda shares ownership of the defaulter, which therefore lives as long as any copy of the
// handler.
AdmissionHandler DefaultingHandler(std::shared_ptr<const CustomDefaulter> defaulter) {
  return [defaulter = std::move(defaulter)](const Context& ctx, const AdmissionRequest& request) {
    // Comes before decoding because a delete has no new object, and DecodeObject would deny a null
    // one.
    if (request.operation == "DELETE") return Allowed();
    if (request.operation != "CREATE" && request.operation != "UPDATE") return UnsupportedOperation(request);
    Result<Object> object = DecodeObject(request.object);
    if (!object.ok()) return ResponseFor(object.error());
    // Must be encoded before Default runs, since that changes the object in place. Taken
    // afterwards, both encodings would be equal and the patch empty.
    const Json before = ObjectToJson(*object);
    if (Error err = defaulter->Default(ctx, *object)) return ResponseFor(err);
    AdmissionResponse response = Allowed();
    response.patch = DefaultingPatch(request.object, before, ObjectToJson(*object));
    return response;
  };
}

// Shares ownership of the validator with the returned handler. The objects passed to it are locals
// of one call, so a validator must not keep their addresses.
AdmissionHandler ValidatingHandler(std::shared_ptr<const CustomValidator> validator) {
  return [validator = std::move(validator)](const Context& ctx, const AdmissionRequest& request) {
    if (request.operation == "DELETE") {
      const std::optional<Object> object = DecodeOptional(request.old_object);
      // The validator is asked even when the stored object is missing or unreadable; it then gets
      // null.
      return ResponseFor(validator->ValidateDelete(ctx, object ? &*object : nullptr));
    }
    if (request.operation != "CREATE" && request.operation != "UPDATE") return UnsupportedOperation(request);
    Result<Object> object = DecodeObject(request.object);
    // Unlike the stored object, the new one must decode, or the request is denied before the
    // validator sees it.
    if (!object.ok()) return ResponseFor(object.error());
    if (request.operation == "CREATE") return ResponseFor(validator->ValidateCreate(ctx, *object));
    const std::optional<Object> old_object = DecodeOptional(request.old_object);
    return ResponseFor(validator->ValidateUpdate(ctx, old_object ? &*old_object : nullptr, *object));
  };
}

std::string ServeAdmission(const Context& ctx, const AdmissionHandler& handler, std::string_view content_type,
                           std::string_view body) {
  // Declared outside the try block so that the catch can still answer under the uid that
  // ReadReview stored.
  std::string uid;
  try {
    Result<AdmissionRequest> request = ReadReview(content_type, body, uid);
    if (!request.ok()) return WriteReview(uid, ResponseFor(request.error()));
    return WriteReview(uid, handler(ctx, *request));
  } catch (const std::exception& e) {
    // A hook that throws denies its one request; the service goes on.
    AdmissionResponse response;
    // `allowed` keeps its default of false, so the exception becomes a denial.
    response.code = 500;
    response.reason = "InternalError";
    response.message = std::string("internal error: ") + e.what();
    return WriteReview(uid, response);
  }
}

namespace {
// Dots in the group name become dashes and the kind is lower-cased, so "/mutate-" with "Package"
// gives "/mutate-quarvel-io-v1-package". The prefix must bring its own leading slash and closing
// dash.
std::string HookPath(std::string_view prefix, std::string_view kind) {
  std::string path(prefix);
  for (char c : v1::GroupName) path += c == '.' ? '-' : c;
  path.append("-").append(v1::Version).append("-");
  for (char c : kind) path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return path;
}
}  // namespace

std::string MutatePath(std::string_view kind) { return HookPath("/mutate-", kind); }
std::string ValidatePath(std::string_view kind) { return HookPath("/validate-", kind); }

}  // namespace quarvel::webhook
