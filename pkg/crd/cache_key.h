// Cache keys made of an object's UID and resource version (and generation): a changed object makes a new
// key, so entries of an older version are never taken for the current one. Keys are compared as records;
// their text is for logs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quarvel::crd {

struct CacheKeyUR {
  std::string uid;
  std::string resource_version;

  bool operator==(const CacheKeyUR&) const = default;
  // "<uid>_<resourceVersion>".
  std::string String() const;
};

struct CacheKeyURG {
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;

  bool operator==(const CacheKeyURG&) const = default;
  // "<uid>_<resourceVersion>_<generation>".
  std::string String() const;
};

// The key of any record with Kubernetes metadata (the system's kinds).
template <typename T>
requires requires(const T& o) {
  { o.metadata.uid } -> std::convertible_to<std::string>;
  { o.metadata.resource_version } -> std::convertible_to<std::string>;
}
CacheKeyUR CacheKeyURFromObject(const T& object) {
  return CacheKeyUR{object.metadata.uid, object.metadata.resource_version};
}
// The key of a Kubernetes object held as JSON (built-in kinds); empty parts for missing fields.
CacheKeyUR CacheKeyURFromObject(const nlohmann::json& object);

}  // namespace quarvel::crd

template <>
struct std::hash<quarvel::crd::CacheKeyUR> {
  size_t operator()(const quarvel::crd::CacheKeyUR& key) const noexcept;
};

template <>
struct std::hash<quarvel::crd::CacheKeyURG> {
  size_t operator()(const quarvel::crd::CacheKeyURG& key) const noexcept;
};
