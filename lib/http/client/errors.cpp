/*
 * Builds the errors for refused requests and for exchanges their context ended; the latter show
 * only the cause's text.
 */
#include "lib/http/client/errors.h"

#include <memory>
#include <utility>
#include <vector>

namespace quarvel::http {
namespace {

class ContextEnded final : public ErrorNode {
 public:
  ContextEnded(Error cause, Error err) : cause_(std::move(cause)), err_(std::move(err)) {}
  std::string Text() const override { return cause_.Text(); }
  std::vector<Error> Causes() const override {
    // Links a single error when both are the same or err_ is null.
    if (cause_ == err_ || !err_) return {cause_};
    return {cause_, err_};
  }

 private:
  Error cause_;
  Error err_;
};

}  // namespace

Error MakeRequestError(RequestError::Kind kind, std::string text) {
  return Error(std::make_shared<RequestError>(kind, std::move(text)));
}

Error ContextEndedError(const Context& ctx) {
  Error err = ctx.Err();
  Error cause = ctx.Cause();
  // A context with neither cause nor error still yields a non-null cause.
  if (!cause) cause = err ? err : Canceled();
  return Error(std::make_shared<ContextEnded>(std::move(cause), std::move(err)));
}

}  // namespace quarvel::http
