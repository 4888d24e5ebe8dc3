// Keeps the accounts our pods run under usable: "quarvel-fetcher" (the fetcher sidecar of function pods)
// and "quarvel-builder" (builder pods) must exist in every namespace where such pods run and must be
// allowed to read what the fetcher and the builder read.
//
// For one namespace and one account the reconciler creates the account when it is missing, asks the
// authorisation API (a LocalSubjectAccessReview) whether the account holds each permission it needs, and
// grants the ones the API says are missing with a new Role and RoleBinding. The executor runs it over all
// watched namespaces at start-up (CreateMissingPermissionForSA) and for the fetcher account in each
// namespace the managed-namespace watcher registers (setupSAAndRoleBindings).
//
// Roles and bindings are only ever added, never updated or removed. Two rules keep that from piling up:
// only a review that answered "not allowed" counts as missing (a review that could not be made is retried
// on the next pass), and a permission that a pair of ours already grants gets no second pair (a Role of
// ours whose binding is missing gets the binding, under the Role's own suffix).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/core/result.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::utils {

// An API group ("" for the core group), version and plural resource.
struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
};

// One permission an account needs.
struct PermissionCheck {
  GroupVersionResource gvr;
  std::string verb;
  // Outcome of the latest check of this permission in the current pass.
  bool exists = false;
};

// One account's needs, in the order they are checked (and granted).
struct ServiceAccountPermissions {
  std::string saName;
  std::vector<PermissionCheck> permissions;
};

// What the fetcher sidecar reads: pods, config maps, secrets and packages, and the events it records.
extern const ServiceAccountPermissions fetcherCheck;
// What a builder reads: config maps, secrets and packages.
extern const ServiceAccountPermissions builderCheck;

// The reconciler. A pass works on copies of the sets, so passes that overlap (the periodic check and the
// managed-namespace watcher) share nothing but the Kubernetes API.
struct ServiceAccount {
  kube::RestClientPtr kubernetesClient;
  log::Logger logger;
  // The process's resolver; not owned, outlives the reconciler.
  const nsresolver::NamespaceResolver* nsResolver = nullptr;
  // The fetcher set, then the builder set.
  std::vector<ServiceAccountPermissions> permissions;

  // One pass over the namespaces watched when it starts; "default" maps to the configured function
  // namespace for the fetcher set and to the builder namespace for the builder set. Failures are logged
  // and end at most the work for one account in one namespace. Stops early once `ctx` has ended.
  boost::asio::awaitable<void> runSACheck(Context ctx) const;
};

// Whether the periodic check is enabled: SERVICEACCOUNT_CHECK_ENABLED read as a boolean; unset or not a
// boolean is false.
bool createServiceAccount();

struct SACheckOptions {
  // Null: DefaultNSResolver().
  const nsresolver::NamespaceResolver* resolver = nullptr;
};

// Starts the service-account check when it is enabled. With SERVICEACCOUNT_CHECK_INTERVAL (minutes) above
// 0, a task of its own on the caller's executor runs a pass at once and then one interval (on `ctx`'s
// clock) after each pass has ended, until `ctx` ends; otherwise one pass runs before this returns. The
// result is ready once no task is left running: at once unless the periodic task was started, in which
// case the process waits for it at shutdown, after ending `ctx`.
boost::asio::awaitable<std::shared_future<void>> CreateMissingPermissionForSA(
    Context ctx, kube::RestClientPtr client, log::Logger logger, SACheckOptions options = SACheckOptions());

// Makes sure the account of `perms` exists in `ns` and holds every permission of `perms`, granting those
// a review reports missing. Errors are logged.
boost::asio::awaitable<void> setupSAAndRoleBindings(Context ctx, kube::RestClientPtr client,
                                                    log::Logger logger, std::string ns,
                                                    ServiceAccountPermissions perms);

// The ServiceAccount `name` in `ns`, created (name and namespace only) when it is not there.
boost::asio::awaitable<Result<nlohmann::json>> createGetSA(Context ctx, kube::RestClientPtr client,
                                                           std::string name, std::string ns);

// Node of the error checkPermission returns when the review answered "not allowed", so that a denial can
// be told from a review that could not be made.
class PermissionDeniedError final : public ErrorNode {
 public:
  explicit PermissionDeniedError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// True when `err` is (or wraps) a denial by the review.
bool IsPermissionDenied(const Error& err);

struct PermissionCheckResult {
  bool allowed = false;
  // Set whenever the permission is not allowed: a PermissionDeniedError when the review said so, the
  // failure of the review call otherwise.
  Error error;
};

// Asks the authorisation API whether the account `sa` (a ServiceAccount object) may `verb` on `gvr` in its
// own namespace.
boost::asio::awaitable<PermissionCheckResult> checkPermission(Context ctx, kube::RestClientPtr client,
                                                              nlohmann::json sa, GroupVersionResource gvr,
                                                              std::string verb);

// Creates the Role "<account>-role-<suffix>" with `rules` in the account's namespace.
boost::asio::awaitable<Result<nlohmann::json>> setupRoles(Context ctx, kube::RestClientPtr client,
                                                          log::Logger logger, nlohmann::json sa,
                                                          nlohmann::json rules, std::string suffix);

// Creates the RoleBinding "<account>-rolebinding-<suffix>" that binds `role` to the account.
boost::asio::awaitable<Result<nlohmann::json>> setupRoleBinding(Context ctx, kube::RestClientPtr client,
                                                                log::Logger logger, nlohmann::json sa,
                                                                nlohmann::json role, std::string suffix);

}  // namespace quarvel::utils
