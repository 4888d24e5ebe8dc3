/*
 * Turns kubeconfig YAML, or the service account of a pod, into the RestConfig a client connects
 * with. Each document goes through MergeDocument into one Merged, and Build then follows the
 * chosen context to its cluster and user and copies their fields out. Merging ends before Build
 * starts, so a context from one file can name a cluster or user from another. LoadRestConfig picks
 * the source; ApplyClientRateLimits is a separate step for its caller to run on the result.
 */
#include "lib/kube/config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/core/base64.h"

namespace quarvel::kube {
namespace {

namespace fs = std::filesystem;

// `what` only words the error, so that a failed read says which kind of file was wanted as well as
// its path.
Result<std::string> ReadFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("reading {} {}: {}", what, path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An empty path stays empty, because the callers pass fields that may be absent and an empty
// result means "not set". With dir "/etc/kube", "ca.crt" becomes "/etc/kube/ca.crt" while
// "/ca.crt" is returned unchanged.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).string();
}

// A missing key, a list or a mapping all read as an empty string, so callers cannot tell them from
// an empty value. The node is const, and with yaml-cpp that makes the lookup leave the document as
// it is instead of adding the key.
std::string Scalar(const YAML::Node& node, const char* key) {
  const YAML::Node v = node[key];
  if (!v || !v.IsScalar()) return {};
  return v.as<std::string>();
}

// The named entries of one section ("clusters", "users", "contexts"), each with the directory of the file
// that defined it, first definition kept.
struct Entry {
  // A YAML::Node is a handle that shares ownership of the parsed tree, so an entry stays usable
  // after the document it came from goes out of scope.
  YAML::Node body;
  std::string dir;
};
// The sum of the documents read so far. Build only reads it.
struct Merged {
  std::map<std::string, Entry> clusters, users, contexts;
  std::string current_context;
};

Error MergeSection(const YAML::Node& doc, const char* section, const char* body_key, const std::string& dir,
                   std::map<std::string, Entry>& into) {
  const YAML::Node list = doc[section];
  // A section that is absent or written with no value counts as empty; any other value that is not
  // a list is an error.
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return Errorf("kubeconfig: \"{}\" is not a list", section);
  for (const YAML::Node& item : list) {
    std::string name = Scalar(item, "name");
    if (name.empty()) return Errorf("kubeconfig: an entry of \"{}\" has no name", section);
    // Skipping a known name is what makes the first definition win, between files and also within
    // one list.
    if (into.count(name)) continue;
    YAML::Node body = item[body_key];
    // An entry without a body is stored as an empty mapping, so that Build can look up fields in
    // it and report what is missing in its own words.
    into.emplace(name, Entry{body ? body : YAML::Node(YAML::NodeType::Map), dir});
  }
  return {};
}

Error MergeDocument(const std::string& text, const std::string& dir, const std::string& source, Merged& m) {
  YAML::Node doc;
  try {
    // Marks in yaml-cpp count from 0, so both numbers get 1 added to match what an editor shows.
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The message of yaml-cpp names a position, never the document's content.
    return Errorf("kubeconfig {}: invalid YAML at line {}, column {}", source, e.mark.line + 1,
                  e.mark.column + 1);
  }
  // Empty text parses to a null document, which adds nothing and is not an error.
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return Errorf("kubeconfig {}: not a mapping", source);
  try {
    // Each tuple gives the list's key, the key of the body inside an item, and the map to fill: an
    // item of "clusters" keeps its fields under "cluster".
    for (auto [section, key, into] :
         {std::tuple{"clusters", "cluster", &m.clusters}, std::tuple{"users", "user", &m.users},
          std::tuple{"contexts", "context", &m.contexts}}) {
      if (Error err = MergeSection(doc, section, key, dir, *into)) return Errorf("{} ({})", err, source);
    }
    // Only the first non-empty current-context is taken; later documents cannot replace it.
    if (m.current_context.empty()) m.current_context = Scalar(doc, "current-context");
  } catch (const YAML::Exception& e) {
    // Reached when an entry has the wrong shape, for instance a plain string where a mapping with
    // a name is expected. Only the line is reported, not the text found there.
    return Errorf("kubeconfig {}: malformed entry at line {}", source, e.mark.line + 1);
  }
  return {};
}

// Inline "-data" fields hold base64 of PEM.
Result<std::string> DecodeData(const std::string& b64, const std::string& field, const std::string& owner) {
  // The error names the field and its owner but leaves out the value, which may be a private key.
  auto bytes = Base64Decode(b64);
  if (!bytes.ok()) return Errorf("kubeconfig {}: {} is not valid base64", owner, field);
  return std::string(bytes->begin(), bytes->end());
}

// Resolves names in the order context, cluster, user, and stops at the first one that is missing.
// The override, when given, replaces current-context entirely.
Result<RestConfig> Build(const Merged& m, const std::string& context_override) {
  std::string context_name = context_override.empty() ? m.current_context : context_override;
  if (context_name.empty()) return New("kubeconfig: no current-context is set");
  auto ctx_it = m.contexts.find(context_name);
  if (ctx_it == m.contexts.end()) return Errorf("kubeconfig: context \"{}\" not found", context_name);
  const YAML::Node& ctx = ctx_it->second.body;
  std::string cluster_name = Scalar(ctx, "cluster");
  std::string user_name = Scalar(ctx, "user");

  RestConfig cfg;
  cfg.ns = Scalar(ctx, "namespace");

  auto cl_it = m.clusters.find(cluster_name);
  if (cl_it == m.clusters.end())
    return Errorf("kubeconfig: cluster \"{}\" of context \"{}\" not found", cluster_name, context_name);
  const YAML::Node& cl = cl_it->second.body;
  // Relative paths resolve against the directory of the file that defined this entry, which can
  // differ between the cluster and the user of one context.
  const std::string& cl_dir = cl_it->second.dir;
  cfg.host = Scalar(cl, "server");
  if (cfg.host.empty()) return Errorf("kubeconfig: cluster \"{}\" has no server", cluster_name);
  std::string owner = fmt::format("cluster \"{}\"", cluster_name);
  if (std::string d = Scalar(cl, "certificate-authority-data"); !d.empty()) {
    auto pem = DecodeData(d, "certificate-authority-data", owner);
    if (!pem.ok()) return pem.error();
    cfg.tls.ca_data = std::move(*pem);
  }
  cfg.tls.ca_file = Resolve(cl_dir, Scalar(cl, "certificate-authority"));
  // Only the exact text "true" turns verification off; "True", "yes" or a missing field leave it
  // on.
  cfg.tls.insecure = Scalar(cl, "insecure-skip-tls-verify") == "true";
  cfg.tls.server_name = Scalar(cl, "tls-server-name");

  // A context may name no user: the configuration then carries the cluster's settings and no
  // credentials.
  if (user_name.empty()) return cfg;
  auto u_it = m.users.find(user_name);
  if (u_it == m.users.end())
    return Errorf("kubeconfig: user \"{}\" of context \"{}\" not found", user_name, context_name);
  const YAML::Node& u = u_it->second.body;
  const std::string& u_dir = u_it->second.dir;
  // Login methods that cannot be honoured are errors here, rather than being dropped and leaving a
  // client that sends no credentials. An explicit null counts as not set.
  if (u["exec"] && !u["exec"].IsNull())
    return Errorf("kubeconfig user \"{}\" uses an exec credential plugin, which is not supported", user_name);
  if (u["auth-provider"] && !u["auth-provider"].IsNull()) {
    std::string provider = u["auth-provider"].IsMap() ? Scalar(u["auth-provider"], "name") : "";
    return Errorf("kubeconfig user \"{}\" uses the auth provider \"{}\", which is not supported", user_name,
                  provider);
  }
  if (u["username"] || u["password"])
    return Errorf("kubeconfig user \"{}\" uses basic authentication, which is not supported", user_name);
  // From here on `owner` names the user, so that the decoding errors below point at the right
  // entry.
  owner = fmt::format("user \"{}\"", user_name);
  cfg.bearer_token = Scalar(u, "token");
  cfg.bearer_token_file = Resolve(u_dir, Scalar(u, "tokenFile"));
  if (std::string d = Scalar(u, "client-certificate-data"); !d.empty()) {
    auto pem = DecodeData(d, "client-certificate-data", owner);
    if (!pem.ok()) return pem.error();
    cfg.tls.cert_data = std::move(*pem);
  }
  if (std::string d = Scalar(u, "client-key-data"); !d.empty()) {
    auto pem = DecodeData(d, "client-key-data", owner);
    if (!pem.ok()) return pem.error();
    cfg.tls.key_data = std::move(*pem);
  }
  cfg.tls.cert_file = Resolve(u_dir, Scalar(u, "client-certificate"));
  cfg.tls.key_file = Resolve(u_dir, Scalar(u, "client-key"));
  // A certificate and its key may come from different kinds of source, for example inline
  // certificate data with a key file; what counts is that both are there or neither is.
  bool has_cert = !cfg.tls.cert_data.empty() || !cfg.tls.cert_file.empty();
  bool has_key = !cfg.tls.key_data.empty() || !cfg.tls.key_file.empty();
  if (has_cert != has_key)
    return Errorf(
        "kubeconfig user \"{}\" has a client certificate without its key, or a key without its "
        "certificate",
        user_name);
  return cfg;
}

// Splits at colons and drops empty pieces, so "a::b:" gives "a" and "b", and an empty list gives
// nothing.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The condition is <= so that the piece after the last colon is handled too. When no colon is
  // left, `end` is the size and the next start lies beyond it, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv returns can change when the environment does.
    return std::string(v);
  };
}

Result<RestConfig> ParseKubeconfig(const std::string& text, const std::string& dir,
                                   const std::string& context) {
  Merged m;
  // Errors call the source "text", since there is no file name to give.
  if (Error err = MergeDocument(text, dir, "text", m)) return err;
  return Build(m, context);
}

Result<RestConfig> LoadKubeconfigFiles(const std::string& path_list, const std::string& context) {
  Merged m;
  bool any = false;
  std::vector<std::string> paths = SplitList(path_list);
  for (const std::string& path : paths) {
    std::error_code ec;
    // Only a real list may have missing files. A single path goes on to ReadFile, so its absence
    // is reported with the system's reason. The error_code overload keeps exists from throwing.
    if (paths.size() > 1 && !fs::exists(path, ec)) continue;
    auto text = ReadFile(path, "kubeconfig");
    if (!text.ok()) return text.error();
    any = true;
    // Made absolute, so that the paths resolved against it no longer depend on the working
    // directory: "conf/a" read from "/work" gives "/work/conf".
    std::string dir = fs::absolute(fs::path(path)).parent_path().string();
    if (Error err = MergeDocument(*text, dir, path, m)) return err;
  }
  // Reached when the list held no path at all or none of its files exists.
  if (!any) return Errorf("no kubeconfig file found in \"{}\"", path_list);
  return Build(m, context);
}

Result<RestConfig> InClusterConfig(const InClusterOptions& options) {
  EnvLookup env = options.env ? options.env : ProcessEnv();
  std::string host = env("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = env("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.empty() || port.empty())
    return New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
        "be "
        "defined");
  fs::path dir(options.account_dir);
  RestConfig cfg;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  cfg.host = fmt::format("https://{}:{}", host, port);
  cfg.bearer_token_file = (dir / "token").string();
  // Read here only to fail early when the token is missing; the text is not kept, and the
  // configuration carries the path so that a rotated token is picked up.
  auto token = ReadFile(cfg.bearer_token_file, "service account token");
  if (!token.ok()) return token.error();
  std::error_code ec;
  // The CA and the namespace are optional: without their files the fields stay empty and loading
  // still succeeds.
  if (fs::exists(dir / "ca.crt", ec)) cfg.tls.ca_file = (dir / "ca.crt").string();
  if (auto ns = ReadFile((dir / "namespace").string(), "namespace"); ns.ok()) {
    std::string v = *ns;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.pop_back();
    cfg.ns = v;
  }
  return cfg;
}

Result<RestConfig> LoadRestConfig(const LoadOptions& options) {
  if (!options.kubeconfig.empty()) return LoadKubeconfigFiles(options.kubeconfig);
  EnvLookup env = options.env ? options.env : ProcessEnv();
  // Set but empty differs from unset: an empty KUBECONFIG skips the in-cluster attempt and leads
  // straight to the file under HOME.
  std::optional<std::string> list = env("KUBECONFIG");
  Error in_cluster_err;
  if (!list) {
    InClusterOptions ic = options.in_cluster;
    // The in-cluster step uses the lookup given for the whole load unless it has one of its own,
    // so a test's environment reaches both.
    if (!ic.env) ic.env = env;
    auto cfg = InClusterConfig(ic);
    if (cfg.ok()) return cfg;
    in_cluster_err = cfg.error();
  }
  std::string paths = list.value_or("");
  if (paths.empty()) {
    std::string home = env("HOME").value_or("");
    if (home.empty()) return Errorf("no kubeconfig: {}; HOME is not set", in_cluster_err);
    paths = (fs::path(home) / ".kube" / "config").string();
  }
  auto cfg = LoadKubeconfigFiles(paths);
  // When both sources were tried and failed, both reasons are returned, since either may be the
  // one the user meant to work.
  if (!cfg.ok() && in_cluster_err) return Join(in_cluster_err, cfg.error());
  return cfg;
}

void ApplyClientRateLimits(RestConfig& config, const EnvLookup& env) {
  // The whole value must be a number that fits: "12x" stops early and "4294967296" overflows the
  // 32-bit rate, and both end as 0, which selects the default below.
  auto read = [&](const char* name, auto& out) {
    std::string v = env(name).value_or("");
    out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) out = 0;
  };
  uint32_t qps = 0;
  int64_t burst = 0;
  read("KUBE_CLIENT_QPS", qps);
  read("KUBE_CLIENT_BURST", burst);
  config.qps = qps == 0 ? 200.0 : static_cast<double>(qps);
  // Burst is read as 64 bits so that a value too big for an int is noticed instead of being cut
  // off: 3000000000 becomes 0 and then 500.
  if (burst < INT32_MIN || burst > INT32_MAX) burst = 0;
  config.burst = burst == 0 ? 500 : static_cast<int>(burst);
}

}  // namespace quarvel::kube
