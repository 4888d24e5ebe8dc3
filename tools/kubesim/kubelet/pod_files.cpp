/*
 * Turns a pod's JSON into what its processes find on the local machine: environment variables,
 * volume directories, mount links and service account files. Secrets and ConfigMaps are fetched
 * through the caller's ObjectGetter and become plain key-to-bytes maps, from which both variables
 * and files are made. Preparing a pod first works out where each mounted volume lives, then makes
 * those directories, writes the files and links the remaining whole mounts; sub-path mounts follow
 * separately, per container, once that is done. The layout is recomputed from the pod on every
 * call instead of being stored, so the pod's mounts and the two directories passed in must stay
 * the same between calls. Paths taken from the pod are normalized by RelativePodPath before use,
 * and directories below a root are opened one component at a time without following links.
 */
#include "tools/kubesim/kubelet/pod_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "lib/core/base64.h"
#include "lib/kube/rest/errors.h"

namespace quarvel::tools::kubesim::kubelet {

namespace {

bool Optional(const json& ref) { return ref.is_object() && ref.value("optional", false); }

// The Secret's or ConfigMap's entries as plain bytes.
Result<std::map<std::string, std::string>> Entries(const std::string& resource, const json& obj) {
  std::map<std::string, std::string> out;
  // Secret data is base64 text. Decoded bytes go into a std::string by range, so NUL bytes in a
  // value survive. A value that isn't a string is skipped, while one that doesn't decode fails the
  // whole object.
  if (resource == "secrets") {
    if (const json* data = Path(obj, {"data"}); data && data->is_object()) {
      for (const auto& [k, v] : data->items()) {
        if (!v.is_string()) continue;
        auto bytes = Base64Decode(v.get<std::string>());
        if (!bytes.ok()) return Errorf("secret key {:?}: {}", k, bytes.error());
        out[k] = std::string(bytes->begin(), bytes->end());
      }
    }
    // Read after data so that a key present in both takes its stringData value, which is plain
    // text and needs no decoding.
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
    // A ConfigMap is the other way round from a Secret: data is plain text and binaryData is
    // base64. On a key in both, binaryData wins because it is stored last.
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
    // Optional excuses just a missing object. Any other failure of the getter is returned even for
    // an optional reference, so a failing API server isn't mistaken for an object that does not
    // exist.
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
  // The 4 characters are the [' and '] around the key. Without the length check the text ['] would
  // pass both tests below with its one quote counted twice, and size() - 4 would wrap around. For
  // metadata.labels['app'] the rest is 7 characters long, and substr(2, 3) gives app.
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
  // Dumping the value as a JSON string adds the quotes and escapes newlines and quotes inside it,
  // so each entry stays on one line. Labels tier=db and app=web give app="web", a newline, then
  // tier="db"; the final newline is dropped below.
  for (const auto& [k, v] : sorted) out += fmt::format("{}={}\n", k, json(v).dump());
  if (!out.empty()) out.pop_back();
  return out;
}

// JSON has no octal, so a mode arrives as a decimal number: 420 is 0644. Bits beyond 07777 are
// masked off. Callers pass a null json when the field is absent, which is no integer and so
// selects the fallback.
int Mode(const json& v, int fallback) {
  return v.is_number_integer() ? int(v.get<int64_t>() & 07777) : fallback;
}

}  // namespace

// Walks nested objects and returns a pointer into obj, valid only while obj lives unchanged. A
// missing key, or a value on the way that is not an object, gives nullptr; a key present with JSON
// null gives a non-null pointer, hence the type checks at the callers.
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

// Missing, null and non-string values all come back as the empty string, so callers that need the
// field test for empty.
std::string Str(const json& obj, std::initializer_list<const char*> keys) {
  const json* v = Path(obj, keys);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Resolves a downward API field path against the pod. A supported path whose field is absent
// yields an empty string; the error is kept for paths that are not supported at all.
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
    // Walked by hand because Path takes an initializer_list, which can't be built from the vectors
    // in the table.
    const json* cur = &pod;
    for (const char* k : it->second) {
      if (!cur->is_object() || !cur->contains(k)) return std::string();
      cur = &(*cur)[k];
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
  }
  // The list fields hold objects of the form {"ip": ...}; their addresses are joined with commas
  // and no spaces.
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
  // Reached only for the subscripted form, since the bare names returned above. A label or
  // annotation the pod does not have gives an empty value, not an error.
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

// Replaces $(NAME) with the variable's value and $$ with a single $, in one pass, so text that was
// inserted is not expanded again. With A=1 and no B, "$(A) $$(A) $(B)" becomes "1 $(A) $(B)": the
// first is replaced, the second is escaped, and the unknown name is left as written.
std::string ExpandReferences(const std::string& text, const std::map<std::string, std::string>& env) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      // Skips the second $, so the parenthesis that may follow is copied as ordinary text.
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
  // The vector keeps the order of first definition for the caller, while the map serves lookups by
  // name during expansion. The set lambda updates both; a repeated name gets the new value at its
  // old position, so no name appears twice.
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
  // envFrom goes first so that entries in env override it and can refer to its variables.
  if (const json* from = Path(container, {"envFrom"}); from && from->is_array()) {
    for (const json& src : *from) {
      const std::string prefix = Str(src, {"prefix"});
      for (const char* kind : {"secretRef", "configMapRef"}) {
        const json* ref = Path(src, {kind});
        if (!ref || !ref->is_object()) continue;
        const std::string resource = std::string_view(kind) == "secretRef" ? "secrets" : "configmaps";
        auto entries = Load(get, resource, Str(*ref, {"name"}), Optional(*ref));
        if (!entries.ok()) return entries.error();
        // The optional object doesn't exist, so this source adds no variables.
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
      // A reference sees only what has been set so far. With A="$(B)" listed before B, and no B
      // from envFrom, A keeps the text $(B); PATH="$(PATH):/x" extends a PATH set earlier.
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
      // Separates two cases that both set nothing: an optional reference whose object or key is
      // missing leaves the variable undefined and is fine, while a valueFrom with no known kind is
      // an error.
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

// Normalizes a path to components joined by single slashes, with none at either end:
// "/etc//app/./conf/" becomes "etc/app/conf". Callers can therefore compare results as plain
// strings. Any ".." component is refused instead of resolved, though names that merely begin with
// two dots pass. "/" and "." give an empty result, which callers must handle where a name is
// needed.
Result<std::string> RelativePodPath(const std::string& path, bool absolute_ok) {
  if (path.empty()) return Errorf("empty path");
  // The path later reaches system calls as a C string, which would end at the NUL and name
  // something other than what was checked.
  if (path.find('\0') != std::string::npos) return Errorf("path {:?} holds a NUL", path);
  if (path.front() == '/' && !absolute_ok) return Errorf("path {:?} must be relative", path);
  std::string out;
  size_t i = 0;
  // The bound includes size() because i moves one past each slash. The last component ends at
  // size() and sets i to size() + 1, which stops the loop.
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
  // The root itself is trusted to the caller and may be reached through links; O_NOFOLLOW applies
  // to the components below it. The walk goes from descriptor to descriptor, so a container that
  // replaces a directory already passed can't redirect the rest. An empty rel returns the root.
  // The caller must close the result.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", root, std::strerror(errno));
  size_t i = 0;
  while (i < rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(i, slash - i);
    i = slash + 1;
    if (part.empty()) continue;
    // EEXIST may mean a directory, a file or a link; the openat below tells which, as it accepts
    // only a real directory.
    if (mkdirat(fd, part.c_str(), 0755) < 0 && errno != EEXIST) {
      const int e = errno;
      close(fd);
      return Errorf("mkdir {}: {}", rel, std::strerror(e));
    }
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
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

// Succeeds when the directories already exist, so it can be repeated on the same pod.
Error MakePodDir(const std::string& root, const std::string& rel) {
  auto fd = OpenPodDir(root, rel);
  if (!fd.ok()) return fd.error();
  close(*fd);
  return {};
}

// Creates missing parent directories and replaces the file's content in place, so a reader may see
// it half written. Volumes avoid that by writing into a directory nothing points to yet
// (WriteAtomically).
Error WritePodFile(const std::string& root, const std::string& rel, std::string_view data, int mode) {
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return Errorf("path {:?} names no file", rel);
  auto dfd = OpenPodDir(root, dir);
  if (!dfd.ok()) return dfd.error();
  // O_NOFOLLOW covers the last component, which OpenPodDir has not looked at: a link there fails
  // the call instead of being written through. A new file starts as 0600 and gets its real mode
  // once the content is complete.
  const int fd = openat(*dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int e = errno;
  close(*dfd);
  if (fd < 0) return Errorf("write {}: {}", rel, std::strerror(e));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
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
  // Unlike the mode given to openat, this one is not reduced by the umask. Shows compares the
  // exact mode, so a reduced one would look like a change on every refresh.
  fchmod(fd, mode_t(mode));
  close(fd);
  return {};
}

namespace {

// A volume's files: relative path, content, mode.
using Files = std::vector<std::tuple<std::string, std::string, int>>;

// The files of a Secret or ConfigMap source (a volume of its own or a projected source).
Error AddObjectFiles(Files& files, const json& src, bool secret, const std::string& name, int default_mode,
                     const ObjectGetter& get) {
  auto entries = Load(get, secret ? "secrets" : "configmaps", name, Optional(src));
  if (!entries.ok()) return entries.error();
  if (!*entries) return {};
  const json* items = Path(src, {"items"});
  // Items pick keys and give each a path, which may have subdirectories, and maybe a mode of its
  // own. Keys not listed are left out. An empty list counts as no list and shows every key.
  if (items && items->is_array() && !items->empty()) {
    for (const json& item : *items) {
      const std::string key = Str(item, {"key"});
      auto it = (*entries)->find(key);
      if (it == (*entries)->end()) {
        // Here optional excuses a missing key as well as a missing object.
        if (Optional(src)) continue;
        return Errorf("{} {:?} has no key {:?}", secret ? "secret" : "configmap", name, key);
      }
      auto rel = RelativePodPath(Str(item, {"path"}), false);
      if (!rel.ok()) return Errorf("volume item {:?}: {}", key, rel.error());
      files.emplace_back(*rel, it->second, Mode(item.value("mode", json()), default_mode));
    }
    return {};
  }
  for (const auto& [k, v] : **entries) {
    // Without items the key itself is the file name. RelativePodPath would accept nested paths, so
    // a slash is refused separately, as are names that could clash with the volume's own "..data"
    // entries.
    auto rel = RelativePodPath(k, false);
    if (!rel.ok() || rel->find('/') != std::string::npos || rel->starts_with(".."))
      return Errorf("key {:?} is no file name", k);
    files.emplace_back(*rel, v, default_mode);
  }
  return {};
}

// Renders pod fields as files. The values come from the pod JSON passed in, so calling again with
// an updated pod gives the new labels and annotations.
Error AddDownwardFiles(Files& files, const json& pod, const json& src, int default_mode) {
  const json* items = Path(src, {"items"});
  if (!items || !items->is_array()) return {};
  for (const json& item : *items) {
    const json* field = Path(item, {"fieldRef"});
    if (!field) return Errorf("downwardAPI item {:?}: only fieldRef is served", Str(item, {"path"}));
    auto value = PodFieldValue(pod, Str(*field, {"fieldPath"}));
    if (!value.ok()) return value.error();
    auto rel = RelativePodPath(Str(item, {"path"}), false);
    if (!rel.ok()) return Errorf("downwardAPI item: {}", rel.error());
    files.emplace_back(*rel, *value, Mode(item.value("mode", json()), default_mode));
  }
  return {};
}

// The files of one volume; nullopt for a volume that is not made of objects (emptyDir and the like),
// whose contents belong to the containers.
Result<std::optional<Files>> VolumeFiles(const json& pod, const json& volume, const ObjectGetter& get,
                                         const std::string& token) {
  Files files;
  if (const json* src = Path(volume, {"secret"}); src && src->is_object()) {
    if (Error e = AddObjectFiles(files, *src, true, Str(*src, {"secretName"}),
                                 Mode(src->value("defaultMode", json()), 0644), get))
      return e;
  } else if (const json* src = Path(volume, {"configMap"}); src && src->is_object()) {
    if (Error e = AddObjectFiles(files, *src, false, Str(*src, {"name"}),
                                 Mode(src->value("defaultMode", json()), 0644), get))
      return e;
  } else if (const json* src = Path(volume, {"downwardAPI"}); src && src->is_object()) {
    if (Error e = AddDownwardFiles(files, pod, *src, Mode(src->value("defaultMode", json()), 0644))) return e;
  } else if (const json* src = Path(volume, {"projected"}); src && src->is_object()) {
    // The sources of a projected volume share this default mode and add to one list, which lets
    // the duplicate check below catch clashes between sources. Their secrets are named by "name",
    // where a secret volume uses "secretName".
    const int mode = Mode(src->value("defaultMode", json()), 0644);
    const json* sources = Path(*src, {"sources"});
    if (sources && sources->is_array()) {
      for (const json& s : *sources) {
        if (const json* o = Path(s, {"secret"}); o && o->is_object()) {
          if (Error e = AddObjectFiles(files, *o, true, Str(*o, {"name"}), mode, get)) return e;
        } else if (const json* o = Path(s, {"configMap"}); o && o->is_object()) {
          if (Error e = AddObjectFiles(files, *o, false, Str(*o, {"name"}), mode, get)) return e;
        } else if (const json* o = Path(s, {"downwardAPI"}); o && o->is_object()) {
          if (Error e = AddDownwardFiles(files, pod, *o, mode)) return e;
        } else if (const json* o = Path(s, {"serviceAccountToken"}); o && o->is_object()) {
          auto rel = RelativePodPath(Str(*o, {"path"}), false);
          if (!rel.ok()) return Errorf("serviceAccountToken: {}", rel.error());
          files.emplace_back(*rel, token, mode);
        } else {
          return Errorf("projected source {} is not served", s.dump());
        }
      }
    }
  } else {
    // Not the same as an empty list. An optional Secret that is missing gives an empty list, and
    // the volume is rewritten to show no files; nullopt makes WriteVolumes leave the directory
    // alone.
    return std::optional<Files>();
  }
  std::set<std::string> paths;
  for (const auto& f : files) {
    const std::string& path = std::get<0>(f);
    // Names beginning ".." are the volume's own ("..data" and the directories it points to).
    if (path.starts_with("..")) return Errorf("path {:?} may not start with '..'", path);
    // Paths are already normalized, so "x" and "./x" count as the same. Shows also relies on the
    // paths being distinct when it compares counts.
    if (!paths.insert(path).second) return Errorf("conflicting duplicate paths {:?}", path);
  }
  return std::optional<Files>(std::move(files));
}

// Where a volume lives: `rel` below `base` (the pod's root for a volume mounted whole somewhere, its
// first such mount path; the volumes directory beside the root for one mounted only by sub-paths).
struct Home {
  std::string base, rel;
  std::string Abs() const { return base + "/" + rel; }
};

// Volumes are found by name and point into the pod's JSON, so a Layout must not outlive the pod it
// was made from. Homes has an entry for each volume that some container mounts; one that is
// declared but not mounted gets no directory.
struct Layout {
  std::map<std::string, const json*> volumes;
  std::map<std::string, Home> homes;
};

// An empty subPath counts as none, making the mount a whole one.
bool HasSubPath(const json& mount) { return !Str(mount, {"subPath"}).empty(); }

// Every container's mounts, the init containers first.
template <typename F>
Error ForEachMount(const json& pod, F f) {
  // The order matters to VolumeLayout, which takes a volume's first whole mount as its home. The
  // first error from f ends the walk.
  for (const char* list : {"initContainers", "containers"}) {
    const json* cs = Path(pod, {"spec", list});
    if (!cs || !cs->is_array()) continue;
    for (const json& c : *cs) {
      const json* mounts = Path(c, {"volumeMounts"});
      if (!mounts || !mounts->is_array()) continue;
      for (const json& m : *mounts) {
        if (Error e = f(m)) return e;
      }
    }
  }
  return {};
}

// Decides where volumes live from the pod alone, without touching the disk, so preparing,
// refreshing and sub-path mounting agree. A volume mounted whole at /etc/cfg and then at /opt/cfg
// lives at etc/cfg below the root, and the second mount becomes a link to it.
Result<Layout> VolumeLayout(const json& pod, const std::string& root, const std::string& volumes_dir) {
  Layout l;
  if (const json* vs = Path(pod, {"spec", "volumes"}); vs && vs->is_array()) {
    for (const json& v : *vs) l.volumes[Str(v, {"name"})] = &v;
  }
  std::vector<std::string> by_subpath_only;
  Error e = ForEachMount(pod, [&](const json& m) -> Error {
    const std::string name = Str(m, {"name"});
    if (!l.volumes.count(name)) return Errorf("volume {:?} is not defined", name);
    auto rel = RelativePodPath(Str(m, {"mountPath"}), true);
    if (!rel.ok()) return Errorf("volume {:?}: {}", name, rel.error());
    // The volume's home would otherwise be the pod's root itself, with the other mounts inside it.
    if (rel->empty()) return Errorf("volume {:?}: mount path may not be the root", name);
    if (HasSubPath(m)) {
      // Only noted for now: a later container may still mount the same volume whole, and that
      // mount then decides the home.
      by_subpath_only.push_back(name);
    } else {
      // emplace keeps an existing entry, so the first whole mount stays the home.
      l.homes.emplace(name, Home{root, *rel});
    }
    return {};
  });
  if (e) return e;
  for (const std::string& name : by_subpath_only) {
    if (l.homes.count(name)) continue;
    // The volume's name becomes a directory name here, so it must be a single component.
    auto rel = RelativePodPath(name, false);
    if (!rel.ok() || rel->find('/') != std::string::npos)
      return Errorf("volume name {:?} is no file name", name);
    l.homes.emplace(name, Home{volumes_dir, *rel});
  }
  return l;
}

// Removes the directory `name` below `dir` and what it holds, following no link.
void RemoveTreeAt(int dir, const std::string& name) {
  // Accepts a single component only; these other names could reach the directory itself, its
  // parent or something deeper.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = fdopendir(fd)) {
      // Names are collected before anything is deleted, because changing a directory while readdir
      // goes through it can affect which entries it returns.
      std::vector<std::pair<std::string, bool>> entries;
      while (dirent* ent = readdir(d)) {
        const std::string n = ent->d_name;
        if (n != "." && n != "..") entries.emplace_back(n, ent->d_type == DT_DIR);
      }
      for (const auto& [n, is_dir] : entries) {
        // Some file systems do not report the type: a directory is known by unlink refusing it.
        if (is_dir || (unlinkat(dirfd(d), n.c_str(), 0) < 0 && (errno == EISDIR || errno == EPERM)))
          RemoveTreeAt(dirfd(d), n);
      }
      // Closes fd too, which the DIR took over; the direct close is for when fdopendir failed and
      // took nothing.
      closedir(d);
    } else {
      close(fd);
    }
  }
  // Removes the directory once it is empty. Failures are ignored: what couldn't be deleted stays
  // behind, and a link under this name is left in place because it is no directory.
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// An empty result means missing, unreadable or not a link. readlinkat adds no terminating NUL, so
// the string is built from the returned length.
std::string ReadLinkAt(int dir, const std::string& name) {
  char buf[4096];
  const ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Whether the files the volume shows now are exactly `files`.
bool Shows(const Home& home, const Files& files) {
  // The comparison is with the disk, not with a remembered copy, so files that a container changed
  // behind "..data" are noticed as well.
  std::error_code ec;
  const std::filesystem::path data = home.Abs() + "/..data";
  if (!std::filesystem::is_directory(data, ec)) return false;
  // An equal number of files, together with each expected one being found below, rules out extra
  // ones, since the expected paths are distinct.
  size_t count = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  if (ec || count != files.size()) return false;
  for (const auto& [path, content, mode] : files) {
    const std::string file = data.string() + "/" + path;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int(st.st_mode & 07777) != mode)
      return false;
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string have(size_t(st.st_size), '\0');
    const ssize_t n = read(fd, have.data(), have.size());
    close(fd);
    if (n != ssize_t(have.size()) || have != content) return false;
  }
  return true;
}

// Puts `files` into the volume at once, as a kubelet does: they are written into a fresh directory
// "..<time>", the link "..data" is renamed to point there, and each top-level name is a link through
// "..data". A reader sees the old set or the new one, never a mixture; the old directory goes.
Error WriteAtomically(const Home& home, const Files& files) {
  // Unchanged volumes are left as they are, so a refresh doesn't swap directories without need.
  if (Shows(home, files)) return {};
  auto dfd = OpenPodDir(home.base, home.rel);
  if (!dfd.ok()) return dfd.error();
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{*dfd};
  // Tells apart directories made within the same second, for which the time part of the name is
  // equal. The counter is shared by all volumes in the process.
  static std::atomic<uint64_t> serial{0};
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char when[32];
  strftime(when, sizeof when, "%Y_%m_%d_%H_%M_%S", &utc);
  const std::string stamp = fmt::format("..{}.{}", when, serial.fetch_add(1));
  if (mkdirat(*dfd, stamp.c_str(), 0755) < 0) return Errorf("mkdir {}: {}", stamp, std::strerror(errno));
  std::set<std::string> top;
  for (const auto& [path, content, mode] : files) {
    // On failure only the new directory is removed; "..data" has not moved, so readers still see
    // the previous set.
    if (Error e = WritePodFile(home.base, home.rel + "/" + stamp + "/" + path, content, mode)) {
      RemoveTreeAt(*dfd, stamp);
      return e;
    }
    // The first component is what appears at the top of the volume: "a/b/c" gives "a", and "x",
    // with no slash, gives "x".
    top.insert(path.substr(0, path.find('/')));
  }
  // Must be read before the rename, which is what makes the old directory unreachable by this
  // link.
  const std::string old = ReadLinkAt(*dfd, "..data");
  // A link left by an interrupted run would make symlinkat fail with EEXIST. The link is made
  // under a temporary name because rename replaces "..data" in one step, whereas deleting and
  // recreating it would leave a moment without one.
  unlinkat(*dfd, "..data_tmp", 0);
  if (symlinkat(stamp.c_str(), *dfd, "..data_tmp") < 0 || renameat(*dfd, "..data_tmp", *dfd, "..data") < 0) {
    const int e = errno;
    RemoveTreeAt(*dfd, stamp);
    return Errorf("swap ..data: {}", std::strerror(e));
  }
  // Done after the swap so that a new name doesn't point at something the old set lacks. Names
  // already linked need no change: they lead through "..data" and follow the swap by themselves.
  for (const std::string& name : top) {
    const std::string want = "..data/" + name;
    if (ReadLinkAt(*dfd, name) == want) continue;
    unlinkat(*dfd, "..link_tmp", 0);
    if (symlinkat(want.c_str(), *dfd, "..link_tmp") < 0 ||
        renameat(*dfd, "..link_tmp", *dfd, name.c_str()) < 0)
      return Errorf("link {}: {}", name, std::strerror(errno));
  }
  // Names the new set no longer has.
  if (const int list = openat(*dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); list >= 0) {
    if (DIR* d = fdopendir(list)) {
      std::vector<std::string> stale;
      while (dirent* ent = readdir(d)) {
        const std::string n = ent->d_name;
        if (n.starts_with("..") || top.count(n)) continue;
        // Only links through "..data/" are taken as the volume's own; other things a container put
        // here stay.
        if (ReadLinkAt(*dfd, n).starts_with("..data/")) stale.push_back(n);
      }
      closedir(d);
      for (const std::string& n : stale) unlinkat(*dfd, n.c_str(), 0);
    } else {
      close(list);
    }
  }
  // Only a directory of ours: the link may have been pointed elsewhere by a container.
  if (old.starts_with("..") && old != ".." && old != "..data" && old.find('/') == std::string::npos &&
      old != stamp)
    RemoveTreeAt(*dfd, old);
  return {};
}

// Writes the object-made volumes of the layout (those whose files changed). One that fails does not
// hold up the others; the first failure is returned.
Error WriteVolumes(const json& pod, const Layout& l, const ObjectGetter& get, const std::string& token) {
  Error first;
  for (const auto& [name, home] : l.homes) {
    // The lookup can't miss, as VolumeLayout gives a home only to volumes that the pod defines.
    auto files = VolumeFiles(pod, *l.volumes.at(name), get, token);
    Error e = files.ok() ? Error() : files.error();
    if (!e && files->has_value()) e = WriteAtomically(home, **files);
    if (e && !first) first = Errorf("volume {:?}: {}", name, e);
  }
  return first;
}

}  // namespace

Error PreparePodFiles(const json& pod, const std::string& root, const std::string& volumes_dir,
                      const ObjectGetter& get, const ServiceAccountFiles& account) {
  auto layout = VolumeLayout(pod, root, volumes_dir);
  if (!layout.ok()) return layout.error();
  // All homes are made before any file or link, so the links made later have something to point
  // to. The shared volumes directory is created only when a volume mounted solely by sub-paths
  // needs it, and it must exist because MakePodDir creates nothing above its root.
  for (const auto& [name, home] : layout->homes) {
    if (home.base == volumes_dir) {
      std::error_code ec;
      std::filesystem::create_directories(volumes_dir, ec);
    }
    if (Error e = MakePodDir(home.base, home.rel)) return Errorf("volume {:?}: {}", name, e);
  }
  if (Error e = WriteVolumes(pod, *layout, get, account.token)) return e;
  // Other whole mounts of a volume are links to where it lives (sub-path mounts are made as their
  // container starts: what they point at may be made by the containers before).
  Error linked = ForEachMount(pod, [&](const json& m) -> Error {
    if (HasSubPath(m)) return {};
    const std::string name = Str(m, {"name"});
    // VolumeLayout has already checked this path, so the result can be used without testing it.
    const std::string rel = *RelativePodPath(Str(m, {"mountPath"}), true);
    const Home& home = layout->homes.at(name);  // every mount has a home (VolumeLayout)
    // This mount is the home itself, or another container's mount at the same path. The paths are
    // comparable because a volume with a whole mount has its home below root.
    if (home.rel == rel) return {};
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (Error e = MakePodDir(root, parent)) return Errorf("volume {:?}: {}", name, e);
    // Builds a link relative to its own directory, with one "../" for each component of parent.
    // For a mount at opt/a/cfg whose home is etc/cfg, parent "opt/a" has one slash and one more
    // step is added, giving "../../etc/cfg".
    std::string target;
    for (char ch : parent) {
      if (ch == '/') target += "../";
    }
    if (!parent.empty()) target += "../";
    target += home.rel;
    const std::string link = root + "/" + rel;
    struct stat st {};
    // Whatever is already at the path is kept, so preparing the same pod again doesn't fail on its
    // own links.
    if (lstat(link.c_str(), &st) == 0) return {};
    if (symlink(target.c_str(), link.c_str()) < 0) {
      return Errorf("volume {:?}: link {}: {}", name, rel, std::strerror(errno));
    }
    return {};
  });
  if (linked) return linked;
  const json* automount = Path(pod, {"spec", "automountServiceAccountToken"});
  // The account's files are written unless the field is explicitly false; an absent field means
  // yes.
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

// Repeats only the content step of PreparePodFiles and makes no mount links. The token passed in
// reaches projected volumes; the files under serviceaccount are not rewritten.
Error RefreshPodVolumes(const json& pod, const std::string& root, const std::string& volumes_dir,
                        const ObjectGetter& get, const ServiceAccountFiles& account) {
  auto layout = VolumeLayout(pod, root, volumes_dir);
  if (!layout.ok()) return layout.error();
  return WriteVolumes(pod, *layout, get, account.token);
}

// Collects which objects the pod's volumes are made from, as "secrets/NAME" and "configmaps/NAME",
// the same resource names the ObjectGetter is given. The downward flag means that the contents
// depend on the pod itself. References from env and envFrom are not included.
VolumeReferences ReferencesOf(const json& pod) {
  VolumeReferences refs;
  const json* vs = Path(pod, {"spec", "volumes"});
  if (!vs || !vs->is_array()) return refs;
  // Serves both a volume and a projected source, which have the same shape except for the key
  // holding the Secret's name.
  auto note = [&](const json& v, const char* secret_name_key) {
    if (const json* s = Path(v, {"secret"}); s && s->is_object())
      refs.objects.insert("secrets/" + Str(*s, {secret_name_key}));
    if (const json* c = Path(v, {"configMap"}); c && c->is_object())
      refs.objects.insert("configmaps/" + Str(*c, {"name"}));
    if (Path(v, {"downwardAPI"})) refs.downward = true;
  };
  for (const json& v : *vs) {
    note(v, "secretName");
    if (const json* sources = Path(v, {"projected", "sources"}); sources && sources->is_array()) {
      for (const json& s : *sources) note(s, "name");
    }
  }
  return refs;
}

// Links one container's sub-path mounts. PreparePodFiles must have run first, since volume files
// are not written here and a sub-path missing from an object-made volume is an error. Mounts
// already linked are accepted, so it can run again for the same container.
Error MountSubPaths(const json& pod, const json& container, const std::string& root,
                    const std::string& volumes_dir) {
  auto layout = VolumeLayout(pod, root, volumes_dir);
  if (!layout.ok()) return layout.error();
  const json* mounts = Path(container, {"volumeMounts"});
  if (!mounts || !mounts->is_array()) return {};
  for (const json& m : *mounts) {
    if (!HasSubPath(m)) continue;
    const std::string name = Str(m, {"name"}), sub = Str(m, {"subPath"});
    auto home_it = layout->homes.find(name);
    if (home_it == layout->homes.end()) return Errorf("volumeMount {:?}: not a mount of this pod", name);
    const Home& home = home_it->second;
    const std::string mount = *RelativePodPath(Str(m, {"mountPath"}), true);
    auto sub_rel = RelativePodPath(sub, false);
    if (!sub_rel.ok()) return Errorf("volumeMount {:?}: subPath {}", name, sub_rel.error());
    // The volume itself is a directory reached without links; a sub-path missing in it is made (as
    // an empty directory) unless the volume's files are the kubelet's to write; one that exists must
    // stay inside the volume once its links are followed.
    if (Error e = MakePodDir(home.base, home.rel)) return Errorf("volumeMount {:?}: {}", name, e);
    // A subPath such as "." normalizes to nothing and means the whole volume.
    const std::string target = sub_rel->empty() ? home.Abs() : home.Abs() + "/" + *sub_rel;
    struct stat st {};
    // lstat counts a dangling link as existing, so no directory is made in its place; realpath
    // then fails on it and the mount is refused.
    if (lstat(target.c_str(), &st) != 0) {
      const json& volume = *layout->volumes.at(name);
      for (const char* kind : {"secret", "configMap", "downwardAPI", "projected"}) {
        if (volume.contains(kind))
          return Errorf("volumeMount {:?}: subPath {:?} does not exist in the volume", name, sub);
      }
      if (Error e = MakePodDir(home.base, home.rel + "/" + *sub_rel))
        return Errorf("volumeMount {:?}: subPath {:?}: {}", name, sub, e);
    }
    char real_home[PATH_MAX], real_target[PATH_MAX];
    if (!realpath(home.Abs().c_str(), real_home) || !realpath(target.c_str(), real_target))
      return Errorf("volumeMount {:?}: subPath {:?}: {}", name, sub, std::strerror(errno));
    const std::string_view h(real_home), t(real_target);
    // The slash test keeps a sibling with the same beginning out: for home /v/a, the target /v/ab
    // starts with it but has "b" where the slash must be, while /v/a/x passes. Indexing is in
    // range, because t starts with h and differs from it, so it is longer.
    if (t != h && !(t.starts_with(h) && t[h.size()] == '/'))
      return Errorf("volumeMount {:?}: subPath {:?} leads outside the volume", name, sub);
    const size_t slash = mount.rfind('/');
    if (Error e = MakePodDir(root, slash == std::string::npos ? "" : mount.substr(0, slash)))
      return Errorf("volumeMount {:?}: {}", name, e);
    const std::string link = root + "/" + mount;
    char have[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), have, sizeof have);
    // The link holds the unresolved path, so an equal text means it was made by an earlier call.
    // For an object-made volume that path still leads through "..data", and the mount shows
    // refreshed files.
    if (n >= 0 && std::string_view(have, size_t(n)) == target) continue;
    // A link with another target, or a file or directory, is reported instead of replaced, because
    // it may belong to another mount or hold a container's data.
    if (n >= 0 || lstat(link.c_str(), &st) == 0)
      return Errorf("volumeMount {:?}: mount path {:?} holds something else", name, mount);
    if (symlink(target.c_str(), link.c_str()) < 0)
      return Errorf("volumeMount {:?}: link {}: {}", name, mount, std::strerror(errno));
  }
  return {};
}

}  // namespace quarvel::tools::kubesim::kubelet
