// Coded errors exchanged between services and their clients, so that a failure keeps its kind across an
// HTTP hop: the server answers with `GetHTTPError`, the client turns the answer back with
// `MakeErrorFromHTTP`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/result.h"

namespace quarvel::error {

enum Code : int {
  ErrorInternal = 0,
  ErrorNotAuthorized = 1,
  ErrorNotFound = 2,
  ErrorNameExists = 3,
  ErrorInvalidArgument = 4,
  ErrorNoSpace = 5,
  ErrorNotImplemented = 6,
  ErrorChecksumFail = 7,
  ErrorSizeLimitExceeded = 8,
  ErrorRequestTimeout = 9,
  ErrorTooManyRequests = 10,
};

// The coded error: a plain value (JSON "code" and "message").
struct Error {
  int code = ErrorInternal;
  std::string message;

  // Description of the code ("Resource not found"), empty for codes outside 0..9.
  std::string Description() const;
  // "<description> - <message>".
  std::string Text() const;
  // 403, 404, 409, 400, 429 for codes 1, 2, 3, 4, 10; 500 otherwise.
  int HTTPStatus() const;
  // The value as an error chain node (so it can be wrapped and found again with `AsCoded`).
  quarvel::Error ToError() const;
  operator quarvel::Error() const { return ToError(); }  // NOLINT: implicit, like returning it as an error
};

Error MakeError(int code, std::string message);

// The value as JSON ({"code":..,"message":..}).
std::string ToJson(const Error& err);
// Reads the JSON form back. Keys match case-insensitively and absent keys keep their zero value, so a peer
// that sends either spelling or leaves out the message is understood.
Result<Error> FromJson(std::string_view text);

// The coded error in `err`'s chain, if any.
const Error* AsCoded(const quarvel::Error& err);

// (status, message): a coded error anywhere in the chain gives its status and its message alone; any other
// error gives 500 and its full text.
std::pair<int, std::string> GetHTTPError(const quarvel::Error& err);

// What `MakeErrorFromHTTP` needs of a response: its status, its status text ("500 Internal Server Error"),
// and a way to read the whole body and close it.
struct HTTPResponseView {
  int status = 0;
  std::string status_text;
  std::function<Result<std::string>()> read_body;
};

// No error for 200 (the body is not read); otherwise a coded error whose code follows the status and whose
// message is the trimmed body, or the status text when the body is empty or cannot be read.
quarvel::Error MakeErrorFromHTTP(const HTTPResponseView& response);

// The multi-error text: "%d errors occurred:\n\t%s\n" with "* <text>" per error joined by "\n\t".
std::string DefaultErrorFormat(const std::vector<quarvel::Error>& errors);

// A collecting error: appending no-error values adds nothing; `ErrorOrNil` is no error while empty.
class MultiError {
 public:
  void Append(quarvel::Error err);
  bool empty() const { return errors_.empty(); }
  const std::vector<quarvel::Error>& errors() const { return errors_; }
  std::string Text() const { return DefaultErrorFormat(errors_); }
  // No error while empty; otherwise an error with `Text()` whose causes are the members.
  quarvel::Error ErrorOrNil() const;

 private:
  std::vector<quarvel::Error> errors_;
};
MultiError MultiErrorWithFormat();

}  // namespace quarvel::error
