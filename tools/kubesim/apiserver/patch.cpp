/*
 * Applies merge patches, JSON patches and strategic merge patches to a JSON object and returns the
 * result as a new value, so a patch that fails halfway leaves the caller's target as it was. The
 * first two rely on the JSON library. The strategic form recurses through maps, picks a strategy
 * for each list by its field name, and comes back to the map merge for list elements matched by
 * key. A deleted map is reported upwards as nullopt, and the level above removes the entry.
 */
#include "tools/kubesim/apiserver/patch.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace quarvel::tools::kubesim {

// Null removes a field and lists are replaced whole: {"a":1,"b":[1,2]} patched with
// {"a":null,"b":[3]} gives {"b":[3]}.
json MergePatch(json target, const json& patch) {
  target.merge_patch(patch);
  return target;
}

Result<json> JsonPatch(const json& target, const json& patch) {
  if (!patch.is_array()) {
    return BadRequest("json: cannot unmarshal object into a JSON patch: expected an array of operations");
  }
  try {
    // Works on a copy, so no operation takes effect unless all succeed.
    return target.patch(patch);
  } catch (const json::parse_error& e) {
    // Malformed operations, such as one without "op", answer 400; well-formed ones that cannot be
    // applied, such as a failed "test", answer 422 below. parse_error derives from
    // json::exception, so it has to be caught first.
    return BadRequest(e.what());
  } catch (const json::exception& e) {
    return MakeStatus(
        422, "Invalid",
        fmt::format("the server rejected our request due to an error in our request: {}", e.what()),
        json{{"causes", json::array({{{"message", e.what()}}})}});
  }
}

namespace {

enum class ListKind { kReplace, kMergeByKey, kMergePrimitive };

// `key` is empty unless the kind is kMergeByKey.
struct ListStrategy {
  ListKind kind = ListKind::kReplace;
  std::string key;
};

// The lists of built-in kinds that merge instead of being replaced, and their merge keys.
ListStrategy StrategyFor(std::string_view kind, const std::string& path, const std::string& field) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"containers", "name"},
      {"initContainers", "name"},
      {"ephemeralContainers", "name"},
      {"env", "name"},
      {"volumes", "name"},
      {"imagePullSecrets", "name"},
      {"volumeMounts", "mountPath"},
      {"volumeDevices", "devicePath"},
      {"hostAliases", "ip"},
      {"ownerReferences", "uid"},
      {"conditions", "type"},
  };
  if (field == "finalizers") return {ListKind::kMergePrimitive, ""};
  // The one field whose key depends on kind and path: "port" directly under a Service's spec,
  // "containerPort" otherwise. Other fields are looked up by name alone, at any depth.
  if (field == "ports") {
    if (kind == "Service" && path == "spec") return {ListKind::kMergeByKey, "port"};
    return {ListKind::kMergeByKey, "containerPort"};
  }
  auto it = kKeys.find(field);
  if (it != kKeys.end()) return {ListKind::kMergeByKey, it->second};
  return {};
}

constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";
constexpr std::string_view kSetElementOrder = "$setElementOrder/";

bool IsDirective(const std::string& key) { return !key.empty() && key[0] == '$'; }

std::string Join(const std::string& path, const std::string& field) {
  return path.empty() ? field : path + "." + field;
}

class Merger {
 public:
  explicit Merger(std::string_view kind) : kind_(kind) {}

  // The merged map, or nullopt when the patch deletes it ("$patch": "delete").
  Result<std::optional<json>> MergeMap(json original, const json& patch, const std::string& path) {
    // A missing or non-object value counts as an empty map, so an object patch can replace a
    // scalar.
    if (!original.is_object()) original = json::object();
    if (auto it = patch.find("$patch"); it != patch.end()) {
      const std::string directive = it->is_string() ? it->get<std::string>() : "";
      if (directive == "delete") return std::optional<json>();
      if (directive == "replace") {
        json fresh = patch;
        // Without this erase the call below would take the same branch forever. Merging into an
        // empty map, instead of returning the patch itself, also drops its null fields and handles
        // directives in nested maps.
        fresh.erase("$patch");
        auto r = MergeMap(json::object(), fresh, path);
        if (!r.ok()) return r.error();
        return r;
      }
      if (directive != "merge") return BadRequest(fmt::format("Unknown patch type: {}", directive));
    }
    // Drops the original's unlisted fields before the patch's own are merged: with ["type"],
    // {"type":"A","x":1} becomes {"type":"A"}. The patch can still add fields the list leaves out.
    if (auto it = patch.find("$retainKeys"); it != patch.end() && it->is_array()) {
      for (auto o = original.begin(); o != original.end();) {
        if (std::find(it->begin(), it->end(), o.key()) == it->end()) {
          o = original.erase(o);
        } else {
          ++o;
        }
      }
    }
    // Orders are held back until the fields are merged, because they may name elements this patch
    // adds.
    std::vector<std::pair<std::string, json>> orders;
    for (const auto& [k, v] : patch.items()) {
      if (k.starts_with(kDeleteFromPrimitiveList)) {
        const std::string field = k.substr(kDeleteFromPrimitiveList.size());
        auto target = original.find(field);
        // Deletions run before additions: ["a","b"] with "a" deleted and "c" added gives
        // ["b","c"], and a value both deleted and added ends up present. A missing list is left
        // alone.
        if (target != original.end() && target->is_array() && v.is_array()) {
          json kept = json::array();
          for (const json& e : *target) {
            if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
          }
          *target = std::move(kept);
        }
      } else if (k.starts_with(kSetElementOrder)) {
        orders.emplace_back(k.substr(kSetElementOrder.size()), v);
      }
    }
    for (const auto& [k, v] : patch.items()) {
      if (IsDirective(k)) continue;
      if (v.is_null()) {
        original.erase(k);
      } else if (v.is_object()) {
        // A new object is merged into an empty map too, so its nulls are not stored:
        // {"a":{"b":null}} on {} gives {"a":{}}.
        auto r = MergeMap(original.contains(k) ? original[k] : json::object(), v, Join(path, k));
        if (!r.ok()) return r.error();
        if (r->has_value()) {
          original[k] = std::move(**r);
        } else {
          original.erase(k);
        }
      } else if (v.is_array()) {
        const ListStrategy s = StrategyFor(kind_, path, k);
        if (s.kind == ListKind::kReplace) {
          original[k] = v;
        } else {
          auto r = MergeList(original.contains(k) && original[k].is_array() ? original[k] : json::array(), v,
                             s, Join(path, k));
          if (!r.ok()) return r.error();
          original[k] = std::move(*r);
        }
      } else {
        original[k] = v;
      }
    }
    for (auto& [field, order] : orders) {
      auto it = original.find(field);
      if (it != original.end() && it->is_array() && order.is_array()) {
        *it = Reorder(*it, order, StrategyFor(kind_, path, field));
      }
    }
    return std::optional<json>(std::move(original));
  }

 private:
  Result<json> MergeList(json original, const json& patch, const ListStrategy& s, const std::string& path) {
    for (const json& e : patch) {
      // The marker may stand anywhere in the list and must be the element's sole field. The
      // remaining elements become the list as they are, with no merge or key check.
      if (e.is_object() && e.size() == 1 && e.value("$patch", "") == "replace") {
        json fresh = json::array();
        for (const json& x : patch) {
          if (x != e) fresh.push_back(x);
        }
        return fresh;
      }
    }
    // A union that keeps the existing order: ["a"] patched with ["b","b","a"] gives ["a","b"].
    if (s.kind == ListKind::kMergePrimitive) {
      for (const json& e : patch) {
        if (std::find(original.begin(), original.end(), e) == original.end()) original.push_back(e);
      }
      return original;
    }
    for (const json& e : patch) {
      // Deletions need the key as well, and one element without it fails the whole patch.
      if (!e.is_object() || !e.contains(s.key)) {
        return BadRequest(fmt::format("map: {} does not contain declared merge key: {}", e.dump(), s.key));
      }
      const json& key = e[s.key];
      // Searched afresh for each patch element, since erasing or appending invalidates iterators.
      // Elements added earlier in the same patch are found too, so two with the same new key merge
      // into one.
      auto match = std::find_if(original.begin(), original.end(), [&](const json& o) {
        return o.is_object() && o.contains(s.key) && o[s.key] == key;
      });
      if (e.value("$patch", "") == "delete") {
        if (match != original.end()) original.erase(match);
        continue;
      }
      // The matched element is passed as a copy and written back in place, so it keeps its
      // position; a new one goes to the end.
      auto merged = MergeMap(match != original.end() ? *match : json::object(), e, path);
      if (!merged.ok()) return merged.error();
      if (match != original.end()) {
        if (merged->has_value()) {
          *match = std::move(**merged);
        } else {
          original.erase(match);
        }
      } else if (merged->has_value()) {
        original.push_back(std::move(**merged));
      }
    }
    return original;
  }

  // The elements named in `order` first, in that order, then the others as they were.
  static json Reorder(const json& list, const json& order, const ListStrategy& s) {
    json out = json::array();
    // Keeps each element from being placed twice: [a,b,c] ordered by [c,c,a] gives [c,a,b]. Names
    // not in the list are skipped.
    std::vector<bool> used(list.size(), false);
    for (const json& o : order) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (used[i]) continue;
        // Keyed elements are compared by key alone, so {"name":"b"} in the order finds the full
        // element; others must be equal as a whole.
        const bool same = s.kind == ListKind::kMergeByKey
                              ? (o.is_object() && list[i].is_object() && o.contains(s.key) &&
                                 list[i].contains(s.key) && o[s.key] == list[i][s.key])
                              : o == list[i];
        if (same) {
          out.push_back(list[i]);
          used[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (!used[i]) out.push_back(list[i]);
    }
    return out;
  }

  // A view: the caller's string must outlive the Merger.
  std::string_view kind_;
};

}  // namespace

Result<json> StrategicMergePatch(const json& target, const json& patch, std::string_view kind) {
  if (!patch.is_object())
    return BadRequest("unable to find api field in struct for the patch: not a JSON object");
  Merger m(kind);
  auto r = m.MergeMap(target, patch, "");
  if (!r.ok()) return r.error();
  // A "$patch": "delete" at the root leaves an empty object, not an error.
  if (!r->has_value()) return json::object();
  return std::move(**r);
}

}  // namespace quarvel::tools::kubesim
