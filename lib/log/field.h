// Typed key/value pairs of log entries.
//
// A field refers to the texts, errors and JSON values it is given instead of copying them, so building one
// costs nothing even when the entry is then dropped (level too low, sampled out). Build fields in the
// argument list of the logging call, where everything they refer to lives until the call returns;
// `Logger::With` encodes its fields at once and keeps no reference.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/error.h"

namespace quarvel::log {

class Field {
 public:
  enum class Type : uint8_t { kSkip, kString, kInt, kUint, kFloat, kBool, kDuration, kError, kAny, kObject };

  // A field that writes nothing.
  constexpr Field() = default;

  Type type() const { return type_; }
  std::string_view key() const { return key_; }
  std::string_view string_value() const { return str_; }
  int64_t int_value() const { return v_.i; }
  uint64_t uint_value() const { return v_.u; }
  double float_value() const { return v_.f; }
  bool bool_value() const { return v_.b; }
  ::quarvel::Duration duration_value() const { return ::quarvel::Duration(v_.i); }
  const ::quarvel::Error& error_value() const { return *static_cast<const ::quarvel::Error*>(v_.p); }
  // The value of kAny and kObject fields.
  const nlohmann::json& json_value() const { return *static_cast<const nlohmann::json*>(v_.p); }

 private:
  friend Field String(std::string_view key, std::string_view value);
  friend Field Int(std::string_view key, int64_t value);
  friend Field Uint(std::string_view key, uint64_t value);
  friend Field Float(std::string_view key, double value);
  friend Field Bool(std::string_view key, bool value);
  friend Field Duration(std::string_view key, ::quarvel::Duration value);
  friend Field NamedError(std::string_view key, const ::quarvel::Error& err);
  friend Field Any(std::string_view key, const nlohmann::json& value);
  friend Field Object(std::string_view key, const nlohmann::json& object);

  constexpr Field(Type type, std::string_view key) : type_(type), key_(key) {}

  union Value {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const void* p;
  };

  Type type_ = Type::kSkip;
  std::string_view key_;
  std::string_view str_;
  Value v_ = {.i = 0};
};

inline Field String(std::string_view key, std::string_view value) {
  Field f(Field::Type::kString, key);
  f.str_ = value;
  return f;
}

inline Field Int(std::string_view key, int64_t value) {
  Field f(Field::Type::kInt, key);
  f.v_.i = value;
  return f;
}

inline Field Uint(std::string_view key, uint64_t value) {
  Field f(Field::Type::kUint, key);
  f.v_.u = value;
  return f;
}

// NaN and the infinities are written as the texts "NaN", "+Inf" and "-Inf".
inline Field Float(std::string_view key, double value) {
  Field f(Field::Type::kFloat, key);
  f.v_.f = value;
  return f;
}

inline Field Bool(std::string_view key, bool value) {
  Field f(Field::Type::kBool, key);
  f.v_.b = value;
  return f;
}

// Seconds as a floating-point number in production, text with unit ("1.5s") in development.
inline Field Duration(std::string_view key, ::quarvel::Duration value) {
  Field f(Field::Type::kDuration, key);
  f.v_.i = value.count();
  return f;
}

// The error's text under `key`; no error writes nothing.
inline Field NamedError(std::string_view key, const ::quarvel::Error& err) {
  if (!err) return Field();
  Field f(Field::Type::kError, key);
  f.v_.p = &err;
  return f;
}

// The error's text under "error"; no error writes nothing.
inline Field Error(const ::quarvel::Error& err) { return NamedError("error", err); }

// Any JSON value, written as it is.
inline Field Any(std::string_view key, const nlohmann::json& value) {
  Field f(Field::Type::kAny, key);
  f.v_.p = &value;
  return f;
}

// A Kubernetes object (its JSON document). Production loggers write only what identifies it:
// {"apiVersion" (when set), "kind", "namespace" (when set), "name"}; development loggers write it whole.
// Never pass a Secret: a development logger would show its data.
inline Field Object(std::string_view key, const nlohmann::json& object) {
  Field f(Field::Type::kObject, key);
  f.v_.p = &object;
  return f;
}

}  // namespace quarvel::log
