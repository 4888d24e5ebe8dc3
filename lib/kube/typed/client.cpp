/*
 * Supplies what the typed client needs around each record: readable object names and decode errors
 * for answers from the server, and filled-in type fields for documents sent to it.
 */
#include "lib/kube/typed/client.h"

#include <fmt/format.h>

namespace quarvel::kube::typed::internal {

Error DecodeError(std::string_view kind, std::string_view what, const Error& cause) {
  return Errorf("the API server sent a {} that does not decode ({}): {}", kind, what, cause);
}

// Tolerates malformed documents, since it runs after decoding has failed: without a usable name,
// "<unnamed>" stands in, and with no namespace from either source the slash is dropped too.
std::string ObjectRef(const json& object, std::string_view ns) {
  std::string name;
  std::string object_ns(ns);
  if (object.is_object()) {
    auto meta = object.find("metadata");
    if (meta != object.end() && meta->is_object()) {
      auto n = meta->find("name");
      if (n != meta->end() && n->is_string()) name = n->get<std::string>();
      auto o = meta->find("namespace");
      if (o != meta->end() && o->is_string() && !o->get<std::string>().empty())
        object_ns = o->get<std::string>();
    }
  }
  if (name.empty()) name = "<unnamed>";
  return object_ns.empty() ? name : object_ns + "/" + name;
}

void SetTypeMeta(json& object, const Resource& resource) {
  if (!object.is_object()) return;
  // Absent, non-string and empty values count as left out; any other value is kept, even if it
  // differs from the resource.
  auto empty = [&](const char* key) {
    auto it = object.find(key);
    return it == object.end() || !it->is_string() || it->get<std::string>().empty();
  };
  if (empty("apiVersion")) object["apiVersion"] = resource.GroupVersion();
  if (empty("kind")) object["kind"] = resource.kind;
}

}  // namespace quarvel::kube::typed::internal
