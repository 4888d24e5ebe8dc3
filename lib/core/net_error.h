// Errors of network operations, as the HTTP layer reports them, so that callers (retrying transports, clients
// that tell a refused connection from a slow one) can look at what failed without parsing texts.
#pragma once

#include <string>
#include <system_error>

#include "lib/core/error.h"

namespace quarvel {

// A network error that can tell whether it was a time-out.
class NetError : public ErrorNode {
 public:
  virtual bool Timeout() const = 0;
};

// A failed network operation: "dial" (the connection was never made), "read", "write", ... on a network such
// as "tcp", towards an address, caused by a system error. Text: "dial tcp 10.0.0.1:80: connect: connection
// refused" (the network, address and system call are left out when empty).
class NetOpError final : public NetError {
 public:
  NetOpError(std::string op, std::string net, std::string addr, std::error_code cause, bool timeout = false,
             std::string syscall = "")
      : op(std::move(op)),
        net(std::move(net)),
        addr(std::move(addr)),
        syscall(std::move(syscall)),
        cause(cause),
        timeout(timeout) {}

  std::string Text() const override;
  // Only what the operation reported: a deadline that ran out sets it; a system error alone does not.
  bool Timeout() const override { return timeout; }

  std::string op;
  std::string net;
  std::string addr;
  std::string syscall;
  std::error_code cause;
  bool timeout;
};

// A deadline of an I/O operation ran out; default text "i/o timeout".
class TimeoutError final : public NetError {
 public:
  explicit TimeoutError(std::string text = "i/o timeout") : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Timeout() const override { return true; }

 private:
  std::string text_;
};

Error MakeNetOpError(std::string op, std::string net, std::string addr, std::error_code cause,
                     bool timeout = false, std::string syscall = "");
Error MakeTimeoutError(std::string text = "i/o timeout");

// The message of a system error as it appears in our texts: lower-case first letter ("connection refused").
std::string SystemErrorText(std::error_code ec);

}  // namespace quarvel
