/*
 * Runs admission webhooks for a write, as an API server does before storing an object. Admit reads
 * the webhook configurations from the store for each request, mutating ones ahead of validating
 * ones, and calls the matching webhooks one after another, so that each sees the patches of those
 * before it. CallHook finds the address, borrows a cached client and checks the answer's form. A
 * refusal ends the request at once, while a failed call is settled by the webhook's failurePolicy.
 * Concurrent requests share the client cache, guarded by mu_, and the counter that rotates
 * endpoints.
 */
#include "tools/kubesim/apiserver/admission.h"

// GCC 12 reports a mismatched new/delete on Asio's coroutine frames (its recycling allocator); the
// allocation and the release are the frame's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "lib/core/context.h"
#include "lib/http/client/client.h"
#include "lib/kube/labels/label_selector.h"
#include "pkg/utils/uuid/uuid.h"
#include "tools/kubesim/apiserver/patch.h"
#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {

namespace asio = boost::asio;
namespace labels = kube::labels;

namespace {

constexpr std::string_view kGroup = "admissionregistration.k8s.io";
// A patch may grow the object (a "copy" doubles a subtree); it may not grow it past what a request
// could have sent.
constexpr size_t kMaxPatchedBytes = 16 << 20;
// Clients kept at most; past that they are dropped and made again as needed.
constexpr size_t kMaxClients = 64;

// obj.<key>; null when obj is not an object or has no such member.
const json& MemberOrNull(const json& obj, const char* key) {
  // Static, so the returned reference stays valid. Callers can chain lookups through missing
  // members without checking each step.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// An array of texts holding `value` or "*".
bool Lists(const json& values, std::string_view value) {
  if (!values.is_array()) return false;
  return std::any_of(values.begin(), values.end(), [&](const json& v) {
    return v.is_string() && (v.get<std::string>() == "*" || v.get<std::string>() == value);
  });
}

// Gives the spelling used both in a rule's operations and in the operation of the review that is
// sent.
const char* OperationName(AdmissionOperation op) {
  switch (op) {
    case AdmissionOperation::kCreate:
      return "CREATE";
    case AdmissionOperation::kUpdate:
      return "UPDATE";
    case AdmissionOperation::kDelete:
      return "DELETE";
  }
  return "";
}

// "res", "res/sub", with "*" for any resource or any subresource.
bool ResourceMatches(const json& patterns, const std::string& resource, const std::string& sub) {
  if (!patterns.is_array()) return false;
  return std::any_of(patterns.begin(), patterns.end(), [&](const json& p) {
    if (!p.is_string()) return false;
    const std::string text = p.get<std::string>();
    const size_t slash = text.find('/');
    const std::string res = text.substr(0, slash);
    const std::string want_sub = slash == std::string::npos ? "" : text.substr(slash + 1);
    return (res == "*" || res == resource) && (want_sub == "*" || want_sub == sub);
  });
}

// Every part of a rule has to match, and a missing or malformed list matches nothing. The core
// group is the empty text, so a rule has to list "" or "*" to cover it.
bool RuleMatches(const json& rule, AdmissionOperation op, const ResourceInfo& info,
                 const std::string& version, const std::string& sub) {
  if (!Lists(MemberOrNull(rule, "operations"), OperationName(op))) return false;
  if (!Lists(MemberOrNull(rule, "apiGroups"), info.group) ||
      !Lists(MemberOrNull(rule, "apiVersions"), version))
    return false;
  if (!ResourceMatches(MemberOrNull(rule, "resources"), info.resource, sub)) return false;
  const std::string scope = StringField(rule, "scope", "*");
  if (scope == "Cluster") return !info.namespaced;
  if (scope == "Namespaced") return info.namespaced;
  // Reached for "*", which is also the default, and for any other text: such a rule does not limit
  // the scope.
  return true;
}

// The version the webhook gets the object in: the request's own when a rule names it, else (matchPolicy
// Equivalent) another version the resource is served in; nullopt when no rule matches.
std::optional<std::string> MatchedVersion(const json& hook, AdmissionOperation op, const ResourceInfo& info,
                                          const std::string& version, const std::string& sub) {
  const json& rules = MemberOrNull(hook, "rules");
  if (!rules.is_array()) return std::nullopt;
  auto any_rule = [&](const std::string& v) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const json& r) { return RuleMatches(r, op, info, v, sub); });
  };
  // The request's own version wins, so another one is chosen only if no rule names it. With rules
  // for v1beta1 only, a v1 request for a resource served in both gives v1beta1 under Equivalent
  // and nothing under Exact.
  if (any_rule(version)) return version;
  if (StringField(hook, "matchPolicy", "Equivalent") != "Equivalent") return std::nullopt;
  for (const std::string& v : info.versions) {
    if (v != version && any_rule(v)) return v;
  }
  return std::nullopt;
}

// Labels that are not texts are skipped, and an object without labels, or null, gives an empty
// set.
labels::Set LabelsOf(const json& obj) {
  labels::Set set;
  const json* l = GetPath(obj, "metadata.labels");
  if (l && l->is_object()) {
    for (const auto& [k, v] : l->items()) {
      if (v.is_string()) set.emplace(k, v.get<std::string>());
    }
  }
  return set;
}

// key is "kind" or "resource", so the same helper builds both kinds of triple in a review.
json GroupVersion(const std::string& group, const std::string& version, const char* key,
                  const std::string& name) {
  return {{"group", group}, {"version", version}, {key, name}};
}

// Where a call goes: the URL to post to, the TLS name to check and the Host header.
struct Address {
  std::string url;
  // This and host stay empty when clientConfig gives a url; CallHook then sets no Host header of
  // its own.
  std::string server_name;
  std::string host;
};

// A colon in the host means an IPv6 address, which needs brackets before a port: "::1" and 8443
// give "[::1]:8443".
std::string HostPort(const std::string& host, int64_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// A ready endpoint of a Service's port, as the API server finds its webhooks.
Result<Address> ResolveService(Store& store, const json& service_ref, std::atomic<uint64_t>& turn) {
  const std::string ns = StringField(service_ref, "namespace");
  const std::string name = StringField(service_ref, "name");
  std::string path = StringField(service_ref, "path", "/");
  if (path.empty() || path[0] != '/') path = "/" + path;
  // This is the port of the Service, not of the pods behind it; the endpoint's port is found
  // further down through the port's name.
  int64_t port = 443;
  if (const json& p = MemberOrNull(service_ref, "port"); p.is_number_integer()) port = p.get<int64_t>();
  ResourcePtr services = store.Find("", "v1", "services");
  ResourcePtr endpoints = store.Find("", "v1", "endpoints");
  auto svc = store.Get(Target{services, "v1", ns, name});
  if (!svc.ok()) return svc.error();
  // The certificate is checked against the Service's name even though the connection goes to an
  // endpoint's IP or to an external name.
  const std::string server_name = fmt::format("{}.{}.svc", name, ns);
  // Such a Service has no endpoints of its own, so the external name is called directly on the
  // requested port.
  if (StringField(MemberOrNull(*svc, "spec"), "type") == "ExternalName") {
    const std::string external = StringField(MemberOrNull(*svc, "spec"), "externalName");
    return Address{fmt::format("https://{}{}", HostPort(external, port), path), server_name,
                   HostPort(external, port)};
  }
  const json* ports = GetPath(*svc, "spec.ports");
  // Kept optional to tell a port that was not found from one without a name, whose name is the
  // empty text and is matched as such.
  std::optional<std::string> port_name;
  if (ports && ports->is_array()) {
    for (const json& p : *ports) {
      const json& number = MemberOrNull(p, "port");
      if (number.is_number_integer() && number.get<int64_t>() == port) {
        port_name = StringField(p, "name");
        break;
      }
    }
  }
  if (!port_name) return Errorf("unable to find service port {} of service \"{}/{}\"", port, ns, name);
  auto eps = store.Get(Target{endpoints, "v1", ns, name});
  if (!eps.ok()) return eps.error();
  std::vector<std::string> candidates;
  const json& subsets = MemberOrNull(*eps, "subsets");
  if (subsets.is_array()) {
    for (const json& subset : subsets) {
      const json& sub_ports = MemberOrNull(subset, "ports");
      const json& addresses = MemberOrNull(subset, "addresses");
      if (!sub_ports.is_array() || !addresses.is_array()) continue;
      for (const json& sp : sub_ports) {
        if (StringField(sp, "name") != *port_name || !MemberOrNull(sp, "port").is_number_integer()) continue;
        for (const json& a : addresses) {
          if (const std::string ip = StringField(a, "ip"); !ip.empty()) {
            candidates.push_back(HostPort(ip, MemberOrNull(sp, "port").get<int64_t>()));
          }
        }
      }
    }
  }
  if (candidates.empty()) return Errorf("service \"{}/{}\" has no ready endpoints", ns, name);
  // The counter is shared by all calls and only ever raised, so successive calls move through the
  // candidates in turn; being atomic, it needs no lock.
  const std::string& pick = candidates[turn++ % candidates.size()];
  return Address{fmt::format("https://{}{}", pick, path), server_name, HostPort(server_name, port)};
}

Result<Address> AddressOf(Store& store, const json& client_config, std::atomic<uint64_t>& turn) {
  // A url takes precedence over a service reference, and only https is accepted.
  if (const std::string url = StringField(client_config, "url"); !url.empty()) {
    if (!url.starts_with("https://")) return Errorf("webhook URL {:?} is not https", url);
    return Address{url, "", ""};
  }
  const json& svc = MemberOrNull(client_config, "service");
  if (!svc.is_object()) return Errorf("clientConfig has neither a url nor a service");
  return ResolveService(store, svc, turn);
}

// About the size of a document's JSON text, found without writing it: texts count their length, every
// other value and every key a few bytes more.
size_t ApproxSize(const json& doc) {
  size_t size = 0;
  // An explicit stack instead of recursion, so a deeply nested document cannot exhaust the call
  // stack. For {"a":"xy"} the sum is 2 for the object, 5 for the key and 4 for the text: 11,
  // against 10 characters of JSON.
  std::vector<const json*> todo = {&doc};
  while (!todo.empty()) {
    const json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      size += j->get_ref<const std::string&>().size() + 2;
    } else if (j->is_object()) {
      size += 2;
      for (const auto& [key, value] : j->items()) {
        size += key.size() + 4;
        todo.push_back(&value);
      }
    } else if (j->is_array()) {
      size += 2;
      for (const json& value : *j) todo.push_back(&value);
    } else {
      size += 8;
    }
  }
  return size;
}

// Applies a webhook's JSONPatch to the object it was sent, refusing one that renames or retypes it.
Result<json> ApplyHookPatch(const json& object, const json& response, std::string& identity_change) {
  const std::string type = StringField(response, "patchType");
  if (type != "JSONPatch") return Errorf("unsupported patchType {:?}", type);
  const json& encoded = MemberOrNull(response, "patch");
  if (!encoded.is_string()) return Errorf("response.patch is not a base64 text");
  auto text = Base64Decode(encoded.get<std::string>());
  if (!text) return Errorf("response.patch is not valid base64");
  auto ops = ParseJsonBounded(*text);
  if (!ops.ok()) return Errorf("response.patch: {}", ops.error());
  if (!ops->is_array()) return Errorf("response.patch is not a JSON patch (an array of operations)");
  // Patches a copy, so the caller's object is unchanged whenever an error is returned.
  json out = object;
  // Values that "add" and "replace" bring are bounded by the answer's size; a "copy" is counted as
  // it goes, so that repeated copies cannot double the object into exhaustion.
  size_t size = ApproxSize(object);
  try {
    for (const json& op : *ops) {
      // The source is measured and the limit checked before the copy is made. Copying a 6 MiB
      // document into itself brings the count to 12 MiB; a second such copy would add 12 more and
      // is refused, being over 16. Removals do not lower the count.
      if (StringField(op, "op") == "copy" && op.contains("from") && op["from"].is_string()) {
        const json::json_pointer from(op["from"].get<std::string>());
        if (out.contains(from)) size += ApproxSize(out.at(from));
        if (size > kMaxPatchedBytes)
          return Errorf("the patched object is larger than {} bytes", kMaxPatchedBytes);
      }
      // Operations are applied one at a time so that the source of a later copy is measured as the
      // earlier ones left it. A failed operation, a failed "test" included, throws and ends the
      // whole patch.
      out.patch_inplace(json::array({op}));
    }
  } catch (const json::exception& e) {
    return Errorf("the patch does not apply: {}", e.what());
  }
  if (!out.is_object()) return Errorf("the patched object is not an object");
  // Copies can nest a document inside itself, so the depth has to be checked again on the result.
  if (JsonDepth(out) > kMaxObjectDepth) return Errorf("the patched object nests too deep");
  for (const char* path : {"apiVersion", "kind", "metadata.name", "metadata.namespace"}) {
    const json* before = GetPath(object, path);
    const json* after = GetPath(out, path);
    // Adding or removing one of these fields counts as a change, just like a new value; absent on
    // both sides is fine.
    if ((before == nullptr) != (after == nullptr) || (before && *before != *after)) {
      // Set on this path alone. It tells Admit to fail the request whatever the failurePolicy,
      // unlike the other errors of this function.
      identity_change = path;
      return Errorf("the patch may not change {}", path);
    }
  }
  return out;
}

// The Status a refusal answers with, as the webhook gave it.
Error Denied(const std::string& hook, const json& status) {
  const std::string denied = fmt::format("admission webhook \"{}\" denied the request", hook);
  // The webhook's own code is used only within 400 to 599: 403 is kept, while 200 or a missing
  // code becomes 400, so a refusal cannot look like a success.
  int code = 400;
  if (const json& c = MemberOrNull(status, "code");
      c.is_number_integer() && c.get<int64_t>() >= 400 && c.get<int64_t>() <= 599) {
    code = int(c.get<int64_t>());
  }
  const std::string message = StringField(status, "message");
  const std::string reason = StringField(status, "reason");
  // The message is preferred, then the reason; with neither, the text says that no explanation was
  // given.
  std::string text = !message.empty()  ? fmt::format("{}: {}", denied, message)
                     : !reason.empty() ? fmt::format("{}: {}", denied, reason)
                                       : denied + " without explanation";
  json details = MemberOrNull(status, "details");
  if (!details.is_object()) details = nullptr;
  return MakeStatus(code, reason, std::move(text), std::move(details));
}

}  // namespace

struct Admission::Hook {
  std::string name;
  bool mutating = false;
  json spec;  // one entry of the configuration's webhooks
};

namespace {

// Reads the store on every call, so a changed configuration applies from the next request on. If
// the resource is unknown or cannot be listed, the result is empty and no webhook is called.
std::vector<Admission::Hook> LoadHooks(Store& store, bool mutating) {
  std::vector<Admission::Hook> out;
  ResourcePtr info = store.Find(
      kGroup, "v1", mutating ? "mutatingwebhookconfigurations" : "validatingwebhookconfigurations");
  if (!info) return out;
  auto page = store.ListObjects(Target{info, "v1", "", ""}, ListOptions{});
  if (!page.ok()) return out;
  std::vector<ObjectPtr> configs = page->items;
  // Configurations are ordered by name, and webhooks within one keep their listed order. This
  // fixes the order in which patches build on each other.
  std::sort(configs.begin(), configs.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
    return MetaString(*a, "name") < MetaString(*b, "name");
  });
  for (const ObjectPtr& c : configs) {
    const json& hooks = MemberOrNull(*c, "webhooks");
    if (!hooks.is_array()) continue;
    for (const json& h : hooks) {
      if (h.is_object()) out.push_back(Admission::Hook{StringField(h, "name"), mutating, h});
    }
  }
  return out;
}

}  // namespace

Admission::Admission(Options options) : opts_(std::move(options)) {}

Admission::~Admission() = default;

// Looks at the rules only and leaves the selectors to Admit, so it may say yes for a request that
// in the end calls no webhook.
bool Admission::Wants(AdmissionOperation op, const ResourceInfo& info, const std::string& version,
                      const std::string& subresource) const {
  for (bool mutating : {true, false}) {
    for (const Hook& h : LoadHooks(*opts_.store, mutating)) {
      if (MatchedVersion(h.spec, op, info, version, subresource)) return true;
    }
  }
  return false;
}

Result<std::shared_ptr<http::Client>> Admission::ClientFor(const std::string& ca_pem,
                                                           const std::string& server_name) {
  // The CA is part of the key, so two webhooks with the same server name but different CAs do not
  // share a client or its connections.
  const std::string key = server_name + '\n' + ca_pem;
  // Held while the client is made, so two requests for the same key cannot both create one.
  MutexLock lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  http::ClientOptions o;
  // The call's own time limit (timeoutSeconds) bounds every step.
  o.connect_timeout = Duration::zero();
  o.tls_handshake_timeout = Duration::zero();
  o.response_header_timeout = Duration::zero();
  o.proxy = nullptr;
  o.clock = opts_.clock;
  o.max_idle_conns_per_host = 4;
  o.tls.ca_pem = ca_pem;
  o.tls.server_name = server_name;
  auto client = http::Client::Make(opts_.executor, std::move(o));
  if (!client.ok()) return client.error();
  // The whole cache is emptied rather than one entry chosen. Calls in progress hold their own
  // shared pointer, so their client lives on until they finish.
  if (clients_.size() >= kMaxClients) clients_.clear();
  clients_.emplace(key, *client);
  return std::shared_ptr<http::Client>(*client);
}

// Sends one review and returns the answer's "response" member once its form is checked. A refusal
// is a valid result here, with allowed set to false; an error means that the call itself failed,
// which Admit weighs by the failurePolicy.
asio::awaitable<Result<json>> Admission::CallHook(const Hook& hook, json review) {
  // Kept aside to compare with the answer, which has to repeat it.
  const std::string uid = review["request"]["uid"].get<std::string>();
  auto address = AddressOf(*opts_.store, MemberOrNull(hook.spec, "clientConfig"), turn_);
  if (!address.ok()) co_return address.error();
  std::string ca;
  if (const std::string bundle = StringField(MemberOrNull(hook.spec, "clientConfig"), "caBundle");
      !bundle.empty()) {
    auto pem = Base64Decode(bundle);
    if (!pem) co_return Errorf("clientConfig.caBundle is not valid base64");
    ca = std::move(*pem);
  }
  auto client = ClientFor(ca, address->server_name);
  if (!client.ok()) co_return client.error();

  int64_t timeout = 10;
  // Values outside 1 to 30 are pulled to the nearest limit: 0 becomes 1 and 60 becomes 30. Without
  // the field the limit is 10 seconds.
  if (const json& t = MemberOrNull(hook.spec, "timeoutSeconds"); t.is_number_integer()) {
    timeout = std::clamp<int64_t>(t.get<int64_t>(), 1, 30);
  }
  // The limit runs on the configured clock, so a controlled clock also controls webhook timeouts.
  auto [ctx, cancel] = WithTimeout(BackgroundWithClock(opts_.clock), std::chrono::seconds(timeout));
  auto req = http::NewRequest(ctx, "POST", address->url, http::Body::FromString(review.dump()));
  if (!req.ok()) {
    cancel();
    co_return req.error();
  }
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json, */*");
  if (!address->host.empty()) req->headers.Set("Host", address->host);
  auto resp = co_await (*client)->Do(*req);
  Result<std::string> body =
      resp.ok() ? Result<std::string>(std::string()) : Result<std::string>(resp.error());
  if (resp.ok()) body = co_await resp->body.ReadAll(kMaxResponseBytes);
  // Released only now because the time limit has to cover reading the body as well as waiting for
  // the headers.
  cancel();
  if (!body.ok()) {
    if (Is(body.error(), http::BodyTooLarge())) {
      co_return Errorf("the answer is larger than {} bytes", kMaxResponseBytes);
    }
    co_return Errorf("failed to call webhook: {}", body.error());
  }
  // Exactly 200 is required; another success code such as 201 counts as a failed call too.
  if (resp->status != 200) {
    co_return Errorf("the server responded with the status code {} to the admission review", resp->status);
  }
  auto answer = ParseJsonBounded(*body);
  if (!answer.ok()) co_return Errorf("the answer is not JSON: {}", answer.error());
  if (StringField(*answer, "apiVersion") != "admission.k8s.io/v1" ||
      StringField(*answer, "kind") != "AdmissionReview") {
    co_return Errorf(
        "expected webhook response of admission.k8s.io/v1, Kind=AdmissionReview, got {}, Kind={}",
        StringField(*answer, "apiVersion"), StringField(*answer, "kind"));
  }
  const json& response = MemberOrNull(*answer, "response");
  if (!response.is_object()) co_return Errorf("webhook response was absent");
  if (StringField(response, "uid") != uid) {
    co_return Errorf("expected response.uid=\"{}\", got \"{}\"", uid, StringField(response, "uid"));
  }
  if (!MemberOrNull(response, "allowed").is_boolean()) co_return Errorf("response.allowed is not a boolean");
  // A patchType without a patch counts as well, so a validating webhook that sends either one is
  // reported as failed.
  const bool has_patch =
      !MemberOrNull(response, "patch").is_null() || !MemberOrNull(response, "patchType").is_null();
  if (has_patch && !hook.mutating) co_return Errorf("validating webhooks may not return patches");
  co_return response;
}

// Returns the object as the mutating webhooks left it, or null if the request carried none, or the
// error that ends the request.
asio::awaitable<Result<json>> Admission::Admit(AdmissionRequest request) {
  // These references point into request, which is a by-value parameter and so lives in the
  // coroutine's frame across every suspension.
  const ResourceInfo& info = *request.target.info;
  const std::string& version = request.target.version;
  const bool scale = request.subresource == "scale";
  // Both lists are read up front, so a configuration changed during the request does not affect
  // it. Validating webhooks come last and therefore judge the object after all patches.
  std::vector<Hook> hooks = LoadHooks(*opts_.store, true);
  for (Hook& h : LoadHooks(*opts_.store, false)) hooks.push_back(std::move(h));

  json object = request.object;
  const json kind_in = scale ? GroupVersion("autoscaling", "v1", "kind", "Scale")
                             : GroupVersion(info.group, version, "kind", info.kind);
  const json resource_in = GroupVersion(info.group, version, "resource", info.resource);
  const json user = {{"username", "kubesim-admin"}, {"groups", {"system:masters", "system:authenticated"}}};
  const char* options_kind = request.operation == AdmissionOperation::kCreate   ? "CreateOptions"
                             : request.operation == AdmissionOperation::kUpdate ? "UpdateOptions"
                                                                                : "DeleteOptions";
  json options = {{"kind", options_kind}, {"apiVersion", "meta.k8s.io/v1"}};
  if (request.dry_run) options["dryRun"] = {"All"};

  for (const Hook& hook : hooks) {
    auto hook_version = MatchedVersion(hook.spec, request.operation, info, version, request.subresource);
    if (!hook_version) continue;
    const bool ignore = StringField(hook.spec, "failurePolicy", "Fail") == "Ignore";
    // Selectors first: a webhook they leave out is not called, whatever its other settings.
    auto ns_sel = labels::FromLabelSelector(MemberOrNull(hook.spec, "namespaceSelector"));
    auto obj_sel = labels::FromLabelSelector(MemberOrNull(hook.spec, "objectSelector"));
    // Collects whatever goes wrong with this webhook. Later steps are skipped once it is set, and
    // the end of the loop decides between failing the request and moving on.
    Error failure;
    if (!ns_sel.ok() || !obj_sel.ok()) {
      failure = Errorf("invalid selector: {}", ns_sel.ok() ? obj_sel.error() : ns_sel.error());
    } else {
      // Without a new object, as in a deletion, the name and labels are taken from the old one.
      const json& named = object.is_null() ? request.old_object : object;
      bool ns_ok = true;
      // A namespace is matched by its own labels, not by those of a namespace around it. The name
      // label is filled in if missing; emplace leaves an existing one alone.
      if (info.group.empty() && info.resource == "namespaces") {
        labels::Set l = LabelsOf(named);
        l.emplace("kubernetes.io/metadata.name", MetaString(named, "name"));
        ns_ok = ns_sel->Matches(l);
      } else if (info.namespaced && !ns_sel->Empty()) {
        // The labels come from the stored namespace. If it cannot be read, the name label alone
        // takes part in the match. Other cluster-scoped objects skip both branches and pass the
        // namespace selector.
        labels::Set l;
        auto ns =
            opts_.store->Get(Target{opts_.store->Find("", "v1", "namespaces"), "v1", "", request.target.ns});
        if (ns.ok()) l = LabelsOf(*ns);
        l.emplace("kubernetes.io/metadata.name", request.target.ns);
        ns_ok = ns_sel->Matches(l);
      }
      // A match of either the old or the new object is enough, so an update that removes the
      // selected label still reaches the webhook.
      const bool obj_ok = obj_sel->Empty() || (!object.is_null() && obj_sel->Matches(LabelsOf(object))) ||
                          (!request.old_object.is_null() && obj_sel->Matches(LabelsOf(request.old_object)));
      if (!ns_ok || !obj_ok) continue;
    }
    // A webhook that may have side effects cannot be called in a dry run, so the request is
    // refused, even under failurePolicy Ignore. An unset sideEffects counts as Unknown and is
    // refused too.
    if (request.dry_run) {
      const std::string effects = StringField(hook.spec, "sideEffects", "Unknown");
      if (effects != "None" && effects != "NoneOnDryRun") {
        co_return BadRequest(fmt::format("admission webhook \"{}\" does not support dry run", hook.name));
      }
    }
    if (!failure && !Lists(MemberOrNull(hook.spec, "admissionReviewVersions"), "v1")) {
      failure = Errorf("webhook does not accept v1 AdmissionReview");
    }

    // The objects in the version the webhook asked for (a Scale has only the one).
    auto in_version = [&](const json& o) {
      json c = o;
      if (c.is_object() && !scale) c["apiVersion"] = info.ApiVersion(*hook_version);
      return c;
    };
    // The object with all patches so far, labelled with the webhook's version; only apiVersion is
    // rewritten, the fields stay as they are. The patch has to be applied to this copy, since it
    // was computed against it.
    const json sent = in_version(object);
    json response;
    if (!failure) {
      // kind and resource name the version the webhook receives, requestKind and requestResource
      // the one the client used. They differ when a v1 request goes to a webhook whose rules name
      // only v1beta1.
      json req = {{"uid", utils::uuid::NewString()},
                  {"kind", scale ? kind_in : GroupVersion(info.group, *hook_version, "kind", info.kind)},
                  {"resource", GroupVersion(info.group, *hook_version, "resource", info.resource)},
                  {"requestKind", kind_in},
                  {"requestResource", resource_in},
                  {"name", request.target.name.empty() ? MetaString(sent, "name") : request.target.name},
                  {"operation", OperationName(request.operation)},
                  {"userInfo", user},
                  {"object", sent},
                  {"oldObject", in_version(request.old_object)},
                  {"dryRun", request.dry_run},
                  {"options", options}};
      // Left out rather than sent empty for cluster-scoped requests.
      if (!request.target.ns.empty()) req["namespace"] = request.target.ns;
      if (!request.subresource.empty()) {
        req["subResource"] = request.subresource;
        req["requestSubResource"] = request.subresource;
      }
      json review = {
          {"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"request", std::move(req)}};
      auto answer = co_await CallHook(hook, std::move(review));
      if (answer.ok()) {
        response = std::move(answer).value();
      } else {
        failure = answer.error();
      }
    }
    // A refusal is an answer and not a failure, so it ends the request even when the failurePolicy
    // is Ignore.
    if (!failure && !response["allowed"].get<bool>())
      co_return Denied(hook.name, MemberOrNull(response, "status"));
    // With no new object there is nothing to patch, so a patch returned for a deletion has no
    // effect.
    if (!failure && hook.mutating && !object.is_null() && !MemberOrNull(response, "patch").is_null()) {
      std::string identity_change;
      auto patched = ApplyHookPatch(sent, response, identity_change);
      // Checked ahead of the failure handling below, because a patch that changes the object's
      // identity fails the request under either policy.
      if (!identity_change.empty()) {
        co_return InternalError(fmt::format("failed calling webhook \"{}\": {}", hook.name, patched.error()));
      }
      if (patched.ok()) {
        object = std::move(patched).value();
        // Returns the object to the request's version after in_version changed it, so the next
        // webhook and the caller start from the same form as before. A Scale was never relabelled.
        if (!scale) object["apiVersion"] = info.ApiVersion(version);
      } else {
        failure = patched.error();
      }
    }
    if (failure) {
      // Under Ignore the loop goes on with the object as it was before this webhook, since object
      // is replaced only after a patch has applied in full.
      if (!ignore) {
        co_return InternalError(fmt::format("failed calling webhook \"{}\": {}", hook.name, failure));
      }
      if (opts_.log) {
        opts_.log(fmt::format("kubesim: admission webhook \"{}\" failed, ignored by its failure policy: {}",
                              hook.name, failure));
      }
    }
  }
  co_return object;
}

}  // namespace quarvel::tools::kubesim
