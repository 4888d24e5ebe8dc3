// Error values with cause chains.
//
// An `Error` is a cheap, immutable, shareable handle; a default-constructed one means "no error". Each node
// has a text and zero or more causes: `Errorf` wraps every `Error` argument it formats (the text holds the
// cause's text, and the cause stays reachable), `Join` collects several errors under one whose text is their
// texts separated by newlines. `As<T>` finds a node of a given type anywhere in the chain, `Is` finds a
// given sentinel.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarvel {

class Error;

// One node of an error chain. Subclass it for errors that carry data callers look for with `As<T>`.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included where the node's text shows them.
  virtual std::string Text() const = 0;
  // The errors this one wraps, in order (empty for a leaf).
  virtual std::vector<Error> Causes() const;
};

using ErrorNodePtr = std::shared_ptr<const ErrorNode>;

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(ErrorNodePtr node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error text; empty for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  std::vector<Error> Causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }
  const ErrorNode* node() const { return node_.get(); }
  const ErrorNodePtr& node_ptr() const { return node_; }

  // Says that dropping this error is deliberate (a best-effort step whose failure changes nothing for the
  // caller). Errors are [[nodiscard]]: a dropped one does not compile without this.
  void IgnoreError() const {}

  // Same node (sentinel identity), as sentinel errors compare.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  ErrorNodePtr node_;
};

// A leaf error with the given text.
Error New(std::string text);

// An error that wraps `cause` with the given full text (the text usually ends with the cause's text).
Error Wrap(Error cause, std::string text);

// Joins errors: no-error members are dropped; none left gives no error, one left gives that error
// unchanged, otherwise an error whose text is the members' texts separated by "\n".
Error Join(std::vector<Error> errors);
inline Error Join(Error a, Error b) { return Join(std::vector<Error>{std::move(a), std::move(b)}); }

// Depth-first, pre-order search of the chain for a node of type T.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& cause : err.Causes()) {
    if (auto* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// True when `target` (a sentinel) is `err` or anywhere in its chain.
bool Is(const Error& err, const Error& target);

namespace internal {
Error WrapMany(std::vector<Error> causes, std::string text);

// Arguments that are errors (an `Error`, or a value that converts to one, such as a coded error).
template <typename T>
inline constexpr bool kIsErrorArg = std::is_convertible_v<const std::decay_t<T>&, Error>;

template <typename T>
decltype(auto) FormatArg(const T& v, std::vector<Error>& causes) {
  if constexpr (kIsErrorArg<T>) {
    Error e = v;
    if (e) causes.push_back(e);
    return e.Text();
  } else {
    return (v);
  }
}
}  // namespace internal

// Formats with {fmt} syntax; every error argument is written as its text and wrapped as a cause
// (the "%w" of a wrapping format). Use `New(fmt::format(...))` with `err.Text()` where the cause must not be
// wrapped.
template <typename... Args>
Error Errorf(fmt::format_string<std::conditional_t<internal::kIsErrorArg<Args>, std::string, Args>...> format,
             Args&&... args) {
  std::vector<Error> causes;
  std::string text =
      fmt::vformat(fmt::string_view(format), fmt::make_format_args(internal::FormatArg(args, causes)...));
  if (causes.empty()) return New(std::move(text));
  return internal::WrapMany(std::move(causes), std::move(text));
}

}  // namespace quarvel

template <>
struct fmt::formatter<quarvel::Error> : fmt::formatter<std::string_view> {
  auto format(const quarvel::Error& e, fmt::format_context& ctx) const {
    std::string text = e.Text();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
