// The fetcher sidecar as pods get it: every pod that receives code through the fetcher (pool pods, the
// function pods of the deployment executor, builder pods) gets the same "fetcher" container, four shared
// volumes mounted in it and in the main container, and the fetcher's service account when the pod names
// none. A Config holds the process-wide settings, read once from the environment:
//
//   FETCHER_IMAGE              the image (kDefaultFetcherImage when empty)
//   FETCHER_IMAGE_PULL_POLICY  exactly "Never" or "Always", else IfNotPresent
//   FETCHER_MINCPU, FETCHER_MINMEM, FETCHER_MAXCPU, FETCHER_MAXMEM
//                              requests and limits of the container (quantities; empty or unset: none)
//
// Volumes, in this order, and where they are mounted: "userfunc" (empty directory) at the shared code
// directory, "secrets" at "/secrets", "configmaps" at "/configs", "podinfo" (the pod's name and namespace
// from the downward API) at "/etc/podinfo".
//
// A Config is read-only after Make; any number of tasks may share it. Pod specs are Kubernetes JSON, changed
// in place; a call that fails leaves the pod spec as it was.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "lib/core/result.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/fetcher/types.h"

namespace quarvel::fetcher {

inline constexpr char kDefaultFetcherImage[] = "quarvel/fetcher:latest";
inline constexpr char kFetcherServiceAccount[] = "quarvel-fetcher";
inline constexpr int kFetcherPort = 8000;

class Config final {
 public:
  // Reads the environment. All four resource variables are read; those that are not quantities fail it
  // together, in the order above, as one "<n> errors occurred:" error.
  static Result<Config> Make(std::string shared_mount_path);

  const std::string& SharedMountPath() const { return shared_mount_path_; }
  const std::string& image() const { return image_; }
  const std::string& image_pull_policy() const { return image_pull_policy_; }
  // Kubernetes resource requirements of the fetcher container ({} when none is set).
  const nlohmann::json& resources() const { return resources_; }

  // What a pool pod's fetcher is asked to do for `fn` of `env`: fetch the Package's deployment archive
  // into the shared code directory (as "user" for environments below version 2, the function's UID for
  // environments that load any number of functions, else "deployarchive"), then have the runtime load it.
  FunctionSpecializeRequest NewSpecializeRequest(const v1::Function& fn, const v1::Environment& env) const;

  // Adds the fetcher, started idle (it waits for requests), beside the container named `main_container`.
  // "could not find main container '<name>' in given PodSpec. Found: [<names>]" when no container has it.
  Error AddFetcherToPodSpec(nlohmann::json& pod_spec, const std::string& main_container) const;

  // Adds the fetcher started with `fn`'s specialise request on its command line: it loads the function
  // at start. Same error as AddFetcherToPodSpec.
  Error AddSpecializingFetcherToPodSpec(nlohmann::json& pod_spec, const std::string& main_container,
                                        const v1::Function& fn, const v1::Environment& env) const;

 private:
  Config() = default;
  std::vector<std::string> Command(const std::vector<std::string>& extra) const;
  Error AddWithCommand(nlohmann::json& pod_spec, const std::string& main_container,
                       std::vector<std::string> command) const;

  std::string image_;
  std::string image_pull_policy_;
  nlohmann::json resources_ = nlohmann::json::object();
  std::string shared_mount_path_;
  std::string shared_secret_path_ = "/secrets";
  std::string shared_cfg_map_path_ = "/configs";
  std::string service_account_ = kFetcherServiceAccount;
};

}  // namespace quarvel::fetcher
