/*
 * Turns coded errors into error chain nodes, JSON and HTTP answers and back, and joins several
 * errors into one. ToError wraps the value in a CodedNode, AsCoded finds that node again, and
 * GetHTTPError builds on it to choose status and message. On the other side of a hop
 * MakeErrorFromHTTP maps the status through CodeForStatus and takes the message from the body.
 * MultiError gathers errors until ErrorOrNil copies them into a MultiErrorNode, whose text comes
 * from DefaultErrorFormat.
 */
#include "pkg/error/error.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace quarvel::error {
namespace {

// Indexed by code; codes without an entry (10 and anything out of range) have no description.
constexpr std::array<std::string_view, 10> kDescriptions = {
    "Internal error",      "Not authorized",
    "Resource not found",  "Resource exists",
    "Invalid argument",    "No space",
    "Not implemented",     "Checksum verification failed",
    "Size limit exceeded", "Request time limit exceeded",
};

// Carries the coded value inside an error chain. AsCoded looks for this type and hands out a
// pointer to value, so the node must outlive that pointer.
class CodedNode final : public ErrorNode {
 public:
  explicit CodedNode(Error value) : value(std::move(value)) {}
  std::string Text() const override { return value.Text(); }
  Error value;
};

// Keeps its own copy of the members, so errors appended to the MultiError later do not show up in
// an error already returned.
class MultiErrorNode final : public ErrorNode {
 public:
  explicit MultiErrorNode(std::vector<quarvel::Error> members) : members_(std::move(members)) {}
  std::string Text() const override { return DefaultErrorFormat(members_); }
  std::vector<quarvel::Error> Causes() const override { return members_; }

 private:
  std::vector<quarvel::Error> members_;
};

// UTF-8 encodings of the white space peers may pad a body with: the ASCII set plus every Unicode space
// character (NEL, NBSP, OGHAM SPACE MARK, EN QUAD..HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP,
// MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE). Matching whole encodings at either end is the same as
// decoding the first or last character, since every one of them starts with a lead byte.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Returns the byte length of the encoding found at the front, or 0, which ends the loop in
// TrimSpace. An empty entry in kSpaces would match any text and stop the trimming early.
size_t LeadingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

// The result is a view into the caller's text and must be copied before that text goes away.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Statuses can share a code, so the way back is not exact: 401 becomes code 1, which HTTPStatus
// answers as 403.
int CodeForStatus(int status) {
  switch (status) {
    case 400:
      return ErrorInvalidArgument;
    case 401:
    case 403:
      return ErrorNotAuthorized;
    case 404:
      return ErrorNotFound;
    case 408:
      return ErrorRequestTimeout;
    case 409:
      return ErrorNameExists;
    case 429:
      return ErrorTooManyRequests;
    default:
      return ErrorInternal;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative char values other than EOF, and
    // bytes above 127 can be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member named `key`, an exact match first, else the first case-insensitive one.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // The library keeps keys sorted, so the first match does not follow the order of the text:
  // "CODE" is taken before "Code".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string Error::Description() const {
  if (code < 0 || static_cast<size_t>(code) >= kDescriptions.size()) return "";
  return std::string(kDescriptions[code]);
}

// Code 10 has no description, so its text starts with the separator: " - slow down".
std::string Error::Text() const { return fmt::format("{} - {}", Description(), message); }

int Error::HTTPStatus() const {
  switch (code) {
    case ErrorNotAuthorized:
      return 403;
    case ErrorNotFound:
      return 404;
    case ErrorNameExists:
      return 409;
    case ErrorInvalidArgument:
      return 400;
    case ErrorTooManyRequests:
      return 429;
    default:
      return 500;
  }
}

quarvel::Error Error::ToError() const { return quarvel::Error(std::make_shared<CodedNode>(*this)); }

Error MakeError(int code, std::string message) { return Error{code, std::move(message)}; }

std::string ToJson(const Error& err) {
  nlohmann::json j = {{"code", err.code}, {"message", err.message}};
  // A message that is not valid UTF-8 is written with replacement characters rather than failing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Error> FromJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return New("coded error: invalid JSON");
  Error out;
  // JSON null reads as the zero value: code 0 and an empty message.
  if (j.is_null()) return out;
  if (!j.is_object()) return New(fmt::format("coded error: cannot read JSON {} as an object", j.type_name()));
  if (const nlohmann::json* code = Member(j, "code"); code && !code->is_null()) {
    // 2147483648 is refused here instead of being narrowed by get<int>, and 1.0 is refused because
    // the library reads it as a float.
    if (!code->is_number_integer() || *code < INT32_MIN || *code > INT32_MAX) {
      return New(fmt::format("coded error: \"code\" must be an integer, got {}", code->dump()));
    }
    out.code = code->get<int>();
  }
  if (const nlohmann::json* message = Member(j, "message"); message && !message->is_null()) {
    if (!message->is_string()) {
      return New(fmt::format("coded error: \"message\" must be a string, got {}", message->type_name()));
    }
    out.message = message->get<std::string>();
  }
  return out;
}

const Error* AsCoded(const quarvel::Error& err) {
  const CodedNode* node = As<CodedNode>(err);
  return node ? &node->value : nullptr;
}

// Without the description a hop adds nothing to the message: code 2 with "no such function" goes
// out as 404, and MakeErrorFromHTTP restores the same pair.
std::pair<int, std::string> GetHTTPError(const quarvel::Error& err) {
  if (const Error* coded = AsCoded(err)) return {coded->HTTPStatus(), coded->message};
  return {500, err.Text()};
}

quarvel::Error MakeErrorFromHTTP(const HTTPResponseView& response) {
  // Other 2xx statuses count as errors too: 204 gets code 0 from the default case of
  // CodeForStatus.
  if (response.status == 200) return quarvel::Error();
  std::string message = response.status_text;
  if (response.read_body) {
    Result<std::string> body = response.read_body();
    if (body.ok() && !body->empty()) message = std::string(TrimSpace(*body));
  }
  return MakeError(CodeForStatus(response.status), std::move(message));
}

// Errors "a" and "b" give "2 errors occurred:\n\t* a\n\t* b\n".
std::string DefaultErrorFormat(const std::vector<quarvel::Error>& errors) {
  std::string items;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) items += "\n\t";
    items += "* ";
    items += errors[i].Text();
  }
  return fmt::format("{} errors occurred:\n\t{}\n", errors.size(), items);
}

void MultiError::Append(quarvel::Error err) {
  if (err) errors_.push_back(std::move(err));
}

quarvel::Error MultiError::ErrorOrNil() const {
  if (errors_.empty()) return quarvel::Error();
  return quarvel::Error(std::make_shared<MultiErrorNode>(errors_));
}

MultiError MultiErrorWithFormat() { return MultiError(); }

}  // namespace quarvel::error
