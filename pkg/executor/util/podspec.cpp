/*
 * Lays one container or pod spec over another in Kubernetes JSON form. MergePodSpec drives the
 * work: containers go by name through MergeContainer, which merges deeply and then looks for
 * duplicate names, volumes are appended and checked, and the remaining fields follow one of
 * several fixed rules by key. Errors are gathered rather than ending the merge, so one call can
 * report several clashes. Inputs are copied, so the caller's objects stay as they were.
 */
#include "pkg/executor/util/podspec.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

namespace quarvel::executor::util {

namespace {

using nlohmann::json;

// Decides whether a value may override another: null, "", false and 0 (also 0.0) do not count as
// set. Lists and objects count as set even when empty.
bool IsSet(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != json(0);
  return true;
}

// Override with appended lists: objects merge key by key, lists append, set scalars replace.
void DeepMerge(json& dst, const json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    const json& value = it.value();
    auto existing = dst.find(it.key());
    if (existing == dst.end() || existing->is_null()) {
      // A false, 0 or "" never creates a key here: {"tty": false} over {} leaves {}. An object
      // copied whole keeps such values inside it.
      if (IsSet(value) || value.is_array() || value.is_object()) dst[it.key()] = value;
      continue;
    }
    if (existing->is_object() && value.is_object()) {
      DeepMerge(*existing, value);
    } else if (existing->is_array() && value.is_array()) {
      // Appending does not look for repeats; MergeContainer checks the named lists once the whole
      // merge is done.
      for (const json& item : value) existing->push_back(item);
    } else if (IsSet(value)) {
      *existing = value;
    }
  }
}

std::string TypeOf(const json& v) { return v.type_name(); }

Error CheckList(const json& container, const char* key, const char* type_name) {
  auto it = container.find(key);
  // An absent or null list is fine, but CheckSliceConflicts refuses anything that is not an array,
  // so this case must return first.
  if (it == container.end() || it->is_null()) return Error();
  return CheckSliceConflicts(type_name, "name", *it);
}

// One container per name, merged left to right; errors joined, the kept container unchanged by a failed
// merge.
Merged MergeContainerList(const json& dst, const json& src) {
  // Both lists go through one loop, so repeats within a single list are merged too. With a, b in
  // dst and c, a in src the result is a, b, c, where a has src's a laid over it.
  std::vector<json> working;
  for (const json* list : {&dst, &src}) {
    if (list->is_array()) working.insert(working.end(), list->begin(), list->end());
  }
  std::vector<json> kept;
  std::vector<Error> errors;
  for (const json& c : working) {
    const std::string name = c.is_object() ? c.value("name", "") : "";
    auto same = std::find_if(kept.begin(), kept.end(), [&](const json& k) {
      return (k.is_object() ? k.value("name", "") : "") == name;
    });
    if (same == kept.end()) {
      kept.push_back(c);
      continue;
    }
    // The merge works on a copy, so after a clash *same is still intact for later containers of
    // that name.
    Merged merged = MergeContainer(*same, c);
    if (merged.err) {
      errors.push_back(merged.err);
      continue;
    }
    *same = std::move(merged.value);
  }
  Error err = Join(std::move(errors));
  // A single failure withholds the whole list, and MergePodSpec then leaves the source's list in
  // place.
  if (err) return Merged{json(), err};
  return Merged{json(std::move(kept)), Error()};
}

Merged MergeVolumeLists(const json& dst, const json& src) {
  // Starting from an array rather than null lets two absent lists pass the check as [], which
  // MergePodSpec then skips as empty.
  json all = json::array();
  for (const json* list : {&dst, &src}) {
    if (list->is_array()) all.insert(all.end(), list->begin(), list->end());
  }
  Error err = CheckSliceConflicts("v1.Volume", "name", all);
  if (err) return Merged{json(), err};
  return Merged{std::move(all), Error()};
}

// Reads an absent key as null without inserting it. The reference points into obj or to the shared
// null, so obj must outlive it and keep the member in place.
const json& Member(const json& obj, const char* key) {
  static const json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

Error CheckSliceConflicts(const std::string& type_name, const std::string& field, const json& list) {
  if (!list.is_array()) return New(fmt::format("not a slice type: {}", TypeOf(list)));
  std::set<std::string> seen;
  std::vector<Error> errors;
  for (const json& item : list) {
    if (!item.is_object()) {
      // An element that is not an object ends the check at once, and this error replaces any
      // duplicates gathered so far.
      return New(
          fmt::format("unable to check conflict between different types: {}, {}", type_name, TypeOf(item)));
    }
    const json& value = Member(item, field.c_str());
    // A missing or null field reads as "", so two elements without a name count as duplicates of
    // each other.
    const std::string text =
        value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : value.dump());
    // The first use of a name is accepted and each later one adds an error: three equal names give
    // two errors.
    if (!seen.insert(text).second)
      errors.push_back(New(fmt::format("duplicate name in {}: {}", type_name, text)));
  }
  return Join(std::move(errors));
}

Merged MergeContainer(const json& dst, const std::optional<json>& src) {
  if (!src || src->is_null()) return Merged{dst, Error()};
  if (!src->is_object() || !(dst.is_object() || dst.is_null())) {
    return Merged{json(), New("cannot merge containers: not objects")};
  }
  json merged = dst.is_null() ? json::object() : dst;
  DeepMerge(merged, *src);
  // The checks need the merged lists, since a clash may arise only between dst and src. The merged
  // object is returned even with an error, so look at err before using value.
  Error err = Join({CheckList(merged, "ports", "v1.ContainerPort"), CheckList(merged, "env", "v1.EnvVar"),
                    CheckList(merged, "volumeMounts", "v1.VolumeMount"),
                    CheckList(merged, "volumeDevices", "v1.VolumeDevice")});
  return Merged{std::move(merged), err};
}

Merged MergePodSpec(json src, const std::optional<json>& target) {
  if (!target || !target->is_object()) return Merged{std::move(src), Error()};
  // Writing by key below needs an object, so a source of another kind is replaced by an empty one.
  if (!src.is_object()) src = json::object();
  const json& t = *target;
  std::vector<Error> errors;
  for (const char* key : {"containers", "initContainers"}) {
    Merged list = MergeContainerList(Member(src, key), Member(t, key));
    if (list.err) {
      errors.push_back(list.err);
    } else if (!list.value.empty()) {
      // Written only when not empty, so a spec without init containers does not gain an empty
      // list.
      src[key] = std::move(list.value);
    }
  }
  Merged volumes = MergeVolumeLists(Member(src, "volumes"), Member(t, "volumes"));
  if (volumes.err) {
    errors.push_back(volumes.err);
  } else if (!volumes.value.empty()) {
    src["volumes"] = std::move(volumes.value);
  }
  // Texts replace when not empty, truth values when true, optional values (pointers) when present.
  for (const char* key :
       {"nodeName", "subdomain", "schedulerName", "priorityClassName", "hostname", "restartPolicy",
        "dnsPolicy", "serviceAccountName", "serviceAccount", "hostNetwork", "hostPID", "hostIPC"}) {
    // The test also guards t[key]: on a const object, indexing a key that is absent is undefined
    // behaviour.
    if (IsSet(Member(t, key))) src[key] = t[key];
  }
  for (const char* key :
       {"terminationGracePeriodSeconds", "enableServiceLinks", "securityContext", "affinity",
        "runtimeClassName", "activeDeadlineSeconds", "automountServiceAccountToken", "shareProcessNamespace",
        "priority", "preemptionPolicy"}) {
    // Presence alone decides here, so enableServiceLinks false or priority 0 replaces the source's
    // value. Objects such as securityContext and affinity are replaced whole, not merged.
    if (!Member(t, key).is_null()) src[key] = t[key];
  }
  for (const char* key : {"imagePullSecrets", "tolerations", "hostAliases"}) {
    const json& extra = Member(t, key);
    // Leaving early matters because src[key] below would insert a null for a key the source lacks.
    if (!extra.is_array() || extra.empty()) continue;
    if (!src[key].is_array()) src[key] = json::array();
    for (const json& item : extra) src[key].push_back(item);
  }
  const json& selector = Member(t, "nodeSelector");
  if (selector.is_object()) {
    if (!src["nodeSelector"].is_object()) src["nodeSelector"] = json::object();
    for (auto it = selector.begin(); it != selector.end(); ++it) {
      json& have = src["nodeSelector"][it.key()];
      // The source wins here, unlike the scalars above: {"zone": "a"} with target {"zone": "b",
      // "disk": "ssd"} gives zone a and disk ssd. A key new to the source was just inserted as
      // null, so it counts as not set.
      if (!IsSet(have)) have = it.value();
    }
    // Removes the empty object left when neither side has any selector key.
    if (src["nodeSelector"].empty()) src.erase("nodeSelector");
  }
  return Merged{std::move(src), Join(std::move(errors))};
}

json ApplyImagePullSecret(const std::string& secret, json pod_spec) {
  if (secret.empty()) return pod_spec;
  // Replaces the list, so secrets already in the spec, including those MergePodSpec appended, are
  // dropped.
  pod_spec["imagePullSecrets"] = json::array({json{{"name", secret}}});
  return pod_spec;
}

}  // namespace quarvel::executor::util
