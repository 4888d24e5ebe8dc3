#include "pkg/executor/util/pod_spec_fields.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarvel::executor::util {

using nlohmann::json;

namespace {

struct Record;

struct Field {
  bool repeated = false;
  // An embedded record whose fields JSON shows in the enclosing object (a volume's source, a probe's
  // handler); its own name is not a key.
  bool inline_fields = false;
  const Record* record = nullptr;  // set when the value is an object of a record we walk
  std::string type;                // as the table writes it, resolved once every record is read
};

struct Record {
  std::string name;  // "v1.Container", as decoding errors print it
  std::unordered_map<std::string, Field> fields;
};

// Records whose JSON form is text, a number or free JSON: nothing inside them has field names to check.
bool ScalarInJson(const std::string& full) {
  static const char* const kScalar[] = {
      "k8s.io.apimachinery.pkg.apis.meta.v1.Time",          "k8s.io.apimachinery.pkg.apis.meta.v1.MicroTime",
      "k8s.io.apimachinery.pkg.apis.meta.v1.Duration",      "k8s.io.apimachinery.pkg.apis.meta.v1.FieldsV1",
      "k8s.io.apimachinery.pkg.apis.meta.v1.Verbs",         "k8s.io.apimachinery.pkg.api.resource.Quantity",
      "k8s.io.apimachinery.pkg.api.resource.QuantityValue", "k8s.io.apimachinery.pkg.util.intstr.IntOrString",
      "k8s.io.apimachinery.pkg.runtime.RawExtension"};
  for (const char* s : kScalar) {
    if (full == s) return true;
  }
  return false;
}

// Embedded records shown inline when the field is named after its type, and a probe's "handler".
bool InlineField(const std::string& name, const std::string& type) {
  const std::string short_type = type.substr(type.rfind('.') + 1);
  if (short_type == "ProbeHandler") return name == "handler";
  if (short_type != "VolumeSource" && short_type != "EphemeralContainerCommon" &&
      short_type != "LocalObjectReference") {
    return false;
  }
  return !name.empty() && name.substr(1) == short_type.substr(1) &&
         name[0] == static_cast<char>(std::tolower(static_cast<unsigned char>(short_type[0])));
}

bool ScalarType(std::string_view type) {
  return type == "string" || type == "int32" || type == "int64" || type == "bool" || type == "bytes" ||
         type == "double" || type == "float";
}

class Schema {
 public:
  static const Schema& Get() {
    static const Schema schema(KubernetesFieldTable());
    return schema;
  }

  const Record* Find(const std::string& full) const {
    auto it = records_.find(full);
    return it == records_.end() ? nullptr : it->second.get();
  }

 private:
  explicit Schema(std::string_view table) {
    bool header = true;
    while (!table.empty()) {
      const size_t nl = table.find('\n');
      std::string_view line = table.substr(0, nl);
      table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
      if (std::exchange(header, false) || line.empty()) continue;
      std::vector<std::string> cols;
      for (size_t tab = line.find('\t');; tab = line.find('\t')) {
        cols.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line = line.substr(tab + 1);
      }
      if (cols.size() != 6) continue;
      const std::string full = cols[0] + "." + cols[1];
      std::unique_ptr<Record>& r = records_[full];
      if (!r) {
        r = std::make_unique<Record>();
        r->name = full.substr(full.rfind('.', full.size() - cols[1].size() - 2) + 1);
      }
      Field f;
      f.repeated = cols[4] == "repeated";
      // Map values are text or quantities under the user's own keys: nothing below a map is walked.
      if (cols[4] != "map" && !ScalarType(cols[5]))
        f.type = cols[5].starts_with('.') ? cols[5].substr(1) : cols[0] + "." + cols[5];
      f.inline_fields = !f.repeated && !f.type.empty() && InlineField(cols[2], f.type);
      r->fields[cols[2]] = std::move(f);
    }
    for (auto& [full, r] : records_) {
      for (auto& [name, f] : r->fields) {
        if (!f.type.empty() && !ScalarInJson(f.type)) f.record = Find(f.type);
      }
    }
  }

  std::map<std::string, std::unique_ptr<Record>> records_;
};

// The field a key names in `record`, looking through inline records.
const Field* Lookup(const Record& record, const std::string& key) {
  if (auto it = record.fields.find(key); it != record.fields.end() && !it->second.inline_fields) {
    return &it->second;
  }
  for (const auto& [name, f] : record.fields) {
    if (!f.inline_fields || f.record == nullptr) continue;
    if (const Field* found = Lookup(*f.record, key)) return found;
  }
  return nullptr;
}

Error CheckRecord(const json& obj, const Record& record) {
  if (!obj.is_object())
    return New(fmt::format("json: cannot unmarshal {} into {}", obj.type_name(), record.name));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* f = Lookup(record, it.key());
    if (f == nullptr) return New(fmt::format("json: unknown field \"{}\"", it.key()));
    const json& value = it.value();
    if (f->record == nullptr || value.is_null()) continue;
    if (!f->repeated) {
      if (Error err = CheckRecord(value, *f->record)) return err;
      continue;
    }
    if (!value.is_array()) {
      return New(fmt::format("json: cannot unmarshal {} into []{}", value.type_name(), f->record->name));
    }
    for (const json& item : value) {
      if (item.is_null()) continue;
      if (Error err = CheckRecord(item, *f->record)) return err;
    }
  }
  return Error();
}

}  // namespace

Error CheckPodSpecFields(const json& spec) {
  const Record* pod_spec = Schema::Get().Find("k8s.io.api.core.v1.PodSpec");
  if (pod_spec == nullptr) return New("no pod spec in the Kubernetes field table");
  return CheckRecord(spec, *pod_spec);
}

}  // namespace quarvel::executor::util
