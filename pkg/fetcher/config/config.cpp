/*
 * Builds what a pod needs to run the fetcher beside its main container: the container itself, the
 * volumes both share, and the request telling it what to load. Config::Make reads the environment
 * once, and the const methods then work from the stored values. The two public Add methods differ
 * only in the command line they pass to AddWithCommand, which edits the pod spec. File locations
 * tie the parts together: the mount path appears in the mounts, in the command and in the load
 * request, and has to be the same in each.
 */
#include "pkg/fetcher/config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/kube/quantity/quantity.h"
#include "pkg/error/error.h"
#include "pkg/utils/otel/otel.h"
#include "pkg/utils/utils.h"

namespace quarvel::fetcher {

using nlohmann::json;

namespace {

// Unset and empty variables look the same to the callers, so setting one to "" restores the
// default.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One resource variable into `list` under `resource`; an empty or unset variable sets nothing.
Error ParseResource(const char* variable, json& list, const char* resource) {
  const std::string text = Env(variable);
  if (text.empty()) return Error();
  Result<kube::Quantity> q = kube::Quantity::Parse(text);
  if (!q.ok()) return q.error();
  list[resource] = q->String();
  return Error();
}

// Used for the main container and the fetcher alike, so both see the same files at the same paths.
// The names must match those in Volumes, as Kubernetes rejects a mount without its volume.
json VolumeMounts(const std::string& shared_mount_path) {
  return json::array({{{"name", "userfunc"}, {"mountPath", shared_mount_path}},
                      {{"name", "secrets"}, {"mountPath", "/secrets"}},
                      {{"name", "configmaps"}, {"mountPath", "/configs"}},
                      {{"name", "podinfo"}, {"mountPath", "/etc/podinfo"}}});
}

// The emptyDir volumes start empty and live as long as the pod, which lets one container read what
// the other has written. The podinfo volume shows the pod's own name and namespace as the files
// "name" and "namespace".
json Volumes() {
  auto field = [](const char* path, const char* field_path) {
    return json{{"path", path}, {"fieldRef", {{"fieldPath", field_path}}}};
  };
  return json::array({{{"name", "userfunc"}, {"emptyDir", json::object()}},
                      {{"name", "secrets"}, {"emptyDir", json::object()}},
                      {{"name", "configmaps"}, {"emptyDir", json::object()}},
                      {{"name", "podinfo"},
                       {"downwardAPI",
                        {{"items", json::array({field("name", "metadata.name"),
                                                field("namespace", "metadata.namespace")})}}}}});
}

json Probe(const char* path, int period_seconds) {
  return json{{"httpGet", {{"path", path}, {"port", kFetcherPort}}},
              {"initialDelaySeconds", 1},
              {"periodSeconds", period_seconds}};
}

}  // namespace

Result<Config> Config::Make(std::string shared_mount_path) {
  Config c;
  json requests = json::object();
  json limits = json::object();
  error::MultiError errs = error::MultiErrorWithFormat();
  // The four variables are parsed before the errors are looked at, so a single run reports each
  // bad one instead of stopping at the first.
  errs.Append(ParseResource("FETCHER_MINCPU", requests, "cpu"));
  errs.Append(ParseResource("FETCHER_MINMEM", requests, "memory"));
  errs.Append(ParseResource("FETCHER_MAXCPU", limits, "cpu"));
  errs.Append(ParseResource("FETCHER_MAXMEM", limits, "memory"));
  if (Error err = errs.ErrorOrNil()) return err;
  // An empty group is left out, so with only FETCHER_MINCPU set the resources gain requests but no
  // limits from here.
  if (!requests.empty()) c.resources_["requests"] = std::move(requests);
  if (!limits.empty()) c.resources_["limits"] = std::move(limits);
  c.image_ = Env("FETCHER_IMAGE");
  if (c.image_.empty()) c.image_ = kDefaultFetcherImage;
  c.image_pull_policy_ =
      std::string(utils::ToString(utils::GetImagePullPolicy(Env("FETCHER_IMAGE_PULL_POLICY"))));
  c.shared_mount_path_ = std::move(shared_mount_path);
  return c;
}

FunctionSpecializeRequest Config::NewSpecializeRequest(const v1::Function& fn,
                                                       const v1::Environment& env) const {
  // The target is the file name under the shared mount. Versions below 2 use "user", whatever the
  // container allowance says. From version 2 on, a container that may hold any number of functions
  // gets the function's uid as name, so that their code does not collide; otherwise it is
  // "deployarchive".
  std::string target = "deployarchive";
  if (env.spec.version < 2) {
    target = "user";
  } else if (env.spec.allowed_functions_per_container == v1::AllowedFunctionsPerContainerInfinite) {
    target = fn.metadata.uid;
  }
  FunctionSpecializeRequest req;
  const v1::PackageRef& pkg = fn.spec.package.package_ref;
  req.fetch_req.fetch_type = v1::FETCH_DEPLOYMENT;
  req.fetch_req.package.name = pkg.name;
  req.fetch_req.package.namespace_ = pkg.namespace_;
  req.fetch_req.package.resource_version = pkg.resource_version;
  req.fetch_req.filename = target;
  req.fetch_req.secret_list = fn.spec.secrets;
  req.fetch_req.config_map_list = fn.spec.configmaps;
  req.fetch_req.keep_archive = env.spec.keep_archive;
  std::string path = shared_mount_path_;
  if (!path.ends_with('/')) path.push_back('/');
  // Must name the place the fetch part writes to, hence the same target in both. With a mount path
  // of "/userfunc" or "/userfunc/" this gives "/userfunc/deployarchive".
  req.load_req.filepath = path + target;
  req.load_req.function_name = fn.spec.package.function_name;
  req.load_req.function_metadata = fn.metadata;
  req.load_req.env_version = env.spec.version;
  return req;
}

// The mount path is the one argument without a flag and goes last, so extra flags are inserted
// before it.
std::vector<std::string> Config::Command(const std::vector<std::string>& extra) const {
  std::vector<std::string> command = {"/fetcher", "-secret-dir", shared_secret_path_, "-cfgmap-dir",
                                      shared_cfg_map_path_};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(shared_mount_path_);
  return command;
}

Error Config::AddFetcherToPodSpec(json& pod_spec, const std::string& main_container) const {
  return AddWithCommand(pod_spec, main_container, Command({}));
}

Error Config::AddSpecializingFetcherToPodSpec(json& pod_spec, const std::string& main_container,
                                              const v1::Function& fn, const v1::Environment& env) const {
  std::string request;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an error before
    // the pod spec is touched.
    request = ToJson(NewSpecializeRequest(fn, env)).dump();
  } catch (const json::exception& e) {
    return New(fmt::format("error encoding specialize request: {}", e.what()));
  }
  // The JSON is a single element of the argument list, so it needs no shell quoting.
  return AddWithCommand(pod_spec, main_container,
                        Command({"-specialize-on-startup", "-specialize-request", std::move(request)}));
}

// Edits a copy of the container list and writes to the pod spec only after the last check, so an
// error leaves the spec as it was. Call it once per spec: a second call would append another
// fetcher and another set of volumes.
Error Config::AddWithCommand(json& pod_spec, const std::string& main_container,
                             std::vector<std::string> command) const {
  if (!pod_spec.is_object()) return New("the pod spec is not an object");
  json containers = pod_spec.value("containers", json::array());
  if (!containers.is_array()) return New("the pod spec's containers are not a list");
  std::vector<std::string> names;
  bool found = false;
  const json mounts = VolumeMounts(shared_mount_path_);
  for (json& c : containers) {
    const std::string name = c.is_object() ? c.value("name", "") : "";
    names.push_back(name);
    if (name != main_container) continue;
    found = true;
    // Existing mounts are kept and the shared ones go after them; a missing or null list is
    // replaced by an empty one first.
    json& own = c["volumeMounts"];
    if (!own.is_array()) own = json::array();
    own.insert(own.end(), mounts.begin(), mounts.end());
  }
  if (!found) {
    return New(fmt::format("could not find main container '{}' in given PodSpec. Found: [{}]", main_container,
                           fmt::join(names, " ")));
  }
  json fetcher = {{"name", "fetcher"},
                  {"command", std::move(command)},
                  {"image", image_},
                  {"imagePullPolicy", image_pull_policy_},
                  {"terminationMessagePath", "/dev/termination-log"},
                  {"volumeMounts", mounts},
                  {"resources", resources_},
                  {"readinessProbe", Probe("/readiness-healthz", 1)},
                  {"livenessProbe", Probe("/healthz", 5)}};
  // With a period of 1 second, 30 failures in a row, about half a minute, must pass before a
  // fetcher that was ready is marked unready.
  fetcher["readinessProbe"]["failureThreshold"] = 30;
  json env = utils::otel::OtelEnvForContainer();
  if (env.is_array() && !env.empty()) fetcher["env"] = std::move(env);
  // Kubernetes runs preStop before it sends the termination signal, so the fetcher stays up while
  // the main container winds down. A grace period of 60 gives "/bin/sleep 60"; without a number in
  // the spec there is no hook.
  if (auto grace = pod_spec.find("terminationGracePeriodSeconds");
      grace != pod_spec.end() && grace->is_number()) {
    fetcher["lifecycle"] = {
        {"preStop", {{"exec", {{"command", {"/bin/sleep", std::to_string(grace->get<int64_t>())}}}}}}};
  }
  containers.push_back(std::move(fetcher));
  json& volumes = pod_spec["volumes"];
  if (!volumes.is_array()) volumes = json::array();
  for (json& v : Volumes()) volumes.push_back(std::move(v));
  pod_spec["containers"] = std::move(containers);
  const json sa = pod_spec.value("serviceAccountName", json());
  // An account already named in the spec wins; a missing, empty or non-text one is replaced.
  if (!sa.is_string() || sa.get<std::string>().empty()) pod_spec["serviceAccountName"] = service_account_;
  return Error();
}

}  // namespace quarvel::fetcher
