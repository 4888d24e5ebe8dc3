/*
 * Renders the parts of a failed network operation as one line of text, and builds the error nodes
 * behind shared pointers for `Error` to carry.
 */
#include "lib/core/net_error.h"

#include <cctype>
#include <memory>

namespace quarvel {

std::string SystemErrorText(std::error_code ec) {
  std::string text = ec.message();
  // The C library capitalises its messages ("Connection refused"); ours continue a sentence. Leave words
  // that are capitalised throughout ("EOF") alone.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string NetOpError::Text() const {
  std::string text = op;
  if (!net.empty()) text += " " + net;
  if (!addr.empty()) text += " " + addr;
  // An `error_code` of value 0 tests false. Without a cause the text stops after the address and
  // the system call is dropped even when set: op "read", net "tcp", syscall "recv" gives "read
  // tcp".
  if (cause) {
    text += ": ";
    if (!syscall.empty()) text += syscall + ": ";
    text += SystemErrorText(cause);
  }
  return text;
}

Error MakeNetOpError(std::string op, std::string net, std::string addr, std::error_code cause, bool timeout,
                     std::string syscall) {
  return Error(std::make_shared<NetOpError>(std::move(op), std::move(net), std::move(addr), cause, timeout,
                                            std::move(syscall)));
}

Error MakeTimeoutError(std::string text) { return Error(std::make_shared<TimeoutError>(std::move(text))); }

}  // namespace quarvel
