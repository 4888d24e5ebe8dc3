// How one watch shows the store's events: as lines of JSON ({"type": ..., "object": ...}), objects in the
// version the watch speaks, and through its selectors, so that an object that stops matching is DELETED
// for the watch (with its previous content) and one that starts matching is ADDED.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/kube/labels/field_selector.h"
#include "lib/kube/labels/selector.h"
#include "tools/kubesim/apiserver/store.h"

namespace quarvel::tools::kubesim {

class WatchEncoder final {
 public:
  WatchEncoder(const ResourceInfo& info, const std::string& version, kube::labels::Selector labels,
               kube::fields::Selector fields);

  // The event's line for this watch; empty when the watch does not see it.
  std::string Render(const Event& e) const;
  // A BOOKMARK line at `rv`; `initial_end` marks the end of the initial events.
  std::string Bookmark(uint64_t rv, bool initial_end) const;

 private:
  std::string Line(std::string_view type, const json& obj, std::optional<uint64_t> rv = std::nullopt) const;
  // The event's own object: the text shared by every watch of the event when this one speaks the stored
  // version (twenty watches of a write serialize it once).
  std::string ObjectLine(std::string_view type, const Event& e) const;
  bool Matches(const json& obj) const;

  const ResourceInfo& info_;
  const std::string api_version_;
  const bool same_version_;
  const kube::labels::Selector labels_;
  const kube::fields::Selector fields_;
  const bool filtered_;
};

}  // namespace quarvel::tools::kubesim
