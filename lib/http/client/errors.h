// Errors of outgoing requests that callers tell apart without reading texts: requests the client refuses
// to send and peers it refuses to trust (sending again cannot help), and exchanges cut short because their
// context ended.
#pragma once

#include <string>

#include "lib/core/context.h"
#include "lib/core/error.h"

namespace quarvel::http {

// The request is at fault, or the peer cannot be trusted: a retry would fail the same way.
class RequestError final : public ErrorNode {
 public:
  enum class Kind {
    kInvalidRequest,     // no host, bad method or target
    kUnsupportedScheme,  // neither http nor https
    kInvalidHeader,      // a field name or value that would break the message
    kCertificate,        // the server's certificate failed verification
    kProxy,              // the proxy setting cannot be used
  };

  RequestError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
  std::string Text() const override { return text; }

  Kind kind;
  std::string text;
};

Error MakeRequestError(RequestError::Kind kind, std::string text);

// The error of an exchange its context ended: the context's cause as text (a deadline's own cause, or
// "context canceled" / "context deadline exceeded"), with both the cause and `ctx.Err()` in the chain, so
// `Is(err, DeadlineExceeded())` holds for a deadline with a custom cause too.
Error ContextEndedError(const Context& ctx);

}  // namespace quarvel::http
