/*
 * Keeps the fetcher and builder service accounts in place and gives them the permissions they
 * lack, as Roles and RoleBindings made through the Kubernetes API. CreateMissingPermissionForSA is
 * the way in: depending on the environment it does nothing, makes one pass, or starts a periodic
 * task. A pass goes through the namespaces and permission sets, gets or creates each account, asks
 * the API server about each permission and then writes what is missing. Later passes recognise
 * these objects by name alone, so the names built in setupRoles and setupRoleBinding must stay in
 * step with the prefixes in EarlierGrants. Failures are logged and do not stop the pass.
 */
#include "pkg/utils/serviceaccount/serviceaccount.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/strconv.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/uuid/uuid.h"

namespace quarvel::utils {

using nlohmann::json;

namespace {

constexpr std::string_view kFetcherSA = "quarvel-fetcher";
constexpr std::string_view kBuilderSA = "quarvel-builder";
constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";

// An empty group is the core API group, which holds pods, configmaps, secrets and events. The
// version goes into the access review only; RBAC rules have no version.
PermissionCheck Need(std::string group, std::string resource, std::string verb) {
  return PermissionCheck{.gvr = {.group = std::move(group), .version = "v1", .resource = std::move(resource)},
                         .verb = std::move(verb)};
}

// An absent key, a value that is not a string, or an `obj` that is not an object all read as
// empty, so an odd answer from the server does not throw here.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string MetaText(const json& obj, const char* key) {
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? Text(*it, key) : std::string();
}

// Compares literally: a "*" entry in a rule does not count as containing "pods".
bool HasText(const json& obj, const char* key, const std::string& value) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& v) { return v.is_string() && v == value; });
}

// A rule of ours, as setupRoles writes it.
json Rule(const PermissionCheck& p) {
  // Each one-element brace list becomes a JSON array. For getting pods the rule is apiGroups [""],
  // resources ["pods"], verbs ["get"], the shape RuleGrants looks for.
  return {{"apiGroups", {p.gvr.group}}, {"resources", {p.gvr.resource}}, {"verbs", {p.verb}}};
}

// True for a rule that grants exactly this verb on every object of the resource (a rule limited to some
// object names does not).
bool RuleGrants(const json& rule, const PermissionCheck& p) {
  if (!rule.is_object()) return false;
  auto names = rule.find("resourceNames");
  if (names != rule.end() && names->is_array() && !names->empty()) return false;
  // A rule allows each combination of its groups, resources and verbs, so finding the value in
  // each of the three lists is enough, even when the lists hold more.
  return HasText(rule, "apiGroups", p.gvr.group) && HasText(rule, "resources", p.gvr.resource) &&
         HasText(rule, "verbs", p.verb);
}

// The suffix of "<prefix><6 lower-case hex digits>", or nullopt for any other name.
std::optional<std::string> OurSuffix(const std::string& name, const std::string& prefix) {
  // With the prefix "quarvel-fetcher-role-", the name "quarvel-fetcher-role-3fa09c" gives
  // "3fa09c". The length test comes first, so exactly six characters are left to check.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string suffix = name.substr(prefix.size());
  const bool hex = std::all_of(suffix.begin(), suffix.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  return suffix;
}

// The Roles and RoleBindings earlier passes made for one account in its namespace, to keep a pass from
// adding a second pair for a permission the review keeps reporting missing although a pair grants it.
class EarlierGrants {
 public:
  // kNone also covers a Role whose binding exists but binds something else; the caller then makes
  // a fresh pair.
  enum class Verdict { kNone, kGranted, kBindingMissing };

  // `role` points into the list given to the constructor and is null for kNone.
  struct Match {
    Verdict verdict = Verdict::kNone;
    const json* role = nullptr;
    std::string suffix;
  };

  // Stores pointers to the elements of both lists, so the lists must outlive this object and stay
  // unchanged. Roles and bindings whose names do not fit the pattern are ignored, even if they
  // grant something.
  EarlierGrants(const std::string& sa_name, const std::string& ns, const json& roles, const json& bindings)
      : sa_name_(sa_name), ns_(ns) {
    const std::string role_prefix = sa_name + "-role-";
    const std::string binding_prefix = sa_name + "-rolebinding-";
    for (const json& role : Items(roles)) {
      if (auto suffix = OurSuffix(MetaText(role, "name"), role_prefix)) roles_.emplace(*suffix, &role);
    }
    for (const json& binding : Items(bindings)) {
      if (auto suffix = OurSuffix(MetaText(binding, "name"), binding_prefix))
        bindings_.emplace(*suffix, &binding);
    }
  }

  // A pair that grants `p` wins over a Role that grants it but lacks its binding. A Role whose binding is
  // there but binds something else is left alone: it is not ours to repair.
  Match Find(const PermissionCheck& p) const {
    // Remembers the first Role found without a binding, in suffix order, while the search goes on
    // for a complete pair.
    Match incomplete;
    for (const auto& [suffix, role] : roles_) {
      // value() returns a copy, and binding it to a const reference keeps that copy alive for the
      // rest of the round.
      const json& rules = role->value("rules", json::array());
      if (!rules.is_array() ||
          std::none_of(rules.begin(), rules.end(), [&](const json& r) { return RuleGrants(r, p); })) {
        continue;
      }
      auto binding = bindings_.find(suffix);
      if (binding == bindings_.end()) {
        if (incomplete.verdict == Verdict::kNone) incomplete = {Verdict::kBindingMissing, role, suffix};
      } else if (Binds(*binding->second, MetaText(*role, "name"))) {
        return {Verdict::kGranted, role, suffix};
      }
    }
    return incomplete;
  }

 private:
  // The empty array is static so that a reference can be returned when the list has no items.
  static const json& Items(const json& list) {
    static const json kNone = json::array();
    auto it = list.find("items");
    return it != list.end() && it->is_array() ? *it : kNone;
  }

  // True when the binding refers to this very Role and names the account, in its own namespace,
  // among its subjects. Other subjects beside it do no harm.
  bool Binds(const json& binding, const std::string& role_name) const {
    const json& ref = binding.value("roleRef", json::object());
    // An empty group is accepted as well as the RBAC one, because setupRoleBinding sends it empty
    // and leaves the server to fill it in.
    const std::string group = Text(ref, "apiGroup");
    if (Text(ref, "kind") != "Role" || Text(ref, "name") != role_name ||
        (!group.empty() && group != kRbacGroup)) {
      return false;
    }
    const json& subjects = binding.value("subjects", json::array());
    return subjects.is_array() && std::any_of(subjects.begin(), subjects.end(), [&](const json& s) {
             return s.is_object() && Text(s, "kind") == "ServiceAccount" && Text(s, "name") == sa_name_ &&
                    Text(s, "namespace") == ns_;
           });
  }

  std::string sa_name_;
  std::string ns_;
  std::map<std::string, const json*> roles_;     // by suffix
  std::map<std::string, const json*> bindings_;  // by suffix
};

// Zero, which is also the value for an unset variable, means a single pass with no periodic task.
Duration CheckInterval() {
  const uint32_t minutes = GetUIntValueFromEnv("SERVICEACCOUNT_CHECK_INTERVAL").value_or(0);
  // The largest 32-bit count of minutes is beyond what a duration holds; a century is "never" all the same.
  constexpr std::chrono::minutes kLongest = std::chrono::hours(24 * 365 * 100);
  return std::min<Duration>(std::chrono::minutes(minutes), kLongest);
}

// The reconciler and context are taken by value, so the coroutine's frame keeps them after the
// starter has returned. The first pass runs at once, and the interval is counted from the end of a
// pass, so passes of one task do not overlap however long they take.
boost::asio::awaitable<void> RunPeriodically(std::shared_ptr<const ServiceAccount> reconciler, Context ctx,
                                             Duration interval) {
  while (!ctx.Done()) {
    co_await reconciler->runSACheck(ctx);
    // (Not `if (co_await ...)`: g++ 12 lays out the frame of a coroutine with an awaited class-type condition
    // wrongly, and the coroutine then reads garbage from its first step on.)
    const Error ended = co_await SleepFor(ctx, interval);
    if (ended) break;
  }
}

// A future that is ready from the start, so the caller can wait in the same way whether or not a
// periodic task exists.
std::shared_future<void> Finished() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

// A null resolver selects the default one. Only the pointer is kept, so a resolver passed in must
// live until the periodic task has ended.
ServiceAccount MakeReconciler(kube::RestClientPtr client, log::Logger logger, const SACheckOptions& options) {
  return ServiceAccount{
      .kubernetesClient = std::move(client),
      .logger = std::move(logger),
      .nsResolver = options.resolver != nullptr ? options.resolver : &nsresolver::DefaultNSResolver(),
      .permissions = {fetcherCheck, builderCheck},
  };
}

// The periodic task; the future is ready once it has ended.
std::shared_future<void> StartPeriodic(boost::asio::any_io_executor executor, ServiceAccount reconciler,
                                       Context ctx, Duration interval) {
  // Shared with the completion handler, because this function returns while the task is still
  // running.
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = ended->get_future().share();
  boost::asio::co_spawn(executor,
                        RunPeriodically(std::make_shared<const ServiceAccount>(std::move(reconciler)),
                                        std::move(ctx), interval),
                        [ended](std::exception_ptr e) {
                          // Set before the rethrow, so waiters are released even when the task
                          // threw. The future itself carries no exception.
                          ended->set_value();
                          // Like any task of the process, one that throws takes the process with it.
                          if (e) std::rethrow_exception(e);
                        });
  return done;
}

}  // namespace

// An entry added here is granted by the next pass through a new Role and binding; existing Roles
// are not edited. Removing an entry revokes nothing, since no code here deletes or narrows a Role.
const ServiceAccountPermissions fetcherCheck{
    .saName = std::string(kFetcherSA),
    .permissions =
        {
            Need("", "pods", "get"),
            Need("", "configmaps", "get"),
            Need("", "secrets", "get"),
            Need(std::string(kube::kQuarvelGroup), "packages", "get"),
            Need("", "events", "create"),
        },
};

// The fetcher's set without pods and events. The account name also decides where it lives:
// runSACheck compares it with kBuilderSA to choose the builder namespace.
const ServiceAccountPermissions builderCheck{
    .saName = std::string(kBuilderSA),
    .permissions =
        {
            Need("", "configmaps", "get"),
            Need("", "secrets", "get"),
            Need(std::string(kube::kQuarvelGroup), "packages", "get"),
        },
};

// Only reads the setting and creates nothing. An unset variable or one that does not parse as a
// boolean counts as off.
bool createServiceAccount() {
  const char* value = std::getenv("SERVICEACCOUNT_CHECK_ENABLED");
  if (value == nullptr) return false;
  return strconv::ParseBool(value).value_or(false);
}

// The returned future is ready at once when the check is disabled or runs a single pass, and that
// pass is finished before this returns. With a positive interval this returns right after starting
// the task, and the future becomes ready when the task ends, normally because `ctx` did.
boost::asio::awaitable<std::shared_future<void>> CreateMissingPermissionForSA(Context ctx,
                                                                              kube::RestClientPtr client,
                                                                              log::Logger logger,
                                                                              SACheckOptions options) {
  if (!createServiceAccount()) co_return Finished();

  const Duration interval = CheckInterval();
  logger.Debug("interval value", log::Duration("interval", interval));
  ServiceAccount reconciler = MakeReconciler(std::move(client), logger, options);
  logger.Info("Starting service account check", log::Duration("interval", interval));

  if (interval <= Duration::zero()) {
    co_await reconciler.runSACheck(ctx);
    co_return Finished();
  }
  // The periodic task runs on the executor of the coroutine that called this.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_return StartPeriodic(executor, std::move(reconciler), std::move(ctx), interval);
}

// Accounts are handled one after the other, so two namespaces that resolve to the same target do
// not race to create the same objects.
boost::asio::awaitable<void> ServiceAccount::runSACheck(Context ctx) const {
  const nsresolver::Namespaces namespaces = nsResolver->QuarvelNSWithOptions();
  for (const auto& [ns, unused] : namespaces) {
    for (const ServiceAccountPermissions& set : permissions) {
      // Checked before each account, so a shutdown stops the pass between accounts instead of
      // sending requests that are bound to fail.
      if (ctx.Done()) co_return;
      const std::string target =
          set.saName == kBuilderSA ? nsResolver->GetBuilderNS(ns) : nsResolver->GetFunctionNS(ns);
      co_await setupSAAndRoleBindings(ctx, kubernetesClient, logger, target, set);
    }
  }
}

// Reviews all permissions first and writes afterwards, so what is missing ends up in one Role. For
// a new fetcher account with all five permissions denied, that is one Role with five rules and one
// RoleBinding with the same suffix. `perms` is a copy, so marking entries as existing does not
// touch the shared sets.
boost::asio::awaitable<void> setupSAAndRoleBindings(Context ctx, kube::RestClientPtr client,
                                                    log::Logger logger, std::string ns,
                                                    ServiceAccountPermissions perms) {
  auto sa = co_await createGetSA(ctx, client, perms.saName, ns);
  if (!sa.ok()) {
    logger.Error("error while creating or getting service account", log::String("sa_name", perms.saName),
                 log::String("namespace", ns), log::Error(sa.error()));
    co_return;
  }
  const std::string sa_name = MetaText(*sa, "name");
  const std::string sa_ns = MetaText(*sa, "namespace");

  json rules = json::array();
  // Filled at the first denied permission and reused for the later ones, so an account that has
  // everything costs no listing.
  std::optional<EarlierGrants> earlier;
  json role_list, binding_list;               // what `earlier` points into
  // Keyed by suffix because one unbound Role may grant several of the missing permissions: the
  // second emplace is ignored and the Role gets one binding.
  std::map<std::string, json> unbound_roles;  // by suffix
  for (PermissionCheck& p : perms.permissions) {
    PermissionCheckResult check = co_await checkPermission(ctx, client, *sa, p.gvr, p.verb);
    p.exists = check.allowed;
    if (check.error) logger.Info(check.error.Text());
    // Only a review that answered counts: one that could not be made says nothing about the account and
    // is asked again on the next pass.
    if (check.allowed || !IsPermissionDenied(check.error)) continue;

    if (!earlier) {
      // (Options passed explicitly: g++ 12 moves a defaulted class-type argument of a coroutine call made
      // inside a coroutine wrongly, leaving the callee's copy pointing into the caller's frame.)
      const kube::ListOptions all;
      auto roles = co_await client->List(ctx, kube::resources::kRoles, sa_ns, all);
      if (!roles.ok()) {
        logger.Error("error while listing roles", log::String("sa_name", sa_name),
                     log::String("namespace", sa_ns), log::Error(roles.error()));
        // Without both lists there is no telling which pairs exist already, and going on could add
        // duplicates, so the account waits for another pass.
        co_return;
      }
      auto bindings = co_await client->List(ctx, kube::resources::kRoleBindings, sa_ns, all);
      if (!bindings.ok()) {
        logger.Error("error while listing role bindings", log::String("sa_name", sa_name),
                     log::String("namespace", sa_ns), log::Error(bindings.error()));
        co_return;
      }
      // Moved to the outer variables before `earlier` is built, because it keeps pointers into
      // them and must stay usable in later rounds of the loop.
      role_list = std::move(roles).value();
      binding_list = std::move(bindings).value();
      earlier.emplace(sa_name, sa_ns, role_list, binding_list);
    }
    const EarlierGrants::Match match = earlier->Find(p);
    if (match.verdict == EarlierGrants::Verdict::kGranted) {
      logger.Info("permission already granted", log::String("service_account", sa_name),
                  log::String("namespace", sa_ns), log::String("group", p.gvr.group),
                  log::String("resource", p.gvr.resource), log::String("verb", p.verb),
                  log::String("role_name", MetaText(*match.role, "name")));
      continue;
    }
    if (match.verdict == EarlierGrants::Verdict::kBindingMissing) {
      unbound_roles.emplace(match.suffix, *match.role);
      continue;
    }
    logger.Info("creating new permission", log::String("service_account", sa_name),
                log::String("namespace", sa_ns), log::String("group", p.gvr.group),
                log::String("resource", p.gvr.resource), log::String("verb", p.verb));
    rules.push_back(Rule(p));
  }

  // A Role of ours whose binding failed on an earlier pass gets that binding now, under its own suffix.
  for (const auto& [suffix, role] : unbound_roles) {
    // Reusing the Role's own suffix is what lets EarlierGrants pair the two on the next pass. A
    // failure here does not hold back the other bindings or the new Role below.
    auto binding = co_await setupRoleBinding(ctx, client, logger, *sa, role, suffix);
    if (!binding.ok()) logger.Error("error while creating role bindings", log::Error(binding.error()));
  }

  // Nothing is left to grant, so no Role with an empty rule list is made.
  if (rules.empty()) co_return;
  // A UUID's text starts with eight hex digits, so the first six hold no dash: "3fa09c2e-..."
  // gives "3fa09c". OurSuffix accepts exactly this form, so a change of length or alphabet has to
  // be made in both places.
  const std::string suffix = uuid::NewString().substr(0, 6);
  auto role = co_await setupRoles(ctx, client, logger, *sa, std::move(rules), suffix);
  if (!role.ok()) {
    logger.Error("error while creating roles", log::Error(role.error()));
    co_return;
  }
  // The Role has to come first, since the binding takes its name. If this step fails the Role
  // stays behind, and a later pass finds it as kBindingMissing and adds just the binding.
  auto binding = co_await setupRoleBinding(ctx, client, logger, *sa, *role, suffix);
  if (!binding.ok()) logger.Error("error while creating role bindings", log::Error(binding.error()));
}

// Creates the account only when the server says it does not exist. Another error, such as a
// refused or failed request, goes back to the caller, because it says nothing about whether the
// account is there.
boost::asio::awaitable<Result<json>> createGetSA(Context ctx, kube::RestClientPtr client, std::string name,
                                                 std::string ns) {
  auto sa = co_await client->Get(ctx, kube::resources::kServiceAccounts, ns, name);
  if (sa.ok() || !kube::IsNotFound(sa.error())) co_return sa;
  json obj = {
      {"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  co_return co_await client->Create(ctx, kube::resources::kServiceAccounts, ns, std::move(obj));
}

// Tells a plain "no" from the server apart from a review that could not be made; only the first
// leads to new Roles.
bool IsPermissionDenied(const Error& err) { return As<PermissionDeniedError>(err) != nullptr; }

// Ends in one of three ways: allowed with no error, a PermissionDeniedError when the server
// answered without allowing it, or another error when the request itself failed.
boost::asio::awaitable<PermissionCheckResult> checkPermission(Context ctx, kube::RestClientPtr client,
                                                              json sa, GroupVersionResource gvr,
                                                              std::string verb) {
  const std::string ns = MetaText(sa, "namespace");
  // The user name Kubernetes gives a service account, for example
  // "system:serviceaccount:default:quarvel-fetcher".
  const std::string user = fmt::format("system:serviceaccount:{}:{}", ns, MetaText(sa, "name"));
  // Creating a review stores no object; the server answers in the status of the returned document.
  // A local review covers a single namespace, so the one in the metadata and the one in the
  // attributes must be the same.
  json review = {{"apiVersion", "authorization.k8s.io/v1"},
                 {"kind", "LocalSubjectAccessReview"},
                 {"metadata", {{"namespace", ns}}},
                 {"spec",
                  {{"user", user},
                   {"resourceAttributes",
                    {{"namespace", ns},
                     {"verb", verb},
                     {"group", gvr.group},
                     {"version", gvr.version},
                     {"resource", gvr.resource}}}}}};
  auto answer =
      co_await client->Create(ctx, kube::resources::kLocalSubjectAccessReviews, ns, std::move(review));
  if (!answer.ok()) {
    co_return PermissionCheckResult{
        .error = New(fmt::format("error occurred while checking permission for sa {} error: {}", user,
                                 answer.error().Text()))};
  }
  // Stays null when the answer has no status or no "allowed" field. That, like a value that is not
  // a boolean, counts as denied.
  const json* allowed = nullptr;
  if (auto status = answer->find("status"); status != answer->end() && status->is_object()) {
    if (auto it = status->find("allowed"); it != status->end()) allowed = &*it;
  }
  if (allowed != nullptr && allowed->is_boolean() && allowed->get<bool>()) {
    co_return PermissionCheckResult{.allowed = true};
  }
  // The core group is empty, so its messages begin with a slash: "permission /v1/pods-get denied
  // for sa ...".
  co_return PermissionCheckResult{
      .error = Error(std::make_shared<PermissionDeniedError>(fmt::format(
          "permission {}/{}/{}-{} denied for sa {}", gvr.group, gvr.version, gvr.resource, verb, user)))};
}

// Puts all the given rules into one Role in the account's own namespace and returns the object as
// the server sent it back, from which the caller's binding then takes the Role's name.
boost::asio::awaitable<Result<json>> setupRoles(Context ctx, kube::RestClientPtr client, log::Logger logger,
                                                json sa, json rules, std::string suffix) {
  const std::string sa_name = MetaText(sa, "name");
  const std::string ns = MetaText(sa, "namespace");
  const std::string role_name = fmt::format("{}-role-{}", sa_name, suffix);
  logger.Debug("creating role", log::String("role_name", role_name), log::String("sa_name", sa_name),
               log::String("namespace", ns));
  json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
               {"kind", "Role"},
               {"metadata", {{"name", role_name}, {"namespace", ns}}},
               {"rules", std::move(rules)}};
  auto created = co_await client->Create(ctx, kube::resources::kRoles, ns, std::move(role));
  if (!created.ok()) {
    co_return New(fmt::format("error while creating role for sa {} in namespace {} error: {}", sa_name, ns,
                              created.error().Text()));
  }
  logger.Info("role created successfully", log::String("role_name", role_name), log::String("namespace", ns),
              log::String("sa_name", sa_name));
  co_return created;
}

// Serves both a Role just created and an older one left without a binding, so the suffix comes
// from the caller and must be the one in the Role's name. The subject and the Role reference lie
// in the account's namespace, which keeps the grant inside it.
boost::asio::awaitable<Result<json>> setupRoleBinding(Context ctx, kube::RestClientPtr client,
                                                      log::Logger logger, json sa, json role,
                                                      std::string suffix) {
  const std::string sa_name = MetaText(sa, "name");
  const std::string ns = MetaText(sa, "namespace");
  const std::string binding_name = fmt::format("{}-rolebinding-{}", sa_name, suffix);
  logger.Debug("creating role binding", log::String("rolebinding_name", binding_name),
               log::String("sa_name", sa_name), log::String("namespace", ns));
  // The API server fills in the role reference's group.
  json binding = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                  {"kind", "RoleBinding"},
                  {"metadata", {{"name", binding_name}, {"namespace", ns}}},
                  {"subjects", {{{"kind", "ServiceAccount"}, {"name", sa_name}, {"namespace", ns}}}},
                  {"roleRef", {{"apiGroup", ""}, {"kind", "Role"}, {"name", MetaText(role, "name")}}}};
  auto created = co_await client->Create(ctx, kube::resources::kRoleBindings, ns, std::move(binding));
  // The error is returned, not logged, and names the account and namespace because the caller logs
  // nothing else with it.
  if (!created.ok()) {
    co_return New(fmt::format("error while creating rolebinding for sa {} in namespace {} error: {}", sa_name,
                              ns, created.error().Text()));
  }
  logger.Info("role binding created successfully", log::String("rolebinding_name", binding_name),
              log::String("namespace", ns), log::String("sa_name", sa_name));
  co_return created;
}

}  // namespace quarvel::utils
