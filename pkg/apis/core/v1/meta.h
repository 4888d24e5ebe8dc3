// The Kubernetes object and list metadata carried by every kind of this API group.
//
// The commonly used fields are typed; every other key (managedFields, selfLink's successors, anything a
// newer API server adds) stays in `extra` and is written back unchanged, so reading an object and writing
// it back never loses metadata.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"

namespace quarvel::apis::core::v1 {

// A Kubernetes timestamp: written as whole-second UTC RFC 3339 text; decoding drops any fraction.
using Timestamp = std::optional<WallTime>;

struct OwnerReference {
  std::string api_version;  // "apiVersion", always written
  std::string kind;         // "kind", always written
  std::string name;         // "name", always written
  std::string uid;          // "uid", always written
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;  // "blockOwnerDeletion"
  nlohmann::json extra;                      // keys not modelled above

  bool operator==(const OwnerReference&) const = default;
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;  // "generateName"
  std::string namespace_;     // "namespace"
  std::string self_link;      // "selfLink"
  std::string uid;
  std::string resource_version;  // "resourceVersion"
  std::int64_t generation = 0;
  Timestamp creation_timestamp;  // "creationTimestamp": always written, null when unset
  Timestamp deletion_timestamp;  // "deletionTimestamp": left out when unset
  std::optional<std::int64_t> deletion_grace_period_seconds;  // "deletionGracePeriodSeconds"
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;  // "ownerReferences"
  std::vector<std::string> finalizers;
  nlohmann::json extra;  // managedFields and every other key not modelled above

  bool operator==(const ObjectMeta&) const = default;
};

struct ListMeta {
  std::string self_link;                             // "selfLink"
  std::string resource_version;                      // "resourceVersion"
  std::string continue_;                             // "continue"
  std::optional<std::int64_t> remaining_item_count;  // "remainingItemCount"
  nlohmann::json extra;

  bool operator==(const ListMeta&) const = default;
};

}  // namespace quarvel::apis::core::v1

namespace quarvel {
namespace v1 = apis::core::v1;
}  // namespace quarvel
