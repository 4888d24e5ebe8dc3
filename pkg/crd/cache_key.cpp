/*
 * Builds cache keys from an object's metadata and gives them their text and hash.
 * CacheKeyURFromObject reads both parts through MetaText, which answers odd JSON with an empty
 * part instead of an error. The hashes fold in the same fields that equality compares, so equal
 * keys hash alike.
 */
#include "pkg/crd/cache_key.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quarvel::crd {
namespace {

std::string MetaText(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return {};
  auto value = meta->find(key);
  // A value that is not a string, such as a numeric uid, is not converted but read as empty.
  return value != meta->end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string CacheKeyUR::String() const { return fmt::format("{}_{}", uid, resource_version); }

std::string CacheKeyURG::String() const { return fmt::format("{}_{}_{}", uid, resource_version, generation); }

CacheKeyUR CacheKeyURFromObject(const nlohmann::json& object) {
  return CacheKeyUR{MetaText(object, "uid"), MetaText(object, "resourceVersion")};
}

}  // namespace quarvel::crd

namespace {
size_t Combine(size_t seed, size_t h) {
  // The shifted seed makes argument order matter, so swapping uid and resource version normally
  // changes the hash.
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

size_t std::hash<quarvel::crd::CacheKeyUR>::operator()(const quarvel::crd::CacheKeyUR& key) const noexcept {
  return Combine(std::hash<std::string>()(key.uid), std::hash<std::string>()(key.resource_version));
}

size_t std::hash<quarvel::crd::CacheKeyURG>::operator()(const quarvel::crd::CacheKeyURG& key) const noexcept {
  const size_t h = Combine(std::hash<std::string>()(key.uid), std::hash<std::string>()(key.resource_version));
  return Combine(h, std::hash<int64_t>()(key.generation));
}
