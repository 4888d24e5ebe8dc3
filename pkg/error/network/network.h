// Questions about network errors that callers ask before retrying: was the connection never made, did the
// operation run out of time.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "lib/core/error.h"
#include "lib/core/net_error.h"

namespace quarvel::error::network {

// One network error (the first `NetError` in some error's chain).
class Error {
 public:
  Error(quarvel::Error chain, const NetError* net) : chain_(std::move(chain)), net_(net) {}

  // The wrapped network error is a failed "dial".
  bool IsDialError() const;
  // The wrapped network error reports a time-out, or is an operation that failed with ETIMEDOUT (110) even
  // though it did not report one (a connect that the kernel gave up on).
  bool IsTimeoutError() const;

  const NetError& net() const { return *net_; }
  std::string Text() const { return net_->Text(); }

 private:
  quarvel::Error chain_;  // keeps `net_` alive
  const NetError* net_;
};

// The network error in `err`'s chain, if there is one.
std::optional<Error> Adapter(const quarvel::Error& err);

}  // namespace quarvel::error::network
