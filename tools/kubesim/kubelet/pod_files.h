// What a container sees of its pod: its environment (values, references to the pod's own fields, to
// Secrets and ConfigMaps) and the files of its volumes below the pod's private directory.
//
// Everything here comes from objects anyone with write access to the namespace can create, so every path
// taken from them (mount paths, item paths, keys) stays inside the pod's directory: "..", absolute item
// paths and existing symbolic links on the way are refused.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::tools::kubesim::kubelet {

using nlohmann::json;

// Reads a Secret or ConfigMap ("secrets" or "configmaps") of the pod's namespace; the API's NotFound
// when it does not exist.
using ObjectGetter = std::function<Result<json>(const std::string& resource, const std::string& name)>;

// The object at the path of keys below `obj` (null when a key is missing or a step is not an object), and the
// string there ("" when it is none).
const json* Path(const json& obj, std::initializer_list<const char*> keys);
std::string Str(const json& obj, std::initializer_list<const char*> keys);

// The value of a downward-API field path of the pod ("metadata.name", "metadata.labels['app']",
// "status.podIP", ...); an error for a path that is not supported.
Result<std::string> PodFieldValue(const json& pod, const std::string& field_path);

// Expands "$(NAME)" references to variables defined in `env` ("$$" is a literal "$"); unknown references
// stay as written.
std::string ExpandReferences(const std::string& text, const std::map<std::string, std::string>& env);

// The container's own variables in order (envFrom first, then env, later ones replacing earlier ones).
// A missing Secret, ConfigMap or key that is not optional is an error (the container cannot be created).
Result<std::vector<std::pair<std::string, std::string>>> ContainerEnv(const json& pod, const json& container,
                                                                      const ObjectGetter& get);

// `path` (a mount path or a path inside a volume) as a path relative to the pod's directory: leading
// slashes dropped when `absolute_ok`, otherwise an absolute path is refused; ".." refused; "." and
// empty components dropped.
Result<std::string> RelativePodPath(const std::string& path, bool absolute_ok);

// Creates the directory `rel` below `root` (and its parents), refusing to pass through a symbolic link.
Error MakePodDir(const std::string& root, const std::string& rel);
// Writes a file below `root` (parents created as MakePodDir does), with `mode`.
Error WritePodFile(const std::string& root, const std::string& rel, std::string_view data, int mode);

struct ServiceAccountFiles {
  std::string token;
  std::string ca_pem;  // empty: no ca.crt
};

// Fills the pod's volumes: each volume is the directory of its first mount path below `root` (one mounted
// only by sub-paths lives in `volumes_dir/<name>`); other mounts of the same volume link there. emptyDir
// starts empty; secret, configMap, downwardAPI and projected volumes get their files, swapped in at once
// through a "..data" link as RefreshPodVolumes does; the service account's token, ca.crt and namespace go
// to var/run/secrets/kubernetes.io/serviceaccount unless the pod opts out. Sub-path mounts are left to
// MountSubPaths.
Error PreparePodFiles(const json& pod, const std::string& root, const std::string& volumes_dir,
                      const ObjectGetter& get, const ServiceAccountFiles& account);

// Writes the secret, configMap, downwardAPI and projected volumes again from the objects as they are
// now (and the pod's own fields); a volume whose files are unchanged is left alone. On an error the
// volume keeps what it showed.
Error RefreshPodVolumes(const json& pod, const std::string& root, const std::string& volumes_dir,
                        const ObjectGetter& get, const ServiceAccountFiles& account);

// What the pod's volumes are made of: "secrets/NAME" and "configmaps/NAME", and whether any shows the
// pod's own fields.
struct VolumeReferences {
  std::set<std::string> objects;
  bool downward = false;
};
VolumeReferences ReferencesOf(const json& pod);

// Links each sub-path mount of `container` (volumeMounts[].subPath) to that file or directory of its
// volume, made as an empty directory when missing. A sub-path that is absolute, holds "..", or leads
// out of the volume through a link is refused. Called as the container starts, after the containers
// before it had their chance to fill the volume.
Error MountSubPaths(const json& pod, const json& container, const std::string& root,
                    const std::string& volumes_dir);

}  // namespace quarvel::tools::kubesim::kubelet
