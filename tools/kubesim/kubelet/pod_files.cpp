#include "tools/kubesim/kubelet/pod_files.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "lib/core/base64.h"
#include "lib/kube/rest/errors.h"

namespace quarvel::tools::kubesim::kubelet {

namespace {

const json* Path(const json& obj, std::initializer_list<const char*> keys) {
  const json* cur = &obj;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string Str(const json& obj, std::initializer_list<const char*> keys) {
  const json* v = Path(obj, keys);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool Optional(const json& ref) { return ref.is_object() && ref.value("optional", false); }

// The Secret's or ConfigMap's entries as plain bytes.
Result<std::map<std::string, std::string>> Entries(const std::string& resource, const json& obj) {
  std::map<std::string, std::string> out;
  if (resource == "secrets") {
    if (const json* data = Path(obj, {"data"}); data && data->is_object()) {
      for (const auto& [k, v] : data->items()) {
        if (!v.is_string()) continue;
        auto bytes = Base64Decode(v.get<std::string>());
        if (!bytes.ok()) return Errorf("secret key {:?}: {}", k, bytes.error());
        out[k] = std::string(bytes->begin(), bytes->end());
      }
    }
    if (const json* data = Path(obj, {"stringData"}); data && data->is_object()) {
      for (const auto& [k, v] : data->items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
      }
    }
  } else {
    if (const json* data = Path(obj, {"data"}); data && data->is_object()) {
      for (const auto& [k, v] : data->items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
      }
    }
    if (const json* data = Path(obj, {"binaryData"}); data && data->is_object()) {
      for (const auto& [k, v] : data->items()) {
        if (!v.is_string()) continue;
        auto bytes = Base64Decode(v.get<std::string>());
        if (!bytes.ok()) return Errorf("configmap key {:?}: {}", k, bytes.error());
        out[k] = std::string(bytes->begin(), bytes->end());
      }
    }
  }
  return out;
}

// The entries of a referenced Secret or ConfigMap; nullopt when it is missing and optional.
Result<std::optional<std::map<std::string, std::string>>> Load(const ObjectGetter& get,
                                                               const std::string& resource,
                                                               const std::string& name, bool optional) {
  const char* what = resource == "secrets" ? "secret" : "configmap";
  auto obj = get(resource, name);
  if (!obj.ok()) {
    if (kube::IsNotFound(obj.error())) {
      if (optional) return std::optional<std::map<std::string, std::string>>();
      return Errorf("{} {:?} not found", what, name);
    }
    return Errorf("{} {:?}: {}", what, name, obj.error());
  }
  auto entries = Entries(resource, *obj);
  if (!entries.ok()) return entries.error();
  return std::optional(std::move(entries).value());
}

// "metadata.labels['key']" → "key" for the given prefix.
std::optional<std::string> Subscript(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix) || path.size() < prefix.size() + 4) return std::nullopt;
  std::string_view rest(path);
  rest.remove_prefix(prefix.size());
  if (!rest.starts_with("['") || !rest.ends_with("']")) return std::nullopt;
  return std::string(rest.substr(2, rest.size() - 4));
}

// Labels and annotations as the downward API writes them: key="value" lines, sorted by key.
std::string MapFile(const json* m) {
  std::string out;
  if (!m || !m->is_object()) return out;
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : m->items()) sorted[k] = v.is_string() ? v.get<std::string>() : v.dump();
  for (const auto& [k, v] : sorted) out += fmt::format("{}={}\n", k, json(v).dump());
  if (!out.empty()) out.pop_back();
  return out;
}

int Mode(const json& v, int fallback) {
  return v.is_number_integer() ? int(v.get<int64_t>() & 07777) : fallback;
}

}  // namespace

Result<std::string> PodFieldValue(const json& pod, const std::string& field_path) {
  static const std::map<std::string, std::vector<const char*>> plain = {
      {"metadata.name", {"metadata", "name"}},
      {"metadata.namespace", {"metadata", "namespace"}},
      {"metadata.uid", {"metadata", "uid"}},
      {"spec.nodeName", {"spec", "nodeName"}},
      {"spec.serviceAccountName", {"spec", "serviceAccountName"}},
      {"status.hostIP", {"status", "hostIP"}},
      {"status.podIP", {"status", "podIP"}},
  };
  if (auto it = plain.find(field_path); it != plain.end()) {
    const json* cur = &pod;
    for (const char* k : it->second) {
      if (!cur->is_object() || !cur->contains(k)) return std::string();
      cur = &(*cur)[k];
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
  }
  if (field_path == "status.podIPs" || field_path == "status.hostIPs") {
    const json* ips = Path(pod, {"status", field_path == "status.podIPs" ? "podIPs" : "hostIPs"});
    std::string out;
    if (ips && ips->is_array()) {
      for (const json& ip : *ips) {
        if (!out.empty()) out += ',';
        out += Str(ip, {"ip"});
      }
    }
    return out;
  }
  if (field_path == "metadata.labels") return MapFile(Path(pod, {"metadata", "labels"}));
  if (field_path == "metadata.annotations") return MapFile(Path(pod, {"metadata", "annotations"}));
  for (const char* prefix : {"metadata.labels", "metadata.annotations"}) {
    if (auto key = Subscript(field_path, prefix)) {
      const json* m =
          Path(pod, {"metadata", std::string_view(prefix) == "metadata.labels" ? "labels" : "annotations"});
      if (m && m->is_object() && m->contains(*key) && (*m)[*key].is_string())
        return (*m)[*key].get<std::string>();
      return std::string();
    }
  }
  return Errorf("unsupported field path {:?}", field_path);
}

std::string ExpandReferences(const std::string& text, const std::map<std::string, std::string>& env) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (text[i + 1] == '(') {
      const size_t close = text.find(')', i + 2);
      if (close != std::string::npos) {
        const std::string name = text.substr(i + 2, close - i - 2);
        if (auto it = env.find(name); it != env.end()) {
          out += it->second;
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ContainerEnv(const json& pod, const json& container,
                                                                      const ObjectGetter& get) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, std::string> defined;
  auto set = [&](const std::string& name, std::string value) {
    defined[name] = value;
    for (auto& [n, v] : out) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    out.emplace_back(name, std::move(value));
  };
  if (const json* from = Path(container, {"envFrom"}); from && from->is_array()) {
    for (const json& src : *from) {
      const std::string prefix = Str(src, {"prefix"});
      for (const char* kind : {"secretRef", "configMapRef"}) {
        const json* ref = Path(src, {kind});
        if (!ref || !ref->is_object()) continue;
        const std::string resource = std::string_view(kind) == "secretRef" ? "secrets" : "configmaps";
        auto entries = Load(get, resource, Str(*ref, {"name"}), Optional(*ref));
        if (!entries.ok()) return entries.error();
        if (!*entries) continue;
        for (const auto& [k, v] : **entries) set(prefix + k, v);
      }
    }
  }
  if (const json* env = Path(container, {"env"}); env && env->is_array()) {
    for (const json& var : *env) {
      const std::string name = Str(var, {"name"});
      if (name.empty()) continue;
      const json* from = Path(var, {"valueFrom"});
      if (!from) {
        set(name, ExpandReferences(Str(var, {"value"}), defined));
        continue;
      }
      if (const json* field = Path(*from, {"fieldRef"})) {
        auto v = PodFieldValue(pod, Str(*field, {"fieldPath"}));
        if (!v.ok()) return Errorf("env {}: {}", name, v.error());
        set(name, *v);
        continue;
      }
      bool handled = false;
      for (const char* kind : {"secretKeyRef", "configMapKeyRef"}) {
        const json* ref = Path(*from, {kind});
        if (!ref || !ref->is_object()) continue;
        handled = true;
        const bool secret = std::string_view(kind) == "secretKeyRef";
        const std::string obj_name = Str(*ref, {"name"}), key = Str(*ref, {"key"});
        auto entries = Load(get, secret ? "secrets" : "configmaps", obj_name, Optional(*ref));
        if (!entries.ok()) return entries.error();
        if (!*entries) break;
        auto it = (*entries)->find(key);
        if (it == (*entries)->end()) {
          if (Optional(*ref)) break;
          return Errorf("couldn't find key {} in {} {}", key, secret ? "Secret" : "ConfigMap", obj_name);
        }
        set(name, it->second);
      }
      if (!handled) return Errorf("env {}: unsupported valueFrom", name);
    }
  }
  return out;
}

Result<std::string> RelativePodPath(const std::string& path, bool absolute_ok) {
  if (path.empty()) return Errorf("empty path");
  if (path.find('\0') != std::string::npos) return Errorf("path {:?} holds a NUL", path);
  if (path.front() == '/' && !absolute_ok) return Errorf("path {:?} must be relative", path);
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Errorf("path {:?} may not contain '..'", path);
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

namespace {

// Opens (creating) each directory of `rel` below `root` without following symbolic links; returns a
// descriptor of the last one.
Result<int> OpenPodDir(const std::string& root, const std::string& rel) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", root, std::strerror(errno));
  size_t i = 0;
  while (i < rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(i, slash - i);
    i = slash + 1;
    if (part.empty()) continue;
    if (mkdirat(fd, part.c_str(), 0755) < 0 && errno != EEXIST) {
      const int e = errno;
      close(fd);
      return Errorf("mkdir {}: {}", rel, std::strerror(e));
    }
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(fd);
    if (next < 0) {
      if (e == ELOOP || e == ENOTDIR) return Errorf("path {:?} passes through a link or file", rel);
      return Errorf("open {}: {}", rel, std::strerror(e));
    }
    fd = next;
  }
  return fd;
}

}  // namespace

Error MakePodDir(const std::string& root, const std::string& rel) {
  auto fd = OpenPodDir(root, rel);
  if (!fd.ok()) return fd.error();
  close(*fd);
  return {};
}

Error WritePodFile(const std::string& root, const std::string& rel, std::string_view data, int mode) {
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return Errorf("path {:?} names no file", rel);
  auto dfd = OpenPodDir(root, dir);
  if (!dfd.ok()) return dfd.error();
  const int fd = openat(*dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int e = errno;
  close(*dfd);
  if (fd < 0) return Errorf("write {}: {}", rel, std::strerror(e));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int we = errno;
      close(fd);
      return Errorf("write {}: {}", rel, std::strerror(we));
    }
    done += size_t(n);
  }
  fchmod(fd, mode_t(mode));
  close(fd);
  return {};
}

namespace {

// The files of one volume: relative path → (content, mode). nullopt: nothing to fill (emptyDir and the
// like).
Result<std::vector<std::tuple<std::string, std::string, int>>> VolumeFiles(const json& pod,
                                                                           const json& volume,
                                                                           const ObjectGetter& get) {
  std::vector<std::tuple<std::string, std::string, int>> files;
  for (const char* kind : {"secret", "configMap"}) {
    const json* src = Path(volume, {kind});
    if (!src || !src->is_object()) continue;
    const bool secret = std::string_view(kind) == "secret";
    const std::string name = Str(*src, secret ? std::initializer_list<const char*>{"secretName"}
                                              : std::initializer_list<const char*>{"name"});
    const int default_mode = Mode(src->value("defaultMode", json()), 0644);
    auto entries = Load(get, secret ? "secrets" : "configmaps", name, Optional(*src));
    if (!entries.ok()) return entries.error();
    if (!*entries) return files;
    const json* items = Path(*src, {"items"});
    if (items && items->is_array() && !items->empty()) {
      for (const json& item : *items) {
        const std::string key = Str(item, {"key"});
        auto it = (*entries)->find(key);
        if (it == (*entries)->end()) {
          if (Optional(*src)) continue;
          return Errorf("{} {:?} has no key {:?}", secret ? "secret" : "configmap", name, key);
        }
        auto rel = RelativePodPath(Str(item, {"path"}), false);
        if (!rel.ok()) return Errorf("volume item {:?}: {}", key, rel.error());
        files.emplace_back(*rel, it->second, Mode(item.value("mode", json()), default_mode));
      }
    } else {
      for (const auto& [k, v] : **entries) {
        auto rel = RelativePodPath(k, false);
        if (!rel.ok() || rel->find('/') != std::string::npos) return Errorf("key {:?} is no file name", k);
        files.emplace_back(*rel, v, default_mode);
      }
    }
    return files;
  }
  if (const json* src = Path(volume, {"downwardAPI"}); src && src->is_object()) {
    const int default_mode = Mode(src->value("defaultMode", json()), 0644);
    if (const json* items = Path(*src, {"items"}); items && items->is_array()) {
      for (const json& item : *items) {
        const json* field = Path(item, {"fieldRef"});
        if (!field) return Errorf("downwardAPI item {:?}: only fieldRef is served", Str(item, {"path"}));
        auto value = PodFieldValue(pod, Str(*field, {"fieldPath"}));
        if (!value.ok()) return value.error();
        auto rel = RelativePodPath(Str(item, {"path"}), false);
        if (!rel.ok()) return Errorf("downwardAPI item: {}", rel.error());
        files.emplace_back(*rel, *value, Mode(item.value("mode", json()), default_mode));
      }
    }
  }
  return files;
}

}  // namespace

Error PreparePodFiles(const json& pod, const std::string& root, const ObjectGetter& get,
                      const ServiceAccountFiles& account) {
  std::map<std::string, const json*> volumes;
  if (const json* vs = Path(pod, {"spec", "volumes"}); vs && vs->is_array()) {
    for (const json& v : *vs) volumes[Str(v, {"name"})] = &v;
  }
  // Each volume lives at its first mount path; the others are links to it.
  std::map<std::string, std::string> home;
  for (const char* list : {"initContainers", "containers"}) {
    const json* cs = Path(pod, {"spec", list});
    if (!cs || !cs->is_array()) continue;
    for (const json& c : *cs) {
      const json* mounts = Path(c, {"volumeMounts"});
      if (!mounts || !mounts->is_array()) continue;
      for (const json& m : *mounts) {
        const std::string name = Str(m, {"name"});
        auto vol = volumes.find(name);
        if (vol == volumes.end()) return Errorf("volume {:?} is not defined", name);
        auto rel = RelativePodPath(Str(m, {"mountPath"}), true);
        if (!rel.ok()) return Errorf("volume {:?}: {}", name, rel.error());
        if (rel->empty()) return Errorf("volume {:?}: mount path may not be the root", name);
        auto [it, first] = home.emplace(name, *rel);
        if (first) {
          if (Error e = MakePodDir(root, *rel)) return Errorf("volume {:?}: {}", name, e);
          auto files = VolumeFiles(pod, *vol->second, get);
          if (!files.ok()) return Errorf("volume {:?}: {}", name, files.error());
          for (const auto& [path, data, mode] : *files) {
            if (Error e = WritePodFile(root, *rel + "/" + path, data, mode)) {
              return Errorf("volume {:?}: {}", name, e);
            }
          }
          continue;
        }
        if (it->second == *rel) continue;
        // Another mount of the same volume: a link to where it lives.
        const size_t slash = rel->rfind('/');
        const std::string parent = slash == std::string::npos ? "" : rel->substr(0, slash);
        if (Error e = MakePodDir(root, parent)) return Errorf("volume {:?}: {}", name, e);
        std::string target;
        for (char ch : parent) {
          if (ch == '/') target += "../";
        }
        if (!parent.empty()) target += "../";
        target += it->second;
        const std::string link = root + "/" + *rel;
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) continue;
        if (symlink(target.c_str(), link.c_str()) < 0) {
          return Errorf("volume {:?}: link {}: {}", name, *rel, std::strerror(errno));
        }
      }
    }
  }
  const json* automount = Path(pod, {"spec", "automountServiceAccountToken"});
  if (!(automount && automount->is_boolean() && !automount->get<bool>())) {
    const std::string dir = "var/run/secrets/kubernetes.io/serviceaccount";
    if (Error e = WritePodFile(root, dir + "/token", account.token, 0644)) return e;
    if (Error e = WritePodFile(root, dir + "/namespace", Str(pod, {"metadata", "namespace"}), 0644)) return e;
    if (!account.ca_pem.empty()) {
      if (Error e = WritePodFile(root, dir + "/ca.crt", account.ca_pem, 0644)) return e;
    }
  }
  return {};
}

}  // namespace quarvel::tools::kubesim::kubelet
