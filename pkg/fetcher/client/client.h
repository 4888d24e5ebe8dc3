// The client side of the fetcher protocol: JSON requests POSTed to the fetcher sidecar of a pod (port 8000)
// with retries.
//
// Each operation encodes its request (an encoding error is returned before any try), then tries up to 20
// times with the same body under the caller's context:
//   - 200: the answer's body is read whole and the operation succeeds (an unreadable body ends the tries
//     with its error);
//   - another status: the coded error of the answer (its code from the status, its message the trimmed
//     body), and the next try;
//   - a transport failure: that error, and the next try;
//   - the context's deadline has passed: the error, wrapped as "error specializing function pod, either
//     increase the specialization timeout for function or check function pod log would help.: <cause>",
//     ends the tries;
//   - the context was cancelled (not timed out): every remaining try fails at once, with its pause.
// Before try n (n >= 1) the client pauses (n - 1) × 100 ms on the context's clock: 0, 100, ..., 1.8 s, at
// most 17.1 s in all. The last try's error is returned.
//
// A client holds no mutable state: any number of tasks may share one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/transport.h"
#include "lib/log/logger.h"
#include "pkg/fetcher/types.h"

namespace quarvel::fetcher {

inline constexpr int kMaxTries = 20;
inline constexpr Duration kRetryPauseStep = std::chrono::milliseconds(100);

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  // POST <base>/fetch.
  virtual boost::asio::awaitable<Error> Fetch(Context ctx, FunctionFetchRequest req) = 0;
  // POST <base>/specialize: fetch the code, then have the runtime load it.
  virtual boost::asio::awaitable<Error> Specialize(Context ctx, FunctionSpecializeRequest req) = 0;
  // POST <base>/upload; the answer decoded (a decoding error is the operation's error).
  virtual boost::asio::awaitable<Result<ArchiveUploadResponse>> Upload(Context ctx,
                                                                       ArchiveUploadRequest req) = 0;
};
using ClientPtr = std::shared_ptr<ClientInterface>;

struct ClientOptions {
  // Where the default transport's connections live.
  boost::asio::any_io_executor executor;
  // The HTTP transport under the tracing; null: a new lib/http client on `executor`.
  http::RoundTripperPtr transport;
};

// `fetcher_url` loses one trailing "/". Each try runs in a client span and carries the trace context.
ClientPtr MakeClient(const log::Logger& logger, std::string fetcher_url, ClientOptions options);

}  // namespace quarvel::fetcher
