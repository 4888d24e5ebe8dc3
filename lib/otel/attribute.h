// Attributes of spans, events, links and resources.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::otel {

namespace internal {
template <typename S>
concept StdString = std::is_same_v<std::remove_cvref_t<S>, std::string>;
}  // namespace internal

// An attribute's name. A name written into the program as a string literal is kept as a view and never
// copied: instrumentation names the same handful of keys on every span, and most of them are too long for
// std::string's inline buffer, so copying them would cost an allocation per key per span. Names made at
// run time are owned. (The owned form is a bare heap array rather than a std::string so that the class
// stays a literal type, which the compile-time constructor needs.)
class AttributeKey {
 public:
  constexpr AttributeKey() = default;
  // Only a constant expression binds here (a literal, or a constant array of static storage). A name in
  // a run-time buffer comes in as a std::string or std::string_view; a bare `const char*` does not
  // convert, on purpose.
  template <size_t N>
  consteval AttributeKey(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : data_(literal), size_(std::char_traits<char>::length(literal)) {}
  // Exactly std::string (a template, so that it does not compete with the literal form).
  template <internal::StdString S>
  AttributeKey(S&& key) {  // NOLINT(google-explicit-constructor)
    Own(key);
  }
  AttributeKey(std::string_view key) { Own(key); }  // NOLINT(google-explicit-constructor)
  // A name that outlives every span (static storage), taken as a view.
  static AttributeKey Static(std::string_view key) {
    AttributeKey k;
    k.data_ = key.data();
    k.size_ = key.size();
    return k;
  }

  AttributeKey(const AttributeKey& o) {
    if (o.owned_) {
      Own(o.view());
    } else {
      data_ = o.data_;
      size_ = o.size_;
    }
  }
  AttributeKey(AttributeKey&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        owned_(std::exchange(o.owned_, false)) {}
  AttributeKey& operator=(const AttributeKey& o) {
    if (this != &o) *this = AttributeKey(o);
    return *this;
  }
  AttributeKey& operator=(AttributeKey&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  constexpr ~AttributeKey() { Release(); }

  std::string_view view() const { return std::string_view(data_ != nullptr ? data_ : "", size_); }

  // Only exact AttributeKey operands: a second overload taking both sides by conversion would make
  // comparisons with literals ambiguous.
  template <std::same_as<AttributeKey> T>
  friend bool operator==(const T& a, const T& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const AttributeKey& a, std::string_view b) { return a.view() == b; }

 private:
  void Own(std::string_view key) {
    char* copy = new char[key.size() + 1];
    key.copy(copy, key.size());
    copy[key.size()] = '\0';
    data_ = copy;
    size_ = key.size();
    owned_ = true;
  }
  constexpr void Release() {
    if (owned_) delete[] data_;
    owned_ = false;
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
  bool owned_ = false;
};

std::ostream& operator<<(std::ostream& os, const AttributeKey& key);

// A string literal converts to std::string (never to bool) and an `int` to int64_t.
using AttributeValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                                    std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

struct KeyValue {
  KeyValue() = default;
  // Lets a list build an entry in its slot (`emplace_back(key, value)`), which clang 14 cannot do for an
  // aggregate; the value converts as it would in a braced list.
  template <typename V>
  KeyValue(AttributeKey k, V&& v) : key(std::move(k)), value(std::forward<V>(v)) {}

  AttributeKey key;
  AttributeValue value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

using Attributes = std::vector<KeyValue>;

// The value stored under `key`, or null.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key);

// Sets `key` to `value`, replacing an earlier value in place; when the key is new and `max_count` entries
// are already there, nothing is stored and false is returned.
bool UpsertAttribute(Attributes& attributes, KeyValue kv, size_t max_count = SIZE_MAX);

// A readable rendering for diagnostics: strings as they are, arrays as "[a, b]".
std::string AttributeValueText(const AttributeValue& value);

}  // namespace quarvel::otel
