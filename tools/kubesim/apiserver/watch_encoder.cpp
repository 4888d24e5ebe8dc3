/*
 * Turns store events into the lines one watch sends. Render compares the object before and after a
 * change with the selectors to choose the event type, then ObjectLine reuses the event's shared
 * text where it can, and Line serializes the object itself otherwise. All methods are const and
 * work from what the constructor fixed.
 */
#include "tools/kubesim/apiserver/watch_encoder.h"

#include <fmt/format.h>

#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {

// `info` is kept by reference and must outlive the encoder. `filtered_` reads the members, not the
// moved-from parameters, so it has to stay declared after both selectors.
WatchEncoder::WatchEncoder(const ResourceInfo& info, const std::string& version,
                           kube::labels::Selector labels, kube::fields::Selector fields)
    : info_(info),
      api_version_(info.ApiVersion(version)),
      same_version_(version == info.versions[0]),
      labels_(std::move(labels)),
      fields_(std::move(fields)),
      filtered_(!labels_.Empty() || !fields_.Empty()) {}

std::string WatchEncoder::Line(std::string_view type, const json& obj, std::optional<uint64_t> rv) const {
  if (same_version_ && !rv) return fmt::format("{{\"type\":\"{}\",\"object\":{}}}\n", type, obj.dump());
  // The object is const and belongs to the event, so the version fields are changed on a copy.
  json copy = obj;
  copy["apiVersion"] = api_version_;
  if (rv) copy["metadata"]["resourceVersion"] = std::to_string(*rv);
  return fmt::format("{{\"type\":\"{}\",\"object\":{}}}\n", type, copy.dump());
}

std::string WatchEncoder::ObjectLine(std::string_view type, const Event& e) const {
  if (!same_version_ || !e.text) return Line(type, *e.object);
  const std::string& text = e.text->Of(*e.object);
  std::string out;
  // The fixed pieces take 22 characters, so 24 spares a reallocation.
  out.reserve(text.size() + type.size() + 24);
  out.append(R"({"type":")").append(type).append(R"(","object":)").append(text).append("}\n");
  return out;
}

bool WatchEncoder::Matches(const json& obj) const {
  if (!labels_.Empty()) {
    kube::labels::Set set;
    if (const json* l = GetPath(obj, "metadata.labels"); l && l->is_object()) {
      // A label value that is not a string is matched by its JSON text: 5 becomes "5".
      for (const auto& [k, v] : l->items()) set.emplace(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    if (!labels_.Matches(set)) return false;
  }
  return fields_.Empty() || fields_.Matches(obj);
}

std::string WatchEncoder::Render(const Event& e) const {
  if (!filtered_) return ObjectLine(e.type, e);
  const bool now = Matches(*e.object);
  // Without the old object, or for another type, only the event's own object decides.
  if (e.type != "MODIFIED" || !e.old) return now ? ObjectLine(e.type, e) : "";
  const bool before = Matches(*e.old);
  if (now && before) return ObjectLine("MODIFIED", e);
  if (now) return ObjectLine("ADDED", e);
  // The old content carries an older resourceVersion, so the line is stamped with the event's.
  if (before) return Line("DELETED", *e.old, e.rv);
  return "";
}

std::string WatchEncoder::Bookmark(uint64_t rv, bool initial_end) const {
  json meta = {{"resourceVersion", std::to_string(rv)}};
  if (initial_end) meta["annotations"] = {{"k8s.io/initial-events-end", "true"}};
  return json{{"type", "BOOKMARK"},
              {"object", {{"kind", info_.kind}, {"apiVersion", api_version_}, {"metadata", meta}}}}
             .dump() +
         "\n";
}

}  // namespace quarvel::tools::kubesim
