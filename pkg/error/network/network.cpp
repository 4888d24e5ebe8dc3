#include "pkg/error/network/network.h"

namespace quarvel::error::network {
namespace {

// The operation error at or below the network error (it may wrap one, like any other error).
const NetOpError* OpError(const NetError& net) {
  if (auto* op = dynamic_cast<const NetOpError*>(&net)) return op;
  for (const quarvel::Error& cause : net.Causes()) {
    if (auto* op = As<NetOpError>(cause)) return op;
  }
  return nullptr;
}

}  // namespace

bool Error::IsDialError() const {
  const NetOpError* op = OpError(*net_);
  return op && op->op == "dial";
}

bool Error::IsTimeoutError() const {
  if (net_->Timeout()) return true;
  const NetOpError* op = OpError(*net_);
  return op && op->cause == std::errc::timed_out;
}

std::optional<Error> Adapter(const quarvel::Error& err) {
  const NetError* net = As<NetError>(err);
  if (!net) return std::nullopt;
  return Error(err, net);
}

}  // namespace quarvel::error::network
