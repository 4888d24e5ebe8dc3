/*
 * Turns HTTP requests into calls on the object store and writes the results back as JSON, protobuf
 * or a watch stream. Serve splits the path, RouteRequest answers the discovery documents or yields
 * a group version, and Resolve turns the remaining segments into a target. ServeResource then
 * handles watches and lists itself and sends the rest through AdmitAndDispatch, which consults the
 * webhooks before Dispatch calls the store. A successful change is answered after opts_.sync, when
 * set, has reported back. In a watch, store, timer and cancellation callbacks just wake the
 * coroutine, which does all the writing. The access rules, guarded by mu_, decide the answers to
 * access reviews.
 */
#include "tools/kubesim/apiserver/api.h"

// GCC 12 reports a mismatched new/delete on Asio's coroutine frames (its recycling allocator) in some of
// the coroutines below; the allocation and the release are the frame's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>

#include "lib/http/url.h"
#include "tools/kubesim/apiserver/manifest.h"
#include "tools/kubesim/apiserver/patch.h"
#include "tools/kubesim/apiserver/protobuf.h"
#include "tools/kubesim/apiserver/util.h"
#include "tools/kubesim/apiserver/watch_encoder.h"

namespace quarvel::tools::kubesim {

namespace asio = boost::asio;
namespace labels = kube::labels;
namespace fields = kube::fields;

namespace {

// 16 MiB (16777216 bytes). ReadAll in ServeResource stops at this limit, and EntityTooLarge quotes
// the same constant in its message.
constexpr size_t kMaxBody = 16 << 20;
// RouteRequest spells the major and minor version out as separate literals, so a new version has
// to be entered there too.
constexpr std::string_view kServerVersion = "v1.32.0+kubesim";

using Query = std::map<std::string, std::string, std::less<>>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Form-style query decoding: '+' is a space, %XX escapes; the first value of a key wins.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string part(raw.substr(0, amp));
    // Without a further '&' the rest becomes empty, which ends the loop; substr(0, npos) above has
    // then already taken the whole remainder as the last part.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Pluses are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
    // becomes "a b+c". In the other order it would turn into a space as well.
    std::replace(part.begin(), part.end(), '+', ' ');
    const size_t eq = part.find('=');
    // With no '=' eq is npos, so the whole part is the key and the value is empty: "watch" gives
    // watch="", which Truthy takes as false.
    auto key = http::Unescape(std::string_view(part).substr(0, eq));
    auto value = eq == std::string::npos ? Result<std::string>(std::string())
                                         : http::Unescape(std::string_view(part).substr(eq + 1));
    // A pair with a malformed escape is dropped without an error, and emplace leaves an existing
    // key alone, so the first value stays.
    if (key.ok() && value.ok()) q.emplace(std::move(*key), std::move(*value));
  }
  return q;
}

// A missing key and a key with an empty value look the same to callers, which take both as "not
// given".
std::string Get(const Query& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? "" : it->second;
}

bool Truthy(std::string_view v) { return v == "true" || v == "1" || v == "True" || v == "TRUE"; }

// Empty segments are skipped, so leading, trailing and doubled slashes do not count: "/api//v1/"
// gives "api" and "v1". Callers may therefore index segments by position, but an empty path gives
// an empty vector.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The media type without parameters, lower case.
std::string MediaType(std::string_view content_type) {
  std::string t(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// Headers are set before WriteHeader, which sends them off with the status. The result of the
// write is dropped, since a client that has gone cannot be told anything more.
asio::awaitable<void> WriteJson(http::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-cache, private");
  w.WriteHeader(status);
  (co_await w.Write(body.dump())).IgnoreError();
}

asio::awaitable<void> WriteError(http::ResponseWriter& w, const Error& err) {
  co_await WriteJson(w, StatusCode(err), StatusJson(err));
}

// Shared by lists, collection deletes and their admission, so that all of them read the selectors
// the same way. A selector that does not parse is a bad request.
Result<ListOptions> ListOptionsOf(const Query& query) {
  ListOptions lo;
  auto ls = labels::Selector::Parse(Get(query, "labelSelector"));
  if (!ls.ok()) return BadRequest(fmt::format("unable to parse requirement: {}", ls.error()));
  auto fs = fields::Selector::Parse(Get(query, "fieldSelector"));
  if (!fs.ok()) return BadRequest(fs.error().Text());
  lo.labels = std::move(*ls);
  lo.fields = std::move(*fs);
  if (const std::string limit = Get(query, "limit"); !limit.empty()) {
    // A limit that ParseVersion cannot read counts as 0 and is not refused.
    lo.limit = int64_t(ParseVersion(limit).value_or(0));
  }
  lo.continue_token = Get(query, "continue");
  return lo;
}

// A list as the JSON text json::dump would give it (keys in its order), written from the stored objects
// without building a copy of them: a list of ten thousand objects is no deep copy of ten thousand trees.
std::string ListText(const ResourceInfo& info, const ListPage& page) {
  // The text is put together by hand, so its keys must stay in sorted order (apiVersion, items,
  // kind, metadata) to equal what dump would give. An empty page still yields an empty items
  // array.
  std::string out = R"({"apiVersion":)" + json(page.api_version).dump() + R"(,"items":[)";
  bool first = true;
  for (const ObjectPtr& obj : page.items) {
    if (!first) out += ',';
    first = false;
    const auto av = obj->find("apiVersion");
    const auto kind = obj->find("kind");
    // An object that already carries the page's apiVersion and the resource's kind is dumped as it
    // is. Any other is copied first, because the stored object is shared and must not be changed
    // for one reader's version.
    if (av != obj->end() && *av == page.api_version && kind != obj->end() && *kind == info.kind) {
      out += obj->dump();
    } else {
      json copy = *obj;
      copy["apiVersion"] = page.api_version;
      copy["kind"] = info.kind;
      out += copy.dump();
    }
  }
  out += R"(],"kind":)" + json(page.kind).dump() + R"(,"metadata":)" + page.metadata.dump() + "}";
  return out;
}

// True when the Accept header lists protobuf and nothing JSON can answer; JSON is the answer otherwise.
bool WantsProtobufOnly(std::string_view accept) {
  // Entries are taken from left to right and weights such as ";q=0.9" are cut off by MediaType.
  // Protobuf together with "application/json" gives false, protobuf alone gives true, and an empty
  // header never enters the loop and gives false.
  bool protobuf = false;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string media = MediaType(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    // MediaType trims just the trailing spaces, so the space after a comma in "a, b" has to be
    // removed here before the comparison.
    const size_t start = media.find_first_not_of(' ');
    media = start == std::string::npos ? "" : media.substr(start);
    if (media == kProtobufMediaType) {
      protobuf = true;
    } else if (media == "application/json" || media == "*/*" || media == "application/*" || media.empty()) {
      return false;
    }
  }
  return protobuf;
}

Error NotAcceptable() {
  return MakeStatus(406, "NotAcceptable",
                    "only the following media types are accepted: application/json, application/yaml, "
                    "application/vnd.kubernetes.protobuf");
}

Error EntityTooLarge() {
  return MakeStatus(413, "RequestEntityTooLarge",
                    fmt::format("Request entity too large: limit is {}", kMaxBody));
}

// An answer in protobuf; a kind without a message gets 406, as for a custom kind.
asio::awaitable<void> WriteProtobuf(http::ResponseWriter& w, int status, const json& body) {
  // A body that cannot be encoded is replaced by a 406 Status, itself in protobuf, whatever status
  // the caller passed. Should that fail too, the answer is a 406 with an empty body.
  auto encoded = EncodeProtobuf(body);
  if (!encoded.ok()) {
    const json err = StatusJson(NotAcceptable());
    encoded = EncodeProtobuf(err);
    status = 406;
  }
  w.Header().Set("Content-Type", std::string(kProtobufMediaType));
  w.Header().Set("Cache-Control", "no-cache, private");
  w.WriteHeader(status);
  std::string out;
  if (encoded.ok()) out = std::move(encoded).value();
  // A client gone before the answer is nothing to report.
  (co_await w.Write(out)).IgnoreError();
}

asio::awaitable<void> WriteAnswer(http::ResponseWriter& w, bool protobuf, int status, const json& body) {
  if (protobuf) {
    co_await WriteProtobuf(w, status, body);
  } else {
    co_await WriteJson(w, status, body);
  }
}

asio::awaitable<void> WriteError(http::ResponseWriter& w, bool protobuf, const Error& err) {
  co_await WriteAnswer(w, protobuf, StatusCode(err), StatusJson(err));
}

const std::string kAcceptedBodies = "application/json, application/yaml, application/vnd.kubernetes.protobuf";

// Decides by media type how a body is read. Protobuf is handled before the UTF-8 check, as binary
// data would fail it. Any type not named here, a missing Content-Type included, is parsed as JSON.
Result<json> DecodeBody(const std::string& body, std::string_view content_type) {
  const std::string media = MediaType(content_type);
  if (media == kProtobufMediaType) return DecodeProtobuf(body);
  // Other protobuf flavours and CBOR are refused by name; they would otherwise fall through to the
  // JSON parser and give a misleading syntax error.
  if (media.find("protobuf") != std::string::npos || media == "application/cbor") {
    return UnsupportedMediaType(media, kAcceptedBodies);
  }
  if (!ValidUtf8(body)) return BadRequest("the body of the request is not valid UTF-8");
  if (media == "application/yaml" || media == "application/x-yaml" || media == "text/yaml") {
    auto docs = ParseYamlDocuments(body);
    if (!docs.ok())
      return BadRequest(fmt::format("the body of the request could not be decoded: {}", docs.error()));
    // Both an empty YAML stream and one with several documents are refused, so the access to the
    // first element below is within bounds.
    if (docs->size() != 1) return BadRequest("the body of the request must hold exactly one YAML document");
    return std::move((*docs)[0]);
  }
  auto j = ParseJsonBounded(body);
  if (!j.ok()) return BadRequest(fmt::format("couldn't get version/kind; {}", j.error()));
  return j;
}

// Builds the discovery list of one group version. Subresources appear as entries of their own
// directly after their parent, named "parent/status" or "parent/scale", with fixed verbs that do
// not depend on the parent's.
json ResourceList(const std::string& group_version, const std::vector<ResourcePtr>& infos,
                  const std::string& group, const std::string& version) {
  json resources = json::array();
  for (const ResourcePtr& info : infos) {
    if (info->group != group || !info->Serves(version)) continue;
    json r = {{"name", info->resource},
              {"singularName", info->singular},
              {"namespaced", info->namespaced},
              {"kind", info->kind},
              {"verbs", info->verbs}};
    if (!info->short_names.empty()) r["shortNames"] = info->short_names;
    if (!info->categories.empty()) r["categories"] = info->categories;
    resources.push_back(std::move(r));
    if (info->status_subresource) {
      resources.push_back({{"name", info->resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", info->namespaced},
                           {"kind", info->kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
    if (info->scale_subresource) {
      // A scale entry names its own group, version and kind, because what is read and written
      // there is an autoscaling/v1 Scale and not the parent's kind.
      resources.push_back({{"name", info->resource + "/scale"},
                           {"singularName", ""},
                           {"namespaced", info->namespaced},
                           {"group", "autoscaling"},
                           {"version", "v1"},
                           {"kind", "Scale"},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group_version},
          {"resources", std::move(resources)}};
}

// The first version becomes preferredVersion, so the order in which the store returns a group's
// versions decides what clients use by default.
json GroupJson(const std::string& name, const std::vector<std::string>& versions) {
  json vs = json::array();
  for (const std::string& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
  return {{"name", name}, {"versions", vs}, {"preferredVersion", vs[0]}};
}

bool Matches(const std::string& pattern, const std::string& value) {
  return pattern == "*" || pattern == value;
}

}  // namespace

// Splits from the right, so that the subject may contain colons. In
// "system:serviceaccount:ns:sa:get:apps/deployments" the last colon precedes "apps", the one
// before it precedes "get", and the subject is "system:serviceaccount:ns:sa".
Result<AccessRule> ParseAccessRule(std::string_view text) {
  const size_t last = text.rfind(':');
  // The test for last == 0 keeps last - 1 from wrapping around to npos, which would make rfind
  // search the whole text again.
  const size_t mid =
      last == std::string_view::npos || last == 0 ? std::string_view::npos : text.rfind(':', last - 1);
  if (last == std::string_view::npos || mid == std::string_view::npos || mid == 0) {
    return Errorf("access rule {:?}: want SUBJECT:VERB:GROUP/RESOURCE", std::string(text));
  }
  AccessRule r;
  r.text = std::string(text);
  r.subject = std::string(text.substr(0, mid));
  r.verb = std::string(text.substr(mid + 1, last - mid - 1));
  const std::string_view gr = text.substr(last + 1);
  const size_t slash = gr.find('/');
  if (gr == "*") {
    r.group = "*";
    r.resource = "*";
  } else if (slash == std::string_view::npos) {
    return Errorf("access rule {:?}: want SUBJECT:VERB:GROUP/RESOURCE", std::string(text));
  } else {
    r.group = std::string(gr.substr(0, slash));
    // Everything after the first slash is the resource, so a subresource stays attached:
    // "apps/deployments/scale" gives group "apps" and resource "deployments/scale", the form
    // Allowed compares with.
    r.resource = std::string(gr.substr(slash + 1));
    // The core group is the empty string in reviews, so "core/pods" is stored with an empty group;
    // "/pods" means the same.
    if (r.group == "core") r.group.clear();
  }
  if (r.subject.empty() || r.verb.empty() || r.resource.empty()) {
    return Errorf("access rule {:?}: want SUBJECT:VERB:GROUP/RESOURCE", std::string(text));
  }
  return r;
}

void Api::AddRule(AccessRule rule) {
  // Rules may be added while requests are being served, and Allowed walks the same vector, so both
  // hold mu_.
  MutexLock lock(mu_);
  rules_.push_back(std::move(rule));
}

// Collects the user and the groups as equal subjects and looks for the first rule that matches one
// of them together with the verb, group and resource. Nothing matching means denied. The reason is
// written only when true is returned. Rules have no namespace part, so each applies in all
// namespaces.
bool Api::Allowed(const json& spec, const std::string& ns, std::string& reason) const {
  const json attrs = spec.value("resourceAttributes", json::object());
  const std::string verb = attrs.value("verb", "");
  const std::string group = attrs.value("group", "");
  const std::string resource = attrs.value("resource", "");
  const std::string sub = attrs.value("subresource", "");
  std::vector<std::string> subjects;
  if (spec.contains("user") && spec["user"].is_string()) subjects.push_back(spec["user"].get<std::string>());
  if (spec.contains("groups") && spec["groups"].is_array()) {
    for (const json& g : spec["groups"]) {
      if (g.is_string()) subjects.push_back(g.get<std::string>());
    }
  }
  (void)ns;
  MutexLock lock(mu_);
  for (const AccessRule& r : rules_) {
    const bool subject_ok = std::any_of(subjects.begin(), subjects.end(),
                                        [&](const std::string& s) { return Matches(r.subject, s); });
    // A rule for "deployments/scale" matches a review with resource "deployments" and subresource
    // "scale", but not one for "deployments" without a subresource.
    const bool resource_ok =
        Matches(r.resource, resource) || (!sub.empty() && r.resource == resource + "/" + sub);
    if (subject_ok && Matches(r.verb, verb) && Matches(r.group, group) && resource_ok) {
      reason = fmt::format("allowed by kubesim rule \"{}\"", r.text);
      return true;
    }
  }
  return false;
}

// Answers an access review by returning the request's own body with the status filled in; nothing
// goes to the store. Fields of the body that are not overwritten here come back unchanged.
Result<json> Api::Review(const Target& t, const json& body) {
  if (!body.is_object()) return BadRequest("the body of the request is not an object");
  const json spec = body.value("spec", json::object());
  json out = body;
  out["apiVersion"] = "authorization.k8s.io/v1";
  out["kind"] = t.info->kind;
  if (!out.contains("metadata") || !out["metadata"].is_object()) out["metadata"] = json::object();
  out["metadata"]["creationTimestamp"] = nullptr;
  // This kind names no user or group, so it is answered before the check that demands one.
  if (t.info->resource == "selfsubjectaccessreviews") {
    out["status"] = {{"allowed", true}, {"reason", "kubesim authorizes every request of its own clients"}};
    return out;
  }
  const bool has_user =
      spec.contains("user") && spec["user"].is_string() && !spec["user"].get<std::string>().empty();
  const bool has_groups = spec.contains("groups") && spec["groups"].is_array() && !spec["groups"].empty();
  if (!has_user && !has_groups) {
    return Invalid(
        "authorization.k8s.io", t.info->kind, "",
        {{"spec.user,spec.groups", "Invalid value: \"\": at least one of user or group must be specified"}});
  }
  if (t.info->resource == "localsubjectaccessreviews") {
    const json* attr_ns = GetPath(spec, "resourceAttributes.namespace");
    // A local review may ask only about the namespace in its path, so a missing or different
    // namespace is refused. The check is skipped when the spec has no resourceAttributes at all.
    if (GetPath(spec, "resourceAttributes") && (!attr_ns || !attr_ns->is_string() || *attr_ns != t.ns)) {
      return BadRequest(fmt::format("spec.resourceAttributes.namespace must match namespace: {}", t.ns));
    }
  }
  std::string reason;
  const bool allowed = Allowed(spec, t.ns, reason);
  out["status"] = {{"allowed", allowed}};
  if (allowed) out["status"]["reason"] = reason;
  return out;
}

// State of one request, passed by reference through the handlers. It lives in Serve's coroutine
// frame and refers to Serve's own arguments, so it must not be kept beyond the request. Serve
// fills it by position, so the order of the fields matters.
struct Api::Call {
  http::ResponseWriter& w;
  http::Request& req;
  Query query;
  Target target;
  std::string subresource;
  // Set by Resolve when the path has the "watch" prefix, which asks for a watch without the watch
  // query parameter.
  bool watch_path = false;
  // The Accept header allows protobuf answers only.
  bool protobuf = false;
};

// Discovery and the other fixed documents; nullopt for paths that name resources.
struct Route {
  std::optional<std::pair<int, json>> answer;  // set: answer this and stop
  std::string group;
  std::string version;
  size_t rest = 0;  // index of the first segment after the group version
};

namespace {
// A minimal OpenAPI v3 description: an index of the group versions, and per group version the PATCH
// operation of every kind with the fieldValidation parameter, which is what kubectl looks for before it
// lets the server validate fields. No schemas: kubesim accepts the parameter and keeps what it is given.
json OpenApiV3(const std::vector<std::string>& segs, const Store& store) {
  const auto resources = store.Resources();
  // Two segments ("openapi", "v3") ask for the index; longer paths ask for the document of one
  // group version.
  if (segs.size() == 2) {
    json paths = json::object();
    // The store's resource version goes into each URL, so a client that caches documents by URL
    // fetches them again once that version has moved on.
    const std::string hash = std::to_string(store.ResourceVersion());
    for (const auto& [group, versions] : store.Groups()) {
      for (const std::string& v : versions) {
        const std::string gv = group.empty() ? "api/" + v : "apis/" + group + "/" + v;
        paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + hash}};
      }
    }
    return {{"paths", std::move(paths)}};
  }
  std::string group, version;
  // The core group has one segment less: "/openapi/v3/api/v1" has four segments and leaves the
  // group empty, while "/openapi/v3/apis/apps/v1" has five.
  if (segs.size() == 4 && segs[2] == "api") {
    version = segs[3];
  } else if (segs.size() == 5 && segs[2] == "apis") {
    group = segs[3];
    version = segs[4];
  }
  json paths = json::object();
  for (const ResourcePtr& info : resources) {
    // Kinds without a patch verb get the operation too: kubectl checks every kind it sends this way and
    // would otherwise fall back to validating against the OpenAPI v2 document, which kubesim lacks.
    if (info->group != group || !info->Serves(version)) continue;
    const std::string prefix = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
    // The braces are literal OpenAPI path parameters, not format fields; the string is joined with
    // + and never goes through fmt.
    const std::string path =
        prefix + (info->namespaced ? "/namespaces/{namespace}/" : "/") + info->resource + "/{name}";
    json param = {{"name", "fieldValidation"},
                  {"in", "query"},
                  {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
    json op = {
        {"operationId", "patch" + info->kind},
        {"parameters", json::array({param})},
        {"responses", {{"200", {{"description", "OK"}}}}},
        {"x-kubernetes-action", "patch"},
        {"x-kubernetes-group-version-kind", {{"group", group}, {"version", version}, {"kind", info->kind}}}};
    paths[path] = {{"patch", std::move(op)}};
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", kServerVersion}}},
          {"paths", std::move(paths)},
          {"components", {{"schemas", json::object()}}}};
}

// Answers the fixed documents, or checks that the group and version exist and leaves the rest of
// the path to Resolve. A route without an answer thus has a served group version and at least one
// segment left.
Route RouteRequest(const std::vector<std::string>& segs, const Store& store, const std::string& host) {
  Route route;
  // Captures route by reference and returns a copy with the answer set, so a return through reply
  // or not_served ends the routing, while a plain return of route lets it go on to Resolve.
  auto reply = [&](int status, json body) {
    route.answer = std::make_pair(status, std::move(body));
    return route;
  };
  auto not_served = [&] { return reply(404, StatusJson(ResourceNotServed())); };
  if (segs.size() == 1 && segs[0] == "version") {
    return reply(200, {{"major", "1"},
                       {"minor", "32"},
                       {"gitVersion", kServerVersion},
                       {"gitCommit", ""},
                       {"gitTreeState", "clean"},
                       {"buildDate", "2025-01-01T00:00:00Z"},
                       {"goVersion", ""},
                       {"compiler", "gc"},
                       {"platform", "linux/amd64"}});
  }
  if (!segs.empty() && segs[0] == "api") {
    if (segs.size() == 1) {
      json versions = json::array({"v1"});
      json cidrs = json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", host}}});
      return reply(200,
                   {{"kind", "APIVersions"}, {"versions", versions}, {"serverAddressByClientCIDRs", cidrs}});
    }
    route.version = segs[1];
    // In "/api/v1/pods" segments 0 and 1 are the prefix and the version, so the resource starts at
    // index 2. Below "/apis" the group takes one more segment and the index is 3.
    route.rest = 2;
    if (route.version != "v1") return not_served();
    if (segs.size() == 2) return reply(200, ResourceList("v1", store.Resources(), "", "v1"));
    return route;
  }
  if (!segs.empty() && segs[0] == "apis") {
    const auto groups = store.Groups();
    if (segs.size() == 1) {
      json list = json::array();
      for (const auto& [name, versions] : groups) {
        // The core group has an empty name and is served under "/api", so it is left out of the
        // list of named groups.
        if (!name.empty()) list.push_back(GroupJson(name, versions));
      }
      return reply(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(list)}});
    }
    route.group = segs[1];
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == route.group; });
    if (route.group.empty() || g == groups.end()) return not_served();
    if (segs.size() == 2) {
      json out = GroupJson(route.group, g->second);
      out["kind"] = "APIGroup";
      out["apiVersion"] = "v1";
      return reply(200, std::move(out));
    }
    route.version = segs[2];
    route.rest = 3;
    // The version is checked before the segment count, so an unknown version is a 404 both for its
    // resource list and for everything below it.
    if (std::find(g->second.begin(), g->second.end(), route.version) == g->second.end()) return not_served();
    if (segs.size() == 3) {
      return reply(200, ResourceList(route.group + "/" + route.version, store.Resources(), route.group,
                                     route.version));
    }
    return route;
  }
  if (segs.size() >= 2 && segs[0] == "openapi" && segs[1] == "v3") return reply(200, OpenApiV3(segs, store));
  return not_served();
}
}  // namespace

// Entry point for each request. Health probes are answered first and return before the log line at
// the end, so they are not logged.
asio::awaitable<void> Api::Serve(http::ResponseWriter& w, http::Request& req) {
  const std::vector<std::string> segs = Split(req.path);
  Store& store = *opts_.store;
  if (segs.size() == 1 && (segs[0] == "healthz" || segs[0] == "livez" || segs[0] == "readyz")) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (co_await w.Write("ok")).IgnoreError();
    co_return;
  }
  Route route = RouteRequest(segs, store, req.host);
  if (!route.answer) {
    Call call{w, req, ParseQuery(req.raw_query), {}, "", false, WantsProtobufOnly(req.headers.Get("Accept"))};
    // An Error converts to true when it holds one, so this branch is the failure case and the call
    // is used only after it has been resolved.
    if (Error e = Resolve(call, segs, route)) {
      co_await WriteError(w, e);
    } else {
      co_await ServeResource(call);
    }
  } else {
    co_await WriteJson(w, route.answer->first, route.answer->second);
  }
  // Logged after the answer is complete because the status is known only then. A watch therefore
  // appears in the log when it ends, not when it starts.
  if (opts_.log_requests && opts_.log) {
    opts_.log(fmt::format("kubesim: {} {}{}{} {}", req.method, req.path, req.raw_query.empty() ? "" : "?",
                          req.raw_query, w.Status()));
  }
}

// Reads the segments after the group version as [watch] [namespaces NS] RESOURCE [NAME
// [SUBRESOURCE]] and fills the call's target. An error may leave the call partly filled, so it
// must not be served then.
Error Api::Resolve(Call& call, const std::vector<std::string>& segs, const Route& route) const {
  Store& store = *opts_.store;
  std::vector<std::string> r(segs.begin() + route.rest, segs.end());
  if (!r.empty() && r[0] == "watch") {
    call.watch_path = true;
    r.erase(r.begin());
  }
  std::string ns;
  // "namespaces" is both a prefix and a resource, and the third segment tells which. In
  // "namespaces/default/pods" it is a namespaced resource, so "default" becomes the namespace and
  // "pods" remains. In "namespaces/default/status" it is not, so all three stay and mean the
  // status of the object "default".
  if (r.size() >= 3 && r[0] == "namespaces") {
    ResourcePtr inner = store.Find(route.group, route.version, r[2]);
    if (inner && inner->namespaced) {
      ns = r[1];
      r.erase(r.begin(), r.begin() + 2);
    }
  }
  ResourcePtr info = r.empty() ? nullptr : store.Find(route.group, route.version, r[0]);
  // A namespaced resource without a namespace is accepted only without a name: "/api/v1/pods"
  // spans all namespaces, but "/api/v1/pods/web" cannot tell which "web" is meant. More than three
  // segments fit no form.
  if (!info || r.size() > 3 || (info->namespaced && ns.empty() && r.size() > 1)) return ResourceNotServed();
  call.target = Target{info, route.version, ns, r.size() > 1 ? r[1] : ""};
  call.subresource = r.size() > 2 ? r[2] : "";
  // The subresource must be empty, or be "status" or "scale" where the kind has it. Later code
  // relies on this and tests for just these two names.
  if ((call.subresource == "status" && !info->status_subresource) ||
      (call.subresource == "scale" && !info->scale_subresource) ||
      (!call.subresource.empty() && call.subresource != "status" && call.subresource != "scale")) {
    return ResourceNotServed();
  }
  return {};
}

// Sorts requests in a fixed order: watches, then lists, then all else. A GET with a name and a
// watch flag is a watch, so that test has to come before the others.
asio::awaitable<void> Api::ServeResource(Call& call) {
  const ResourceInfo& info = *call.target.info;
  const bool pb = call.protobuf;
  // A watch is the one answer that streams.
  if (call.req.method == "GET" && call.subresource.empty() &&
      (call.watch_path || Truthy(Get(call.query, "watch")))) {
    if (!info.HasVerb("watch")) {
      co_await WriteError(call.w, MethodNotSupported(info.group, info.resource, "watch"));
    } else if (pb) {
      // Watches stream JSON only.
      co_await WriteError(call.w, NotAcceptable());
    } else {
      co_await ServeWatch(call);
    }
    co_return;
  }
  if (call.req.method == "GET" && call.target.name.empty()) {
    // The first failure is carried along: a missing verb becomes the error of lo, and an error of
    // lo becomes the error of page. The store is not asked after a failure, and one check below
    // covers all three steps.
    Error err;
    if (!info.HasVerb("list")) err = MethodNotSupported(info.group, info.resource, "list");
    auto lo = err ? Result<ListOptions>(err) : ListOptionsOf(call.query);
    auto page = lo.ok() ? opts_.store->ListObjects(call.target, *lo) : Result<ListPage>(lo.error());
    if (!page.ok()) {
      co_await WriteError(call.w, pb, page.error());
      co_return;
    }
    // The protobuf encoder takes a JSON tree, so here the objects are copied into one. JSON
    // answers avoid the copies through ListText.
    if (pb) {
      json items = json::array();
      for (const ObjectPtr& obj : page->items) items.push_back(*obj);
      json list = json::object();
      list["apiVersion"] = page->api_version;
      list["kind"] = page->kind;
      list["metadata"] = page->metadata;
      list["items"] = std::move(items);
      co_await WriteProtobuf(call.w, 200, list);
      co_return;
    }
    call.w.Header().Set("Content-Type", "application/json");
    call.w.Header().Set("Cache-Control", "no-cache, private");
    call.w.WriteHeader(200);
    (co_await call.w.Write(ListText(info, *page))).IgnoreError();
    co_return;
  }
  std::string body;
  if (call.req.method != "GET") {
    auto text = co_await call.req.body.ReadAll(kMaxBody);
    if (!text.ok()) {
      // Too large is 413 whether the length was declared or the chunks ran past the limit.
      Error err = EntityTooLarge();
      if (!Is(text.error(), http::BodyTooLarge())) {
        err = BadRequest(fmt::format("reading the request body: {}", text.error()));
      }
      co_await WriteError(call.w, pb, err);
      co_return;
    }
    body = std::move(text).value();
  }
  // The number counts only when the result is a value; for an error the code is taken from the
  // error itself.
  auto [status, result] = co_await AdmitAndDispatch(call, body);
  if (result.ok() && call.req.method != "GET" && opts_.sync) {
    // Acknowledged only once durable. The journal's thread syncs; writers that finish together share it.
    auto executor = co_await asio::this_coro::executor;
    // With room for one signal, a callback that runs before the receive below leaves its signal in
    // the channel and the wait ends at once. The callback shares ownership of channel and error,
    // so both exist however late it runs.
    auto synced = std::make_shared<Signal>(executor, 1);
    auto sync_error = std::make_shared<Error>();
    opts_.sync([synced, sync_error](Error e) {
      *sync_error = std::move(e);  // published by the channel's send
      (void)synced->try_send(boost::system::error_code());
    });
    co_await synced->async_receive(asio::as_tuple(asio::use_awaitable));
    // A failed sync turns a successful result into an error, so the client is not told that a
    // change was kept when it may be lost.
    if (*sync_error) result = InternalError(fmt::format("the change was not saved: {}", sync_error->Text()));
  }
  if (!result.ok()) {
    co_await WriteError(call.w, pb, result.error());
  } else {
    co_await WriteAnswer(call.w, pb, status, *result);
  }
}

namespace {

// The object a POST or PUT body holds.
Result<json> DecodeObject(const http::Request& req, const ResourceInfo& info, const Target& t,
                          const std::string& subresource, const std::string& body) {
  const std::string media = MediaType(req.headers.Get("Content-Type"));
  // A kind without a protobuf message is refused before decoding. Scale is exempt because its body
  // is a Scale, so whether the parent kind has a message says nothing about it.
  if (media == kProtobufMediaType && subresource != "scale" &&
      !HasProtobufMessage(info.ApiVersion(t.version), info.kind)) {
    return UnsupportedMediaType(media, "application/json, application/yaml");
  }
  auto decoded = DecodeBody(body, req.headers.Get("Content-Type"));
  if (!decoded.ok()) return decoded;
  if (!decoded->is_object()) return BadRequest("the body of the request is not an object");
  return decoded;
}

// nullopt covers a missing header and every other type, server-side apply among them. Dispatch
// turns it into an unsupported media type error.
std::optional<PatchType> PatchTypeOf(std::string_view content_type) {
  const std::string media = MediaType(content_type);
  if (media == "application/merge-patch+json") return PatchType::kMerge;
  if (media == "application/json-patch+json") return PatchType::kJson;
  if (media == "application/strategic-merge-patch+json") return PatchType::kStrategic;
  return std::nullopt;
}

// The patch applied to `current`, as the store applies it.
Result<json> Patched(const ResourceInfo& info, const json& current, PatchType type, const std::string& body) {
  auto patch = ParseJsonBounded(body);
  if (!patch.ok()) return patch.error();
  Result<json> out = json();
  switch (type) {
    case PatchType::kMerge:
      if (!patch->is_object()) return BadRequest("merge patch is not an object");
      out = MergePatch(current, *patch);
      break;
    case PatchType::kJson:
      out = JsonPatch(current, *patch);
      break;
    case PatchType::kStrategic:
      // Only kinds with the strategic_merge flag take this patch type; for the others it is
      // refused here.
      if (!info.strategic_merge) return BadRequest("strategic merge patch is not served for this kind");
      out = StrategicMergePatch(current, *patch, info.kind);
      break;
  }
  // A JSON Patch may replace the root itself (path ""), for example with a number, which would
  // leave something that is no API object.
  if (out.ok() && !out->is_object()) return BadRequest("the patched object is not an object");
  return out;
}

}  // namespace

// Asks the webhooks where they apply, then dispatches. Errors found while preparing the review are
// not reported from here: the request goes to Dispatch without an admitted object, and Dispatch
// meets and words the same error. A refusal by a webhook is returned with status 0, as the error
// holds the code.
asio::awaitable<std::pair<int, Result<json>>> Api::AdmitAndDispatch(Call& call, const std::string& body) {
  const http::Request& req = call.req;
  const Target& t = call.target;
  const ResourceInfo& info = *t.info;
  Store& store = *opts_.store;
  Admission* admission = opts_.admission.get();
  std::optional<AdmissionOperation> op;
  // Combinations that fit no operation, such as a POST to a named object or a PUT without a name,
  // leave op empty and go straight to Dispatch, which refuses them.
  if (req.method == "POST" && t.name.empty()) op = AdmissionOperation::kCreate;
  if ((req.method == "PUT" || req.method == "PATCH") && !t.name.empty()) op = AdmissionOperation::kUpdate;
  if (req.method == "DELETE" && call.subresource.empty()) op = AdmissionOperation::kDelete;
  const char* verb = req.method == "POST"    ? "create"
                     : req.method == "PUT"   ? "update"
                     : req.method == "PATCH" ? "patch"
                     : t.name.empty()        ? "deletecollection"
                                             : "delete";
  // Reviews are answers, not stored objects; webhook configurations are never sent to webhooks, so that
  // a broken webhook cannot keep its own configuration from being mended. What the store refuses anyway
  // (a verb the kind lacks, a namespaced create without a namespace) is refused without asking.
  if (!admission || !op || info.group == "authorization.k8s.io" ||
      info.group == "admissionregistration.k8s.io" || !info.HasVerb(verb) ||
      (info.namespaced && t.ns.empty() && *op == AdmissionOperation::kCreate) ||
      !admission->Wants(*op, info, t.version, call.subresource)) {
    co_return Dispatch(call, body, nullptr);
  }
  bool dry_run = Get(call.query, "dryRun") == "All";
  // Delete options in the body can ask for a dry run too. They are read here as well as in
  // Dispatch, because webhooks must learn of the dry run before they are called. A body that does
  // not decode is passed over here and refused by Dispatch.
  if (*op == AdmissionOperation::kDelete && !body.empty()) {
    auto options = DecodeBody(body, req.headers.Get("Content-Type"));
    if (options.ok() && options->is_object()) {
      if (auto d = options->find("dryRun"); d != options->end() && d->is_array()) {
        dry_run = dry_run || std::find(d->begin(), d->end(), "All") != d->end();
      }
    }
  }
  const bool scale = call.subresource == "scale";
  // Reads the object in the shape the request writes: the Scale for the scale subresource, the
  // whole object otherwise. It is a lambda because every attempt below has to read afresh.
  auto current = [&]() { return scale ? store.GetScale(t) : store.Get(t); };

  if (*op == AdmissionOperation::kDelete && t.name.empty()) {
    // A collection is admitted object by object; one refusal refuses the whole request.
    auto lo = ListOptionsOf(call.query);
    auto list = lo.ok() ? store.List(t, *lo) : Result<json>(lo.error());
    if (list.ok() && list->contains("items")) {
      for (const json& item : (*list)["items"]) {
        // The request may span all namespaces, so each item brings its own namespace along with
        // its name; only resource and version are taken from the request's target.
        Target one = t;
        one.ns = MetaString(item, "namespace");
        one.name = MetaString(item, "name");
        auto admitted = co_await admission->Admit(AdmissionRequest{one, "", *op, nullptr, item, dry_run});
        if (!admitted.ok()) co_return std::pair<int, Result<json>>{0, admitted.error()};
      }
    }
    // Reached when every listed object was admitted, and also when the options or the list failed;
    // in that case Dispatch runs into the failure again and reports it.
    co_return Dispatch(call, body, nullptr);
  }

  // A PATCH is made again from the object as it is now when another write came between (as the API
  // server retries patches), unless the patch itself named the version it expected.
  for (int attempt = 0;; ++attempt) {
    AdmissionRequest ar{t, call.subresource, *op, nullptr, nullptr, dry_run};
    bool retryable = false;
    if (*op == AdmissionOperation::kCreate) {
      auto obj = DecodeObject(req, info, t, call.subresource, body);
      if (!obj.ok()) co_return Dispatch(call, body, nullptr);
      // A body may leave the namespace out and rely on the path. It is filled in so that the
      // webhooks see the namespace the object will have.
      if (info.namespaced && MetaString(*obj, "namespace").empty()) SetPath(*obj, "metadata.namespace", t.ns);
      ar.object = std::move(obj).value();
    } else {
      auto old = current();
      // The store answers for what cannot be admitted (a missing object, a body it refuses).
      if (!old.ok()) co_return Dispatch(call, body, nullptr);
      ar.old_object = std::move(old).value();
      if (req.method == "PUT") {
        auto obj = DecodeObject(req, info, t, call.subresource, body);
        if (!obj.ok()) co_return Dispatch(call, body, nullptr);
        ar.object = std::move(obj).value();
      } else if (req.method == "PATCH") {
        auto type = PatchTypeOf(req.headers.Get("Content-Type"));
        auto patched = type ? Patched(info, ar.old_object, *type, body) : Result<json>(BadRequest(""));
        if (!patched.ok()) co_return Dispatch(call, body, nullptr);
        // Say the object is at version 41. A patch that only adds a label leaves 41 in the result,
        // so a conflict may be retried. A patch naming 40 does not match, and its conflict is
        // returned. One naming 41 is retried at most once more: with the object now at 42 the
        // versions differ.
        retryable = MetaString(*patched, "resourceVersion") == MetaString(ar.old_object, "resourceVersion");
        ar.object = std::move(patched).value();
      }
    }
    auto admitted = co_await admission->Admit(std::move(ar));
    if (!admitted.ok()) co_return std::pair<int, Result<json>>{0, admitted.error()};
    // The pointer refers to this round's result and is used only within the call. A delete has no
    // object to write, so it passes null and Dispatch works from the request alone.
    auto answer = Dispatch(call, body, *op == AdmissionOperation::kDelete ? nullptr : &*admitted);
    // Attempts count from 0, so a PATCH is tried five times at most and the conflict of the fifth
    // is returned. Each round reads the object, applies the patch and calls the webhooks again,
    // since they must judge the object that is really written.
    if (retryable && attempt < 4 && !answer.second.ok() && StatusCode(answer.second.error()) == 409) continue;
    co_return answer;
  }
}

// Carries out one resolved request on the store. It is a plain function and does not suspend. With
// admitted set, that object is written in place of the one in the body; with null the body is
// decoded here. Methods are checked against the shape of the path first, then against the verbs of
// the kind.
std::pair<int, Result<json>> Api::Dispatch(Call& call, const std::string& body, const json* admitted) {
  Store& store = *opts_.store;
  const http::Request& req = call.req;
  const Target& t = call.target;
  const ResourceInfo& info = *t.info;
  const bool named = !t.name.empty();
  const bool dry_run = Get(call.query, "dryRun") == "All";
  const WriteOptions wo{.dry_run = dry_run};
  using Answer = std::pair<int, Result<json>>;
  // The 0 is a placeholder: ServeResource takes the code of a failed answer from the error.
  auto fail = [](Error e) { return Answer{0, std::move(e)}; };
  // Gives an empty Error when the kind has the verb, so callers can test the result directly.
  auto refuse = [&](std::string_view verb) -> Error {
    if (info.HasVerb(verb)) return {};
    return MethodNotSupported(info.group, info.resource, verb);
  };
  auto object_body = [&]() -> Result<json> {
    if (admitted) return *admitted;
    return DecodeObject(req, info, t, call.subresource, body);
  };
  if (req.method == "GET") {
    // Lists are written by ServeResource.
    if (Error e = refuse("get")) return fail(e);
    if (call.subresource == "scale") return {200, store.GetScale(t)};
    return {200, store.Get(t)};
  }

  if (req.method == "POST") {
    if (named) return fail(MethodNotSupported(info.group, info.resource, "create"));
    if (Error e = refuse("create")) return fail(e);
    if (info.namespaced && t.ns.empty()) return fail(ResourceNotServed());
    auto obj = object_body();
    if (!obj.ok()) return fail(obj.error());
    // Reviews share the create path up to this point but are answered at once and not stored.
    if (info.group == "authorization.k8s.io") return {201, Review(t, *obj)};
    return {201, store.Create(t, std::move(obj).value(), wo)};
  }

  if (req.method == "PUT") {
    if (!named) return fail(MethodNotSupported(info.group, info.resource, "update"));
    if (Error e = refuse("update")) return fail(e);
    auto obj = object_body();
    if (!obj.ok()) return fail(obj.error());
    if (call.subresource == "scale") return {200, store.UpdateScale(t, *obj, wo)};
    // Tells the store which part is written. Resolve has let through only "status" and "scale",
    // and scale has returned above, so anything but status is the main object.
    const Subresource sub = call.subresource == "status" ? Subresource::kStatus : Subresource::kNone;
    return {200, store.Update(t, std::move(obj).value(), sub, wo)};
  }

  if (req.method == "PATCH") {
    if (!named) return fail(MethodNotSupported(info.group, info.resource, "patch"));
    if (Error e = refuse("patch")) return fail(e);
    const std::string media = MediaType(req.headers.Get("Content-Type"));
    // Checked before the admitted object is used. Parameters are already stripped from media, and
    // stripping them again in PatchTypeOf changes nothing.
    const std::optional<PatchType> type = PatchTypeOf(media);
    if (!type) {
      // Server-side apply (application/apply-patch+yaml) is not served.
      return fail(UnsupportedMediaType(
          media, info.strategic_merge ? "application/json-patch+json, application/merge-patch+json, "
                                        "application/strategic-merge-patch+json"
                                      : "application/json-patch+json, application/merge-patch+json"));
    }
    const Subresource sub = call.subresource == "status" ? Subresource::kStatus : Subresource::kNone;
    // The patch is already contained in the admitted object, so the body must not be applied
    // again: a JSON Patch that appends to an array would append twice.
    if (admitted) {
      // The patched object as admission left it, written whole.
      if (call.subresource == "scale") return {200, store.UpdateScale(t, *admitted, wo)};
      return {200, store.Update(t, *admitted, sub, wo)};
    }
    auto patch_doc = ParseJsonBounded(body);
    if (!patch_doc.ok()) return fail(BadRequest(fmt::format("error decoding patch: {}", patch_doc.error())));
    const json patch = std::move(patch_doc).value();
    if (call.subresource == "scale") return {200, store.PatchScale(t, *type, patch, wo)};
    return {200, store.Patch(t, *type, patch, sub, wo)};
  }

  if (req.method == "DELETE") {
    // Status and scale are parts of an object and cannot be deleted on their own.
    if (!call.subresource.empty()) return fail(MethodNotSupported(info.group, info.resource, "delete"));
    DeleteOptions o;
    o.dry_run = dry_run;
    o.propagation = Get(call.query, "propagationPolicy");
    // The older orphanDependents counts only when propagationPolicy is absent from the query: a
    // true value means "Orphan", any other non-empty value "Background".
    if (const std::string orphan = Get(call.query, "orphanDependents");
        !orphan.empty() && o.propagation.empty()) {
      o.propagation = Truthy(orphan) ? "Orphan" : "Background";
    }
    if (const std::string grace = Get(call.query, "gracePeriodSeconds"); !grace.empty()) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(grace.data(), grace.data() + grace.size(), v);
      // The number must take up the whole value: "30" is accepted, while "30s" stops before the
      // "s" and is refused. A value too large for 64 bits sets ec and is refused too.
      if (ec != std::errc() || end != grace.data() + grace.size())
        return fail(BadRequest(fmt::format("invalid gracePeriodSeconds {:?}", grace)));
      o.grace_period_seconds = v;
    }
    // Options in the body are read after the query and override it, with propagationPolicy again
    // ahead of orphanDependents. Fields of the wrong type are ignored. Dry run is the exception:
    // either place can switch it on, and neither can switch it off.
    if (!body.empty()) {
      auto options = DecodeBody(body, req.headers.Get("Content-Type"));
      if (!options.ok()) return fail(options.error());
      if (options->is_object()) {
        if (auto p = options->find("propagationPolicy"); p != options->end() && p->is_string()) {
          o.propagation = p->get<std::string>();
        } else if (auto od = options->find("orphanDependents"); od != options->end() && od->is_boolean()) {
          o.propagation = od->get<bool>() ? "Orphan" : "Background";
        }
        if (auto g = options->find("gracePeriodSeconds"); g != options->end() && g->is_number_integer()) {
          o.grace_period_seconds = g->get<int64_t>();
        }
        if (const json* uid = GetPath(*options, "preconditions.uid"); uid && uid->is_string()) {
          o.precondition_uid = uid->get<std::string>();
        }
        if (const json* rv = GetPath(*options, "preconditions.resourceVersion"); rv && rv->is_string()) {
          o.precondition_rv = rv->get<std::string>();
        }
        if (auto d = options->find("dryRun"); d != options->end() && d->is_array()) {
          o.dry_run = o.dry_run || std::find(d->begin(), d->end(), "All") != d->end();
        }
      }
    }
    // Without a name the request deletes a collection, which is a verb of its own. The options
    // read above apply to both forms.
    if (!named) {
      if (Error e = refuse("deletecollection")) return fail(e);
      auto lo = ListOptionsOf(call.query);
      if (!lo.ok()) return fail(lo.error());
      return {200, store.DeleteCollection(t, *lo, o)};
    }
    if (Error e = refuse("delete")) return fail(e);
    return {200, store.Delete(t, o)};
  }

  // Reached by methods not handled above; the method's own name stands in for the verb in the
  // message.
  return fail(MethodNotSupported(info.group, info.resource, req.method));
}

namespace {

// Why a watch was woken. The timer callbacks set a flag and then poke the channel, possibly from
// another thread, hence the atomics. The callbacks share ownership, so one that fires late still
// finds the flags.
struct WatchFlags {
  std::atomic<bool> timed_out{false};
  std::atomic<bool> bookmark_due{false};
};

// A failed send is ignored on purpose: the channel holds one signal, so a full channel means a
// wake-up is already pending. The watch loop looks at everything after each wake-up, so many pokes
// may merge into one.
void Poke(const std::shared_ptr<Signal>& ch) { (void)ch->try_send(boost::system::error_code()); }

// Watch events are separated by newlines, so each ends with one.
std::string ErrorEventLine(const json& status) {
  json event = {{"type", "ERROR"}, {"object", status}};
  return event.dump() + "\n";
}

}  // namespace

// Checks the parameters, registers with the store, sends the initial events, then loops: drain,
// write, maybe a bookmark, wait. Errors found before the stream starts are ordinary error answers;
// afterwards the status is already sent, so they can only be events in the stream.
asio::awaitable<void> Api::ServeWatch(Call& call) {
  Store& store = *opts_.store;
  const Target& t = call.target;
  const ResourceInfo& info = *t.info;

  auto ls = labels::Selector::Parse(Get(call.query, "labelSelector"));
  if (!ls.ok()) {
    co_await WriteError(call.w, BadRequest(fmt::format("unable to parse requirement: {}", ls.error())));
    co_return;
  }
  auto fs = fields::Selector::Parse(Get(call.query, "fieldSelector"));
  if (!fs.ok()) {
    co_await WriteError(call.w, BadRequest(fs.error().Text()));
    co_return;
  }
  if (Error e = CheckFieldSelector(info, *fs)) {
    co_await WriteError(call.w, e);
    co_return;
  }
  fields::Selector field_sel = *fs;
  // A watch on one object becomes a watch on the resource with an extra metadata.name term. The
  // name is cleared from the store's target below, so picking out the one object is left to the
  // encoder.
  if (!t.name.empty()) {
    std::vector<fields::Term> terms = field_sel.terms();
    terms.push_back({"metadata.name", true, t.name});
    field_sel = fields::Selector::FromTerms(std::move(terms));
  }
  const bool bookmarks = Truthy(Get(call.query, "allowWatchBookmarks"));
  const bool initial_events = Truthy(Get(call.query, "sendInitialEvents"));
  std::optional<uint64_t> timeout;
  // A value ParseVersion cannot read leaves the timeout unset, as if none had been given.
  if (const std::string ts = Get(call.query, "timeoutSeconds"); !ts.empty()) timeout = ParseVersion(ts);

  auto executor = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Signal>(executor, 1);
  auto flags = std::make_shared<WatchFlags>();

  Target watch_target = t;
  watch_target.name.clear();
  // Registered before anything is sent, so changes made while the initial events are being written
  // wait in the watcher. The callback owns the channel and touches nothing of this coroutine's
  // frame.
  auto start = store.Watch(watch_target, Get(call.query, "resourceVersion"), [ch] { Poke(ch); });

  call.w.Header().Set("Content-Type", "application/json");
  call.w.Header().Set("Cache-Control", "no-cache, private");
  if (!start.ok()) {
    const StatusError* s = AsStatus(start.error());
    // Any error but 410 is still an ordinary answer, which is possible because no status has been
    // written yet.
    if (!s || s->code != 410) {
      co_await WriteError(call.w, start.error());
      co_return;
    }
    // An expired version is reported inside the stream, as the API server does.
    call.w.WriteHeader(200);
    (co_await call.w.Flush()).IgnoreError();
    (co_await call.w.Write(ErrorEventLine(s->ToJson()))).IgnoreError();
    co_return;
  }
  WatcherPtr watcher = start->watcher;

  const WatchEncoder encoder(info, t.version, *ls, field_sel);

  // Wakes the loop when the request is cancelled; without it a quiet watch would stay in its wait
  // after the client had gone. The registration is held until the coroutine ends.
  Registration on_done = call.req.ctx.OnDone([ch] { Poke(ch); });
  TimerPtr timeout_timer, bookmark_timer;
  if (timeout) {
    timeout_timer = opts_.clock->AfterFunc(std::chrono::seconds(*timeout), [flags, ch] {
      flags->timed_out = true;
      Poke(ch);
    });
  }
  // A bookmark timer fires once, so it is armed anew after each bookmark. The outer lambda borrows
  // the frame and runs only in this coroutine; the inner one owns what it uses, as it runs from
  // the clock.
  auto arm_bookmark = [&] {
    bookmark_timer = opts_.clock->AfterFunc(opts_.bookmark_interval, [flags, ch] {
      flags->bookmark_due = true;
      Poke(ch);
    });
  };
  if (bookmarks) arm_bookmark();

  call.w.WriteHeader(200);
  std::string out;
  for (const Event& e : start->initial) out += encoder.Render(e);
  // Marks the end of the initial events at the version they were taken at. It is sent only if the
  // client asked for both initial events and bookmarks.
  if (initial_events && bookmarks) out += encoder.Bookmark(start->rv, true);
  Error err = out.empty() ? Error() : co_await call.w.Write(out);
  // Flushed even when there were no initial events, so that the client gets the headers and knows
  // the watch has begun.
  if (!err) err = co_await call.w.Flush();

  while (!err) {
    // Tested at the top because every wake-up leads back here, whatever its cause.
    if (call.req.ctx.Done() || flags->timed_out) break;
    bool overflowed = false, closed = false;
    std::deque<Event> events = watcher->Drain(overflowed, closed);
    out.clear();
    for (const Event& e : events) out += encoder.Render(e);
    // The events still drained go out first, then a 410 as the last line. The client has missed
    // changes and must list again, so the loop ends below.
    if (overflowed) {
      out += ErrorEventLine(
          StatusError(410, "Expired", "the watcher fell too far behind and was dropped; list again", nullptr)
              .ToJson());
    }
    if (!out.empty()) {
      err = co_await call.w.Write(out);
      if (!err) err = co_await call.w.Flush();
    }
    // A closed watcher may still have handed over events, so this test comes after they have been
    // written.
    if (err || overflowed || closed) break;
    // The flag is taken and cleared in one step, so a timer firing at the same moment is not lost.
    if (flags->bookmark_due.exchange(false)) {
      // Progress gives a version only if no events wait for this watcher. A bookmark tells the
      // client it has seen everything up to that version, so sent ahead of waiting events it would
      // make a resuming client skip them.
      if (auto rv = store.Progress(watcher)) {
        err = co_await call.w.Write(encoder.Bookmark(*rv, false));
        if (!err) err = co_await call.w.Flush();
        arm_bookmark();
      } else {
        flags->bookmark_due = true;  // events are waiting: send them first
        // Goes back to draining without waiting: the poke for the waiting events may already have
        // been used up.
        continue;
      }
    }
    // A poke that arrived after the drain above is held in the channel, so this returns at once
    // and no event is left lying.
    co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Every way out of the loop ends here. The timers are stopped and the watcher is taken out of
  // the store, which would otherwise go on queueing events for a reader that is gone.
  if (timeout_timer) timeout_timer->Stop();
  if (bookmark_timer) bookmark_timer->Stop();
  store.Unwatch(watcher);
}

}  // namespace quarvel::tools::kubesim
