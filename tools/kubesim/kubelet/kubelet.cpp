#include "tools/kubesim/kubelet/kubelet.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "lib/core/context.h"
#include "lib/core/thread_annotations.h"
#include "lib/core/timefmt.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/labels/selector.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/errors.h"
#include "tools/kubesim/kubelet/pod_files.h"
#include "tools/kubesim/kubelet/probe.h"
#include "tools/kubesim/kubelet/process.h"

namespace quarvel::tools::kubesim::kubelet {

namespace asio = boost::asio;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

bool ImageRule::Matches(std::string_view image) const {
  if (pattern.ends_with('*'))
    return image.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return image == pattern;
}

Result<ImageRule> ParseImageRule(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
    return Errorf("image rule {:?}: want PATTERN=COMMAND", std::string(text));
  ImageRule r{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  if (r.pattern.find('*') != r.pattern.size() - 1 && r.pattern.find('*') != std::string::npos)
    return Errorf("image rule {:?}: '*' may only end the pattern", std::string(text));
  return r;
}

namespace {

int64_t Int(const json& obj, const char* key, int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

const kube::Resource kNodes{"", "v1", "nodes", "Node", false, {"status"}};

std::string Now() { return FormatRFC3339(RealClock()->Now()); }

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!read(fd, raw.data(), raw.size());
    close(fd);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

template <typename T>
asio::awaitable<void> Deliver(asio::awaitable<T> op, std::promise<T>* done) {
  done->set_value(co_await std::move(op));
}

// Runs a coroutine of the client on its executor and waits for its result (from a thread of the
// kubelet's own, never an I/O thread).
template <typename T>
T Await(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(ex, Deliver(std::move(op), &done), [&done](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      done.set_value(T(Errorf("{}", ex.what())));
    }
  });
  return result.get();
}

enum class Run { kWaiting, kRunning, kTerminated };

// Liveness and readiness probes wait until a startup probe has succeeded once.
enum class ProbeKind { kReadiness, kLiveness, kStartup };

const char* ProbeKey(ProbeKind k) {
  switch (k) {
    case ProbeKind::kReadiness:
      return "readinessProbe";
    case ProbeKind::kLiveness:
      return "livenessProbe";
    case ProbeKind::kStartup:
      return "startupProbe";
  }
  return "";
}

const char* ProbeName(ProbeKind k) {
  switch (k) {
    case ProbeKind::kReadiness:
      return "Readiness";
    case ProbeKind::kLiveness:
      return "Liveness";
    case ProbeKind::kStartup:
      return "Startup";
  }
  return "";
}

struct ProbeState {
  bool in_flight = false;
  Steady::time_point due;
  int successes = 0;
  int failures = 0;
  bool result = false;
};

struct Container {
  bool init = false;  // an init container: runs to completion before the app containers start
  std::string name;
  std::string image;
  json spec;
  std::string command;  // of the matching image rule; empty: no rule
  Run run = Run::kWaiting;
  std::string waiting_reason = "ContainerCreating";
  std::string waiting_message;
  pid_t pid = -1;
  int main_status = -1;  // the main process's wait status once reaped; the group may live on
  int starts = 0;        // restartCount is starts - 1 once started
  std::string started_at;
  json terminated;       // how the last run ended
  json prev_terminated;  // how the run before it ended
  Steady::time_point restart_at{};
  Steady::time_point kill_deadline = Steady::time_point::max();
  bool killing = false;
  bool done = false;  // ended, and the policy does not restart it
  std::string config_error;
  ProbeState readiness, liveness, startup;
  std::vector<std::string> env;  // of the running process (exec probes use it)
  // Metrics: CPU ticks at the last sample.
  uint64_t last_ticks = 0;
  bool sampled = false;
  std::string FieldPath() const {
    return fmt::format("spec.{}{{{}}}", init ? "initContainers" : "containers", name);
  }
  bool HasProbe(ProbeKind k) const {
    auto it = spec.find(ProbeKey(k));
    return it != spec.end() && it->is_object();
  }
  ProbeState& Probe(ProbeKind k) {
    return k == ProbeKind::kLiveness ? liveness : k == ProbeKind::kStartup ? startup : readiness;
  }
  // Started as the status says it: running, and past its startup probe when it has one.
  bool Started() const { return run == Run::kRunning && (!HasProbe(ProbeKind::kStartup) || startup.result); }
  // An init container that ran to completion.
  bool Succeeded() const {
    return run == Run::kTerminated && done && terminated.is_object() && terminated.value("exitCode", -1) == 0;
  }
};

struct PodState {
  std::string uid, ns, name;
  json pod;
  std::string ip;
  std::string dir;           // <pods_dir>/<ns>_<name>_<uid>
  std::string root;          // dir/root: KUBESIM_ROOT
  std::string volumes_dir;   // dir/volumes: volumes mounted only by sub-paths
  VolumeReferences refs;     // what its volumes show, written again when it changes
  std::string fields_shown;  // the labels and annotations its downwardAPI volumes show
  // A refresh that failed (the API did not answer, say) is tried again at this time.
  std::optional<Steady::time_point> refresh_retry;
  std::string start_time;
  std::string token;
  bool prepared = false;
  // Every init container has succeeded (once set, it stays: a restarted app container does not run them
  // again).
  bool initialized = false;
  Steady::time_point retry_at{};
  std::vector<Container> containers;  // the init containers first, in order
  bool terminating = false;
  Steady::time_point grace_deadline = Steady::time_point::max();
  bool delete_sent = false;
  json last_status;
  std::string last_fingerprint;
  std::map<std::string, std::pair<std::string, std::string>> conditions;  // type → (status, since)
};

struct ProbeResult {
  std::string uid, container;
  int starts = 0;
  ProbeKind kind = ProbeKind::kReadiness;
  ProbeOutcome outcome;
};

struct EventRecord {
  std::string name;
  int64_t count = 0;
};

}  // namespace

struct Kubelet::State {
  // How long a SIGKILLed container is waited for before the kubelet moves on.
  static constexpr Duration kKillWait = std::chrono::seconds(1);

  KubeletOptions opts;
  asio::any_io_executor ex;
  kube::RestClientPtr client;
  std::shared_ptr<kube::SharedIndexInformer> informer;
  // Secrets and ConfigMaps, watched for the volumes made of them.
  std::vector<std::shared_ptr<kube::SharedIndexInformer>> source_informers;
  std::vector<std::thread> source_threads;
  Context ctx;
  CancelFunc cancel;
  std::thread informer_thread, loop_thread;
  std::vector<std::thread> probe_threads;
  Watchdog watchdog;
  bool own_dir = false;

  // Between the loop thread, the probe workers, the informers' handlers and Stop.
  Mutex mu;
  CondVar cv;  // the loop's wake-up
  bool stopping GUARDED_BY(mu) = false;
  bool kicked GUARDED_BY(mu) = false;
  std::deque<std::function<void()>> probe_jobs GUARDED_BY(mu);
  CondVar probe_cv;
  std::vector<ProbeResult> probe_results GUARDED_BY(mu);
  // Secrets and ConfigMaps ("namespace/resource/name") changed since the loop last looked: the volumes
  // made of them are written again.
  std::set<std::string> changed_sources GUARDED_BY(mu);

  // Loop thread only.
  std::set<std::string> changed_now;     // changed_sources taken for this pass
  std::map<std::string, PodState> pods;  // by uid
  std::set<uint32_t> used_ips;
  // Addresses are handed out from a random start: kubesims running side by side (parallel tests) would
  // otherwise all give their first pod 127.20.0.1, and only one of its programs could listen on its port.
  uint32_t next_ip = 1 + std::random_device{}() % 0xfffe;
  std::set<std::string> unschedulable_reported;
  std::set<std::string> delete_sent;  // pods deleted without having been admitted
  // Process groups of ended containers whose last processes (SIGKILLed) are still to be reaped.
  std::set<pid_t> draining;
  std::map<std::string, EventRecord> events;
  Steady::time_point next_metrics = Steady::now();
  Steady::time_point last_metrics = Steady::now();
  bool node_registered = false;

  void Log(const std::string& text) const { opts.log(text); }

  void Kick() {
    MutexLock lock(mu);
    kicked = true;
    cv.NotifyAll();
  }

  // A Secret or ConfigMap changed: "<namespace>/<resource>/<name>".
  void SourceChanged(const std::string& resource, const kube::ObjectPtr& o) {
    if (!o) return;
    MutexLock lock(mu);
    changed_sources.insert(fmt::format("{}/{}/{}", Str(o->raw, {"metadata", "namespace"}), resource,
                                       Str(o->raw, {"metadata", "name"})));
    kicked = true;
    cv.NotifyAll();
  }

  static std::string ShownFields(const json& pod) {
    auto meta = pod.find("metadata");
    if (meta == pod.end() || !meta->is_object()) return "";
    return json::array({meta->value("labels", json::object()), meta->value("annotations", json::object())})
        .dump();
  }

  ObjectGetter Getter(const PodState& ps) {
    return [this, ns = ps.ns](const std::string& resource, const std::string& name) -> Result<json> {
      const kube::Resource& r =
          resource == "secrets" ? kube::resources::kSecrets : kube::resources::kConfigMaps;
      return Await(ex, client->Get(CallContext(), r, ns, name));
    };
  }

  Context CallContext() const { return WithTimeout(Context::Background(), std::chrono::seconds(10)).first; }

  // ---- API writes ----

  void RegisterNode() {
    const std::string ts = Now();
    json status = {
        {"capacity",
         {{"cpu", fmt::format("{}", std::thread::hardware_concurrency())},
          {"memory", "16Gi"},
          {"pods", fmt::format("{}", opts.max_pods)}}},
        {"conditions", json::array({{{"type", "Ready"},
                                     {"status", "True"},
                                     {"reason", "KubeletReady"},
                                     {"message", "kubelet is posting ready status"},
                                     {"lastHeartbeatTime", ts},
                                     {"lastTransitionTime", ts}}})},
        {"addresses", json::array({{{"type", "InternalIP"}, {"address", "127.0.0.1"}},
                                   {{"type", "Hostname"}, {"address", opts.node_name}}})},
        {"nodeInfo",
         {{"kubeletVersion", "v1.28.0"}, {"operatingSystem", "linux"}, {"architecture", "amd64"}}}};
    status["allocatable"] = status["capacity"];
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata",
                  {{"name", opts.node_name},
                   {"labels", {{"kubernetes.io/hostname", opts.node_name}, {"kubernetes.io/os", "linux"}}}}},
                 {"spec", json::object()},
                 {"status", status}};
    auto created = Await(ex, client->Create(CallContext(), kNodes, "", node));
    if (!created.ok() && !kube::IsAlreadyExists(created.error())) {
      Log(fmt::format("kubelet: registering node {}: {}", opts.node_name, created.error()));
      return;
    }
    auto patched =
        Await(ex, client->Patch(CallContext(), kNodes, "", opts.node_name, kube::PatchType::kJsonMerge,
                                json{{"status", status}}.dump(), "status"));
    if (!patched.ok()) {
      Log(fmt::format("kubelet: node {} status: {}", opts.node_name, patched.error()));
      return;
    }
    node_registered = true;
  }

  // Records an event about a pod (or one of its containers); a repeat of the same event counts up.
  void Record(const json& pod, const std::string& field_path, const std::string& type,
              const std::string& reason, const std::string& message,
              const std::string& component = "kubelet") {
    const std::string uid = Str(pod, {"metadata", "uid"}), ns = Str(pod, {"metadata", "namespace"});
    const std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", uid, field_path, reason, message);
    const std::string ts = Now();
    auto it = events.find(key);
    if (it != events.end()) {
      ++it->second.count;
      json patch = {{"count", it->second.count}, {"lastTimestamp", ts}};
      auto r = Await(ex, client->Patch(CallContext(), kube::resources::kEvents, ns, it->second.name,
                                       kube::PatchType::kJsonMerge, patch.dump()));
      if (r.ok() || !kube::IsNotFound(r.error())) return;
      events.erase(it);
    }
    json involved = {{"kind", "Pod"},
                     {"namespace", ns},
                     {"name", Str(pod, {"metadata", "name"})},
                     {"uid", uid},
                     {"apiVersion", "v1"},
                     {"resourceVersion", Str(pod, {"metadata", "resourceVersion"})}};
    if (!field_path.empty()) involved["fieldPath"] = field_path;
    const std::string name = fmt::format("{}.{}", Str(pod, {"metadata", "name"}), RandomHex(8));
    json ev = {{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", name}, {"namespace", ns}}},
               {"involvedObject", involved},
               {"reason", reason},
               {"message", message},
               {"type", type},
               {"source", {{"component", component}, {"host", opts.node_name}}},
               {"firstTimestamp", ts},
               {"lastTimestamp", ts},
               {"count", 1},
               {"reportingComponent", component},
               {"reportingInstance", component == "kubelet" ? opts.node_name : component}};
    auto r = Await(ex, client->Create(CallContext(), kube::resources::kEvents, ns, ev));
    if (!r.ok()) {
      Log(fmt::format("kubelet: event {} for {}/{}: {}", reason, ns, Str(pod, {"metadata", "name"}),
                      r.error()));
      return;
    }
    events[key] = {name, 1};
  }

  void ForgetEvents(const std::string& uid) {
    for (auto it = events.begin(); it != events.end();) {
      it = it->first.starts_with(uid + "\x1f") ? events.erase(it) : std::next(it);
    }
  }

  // The last step of a graceful deletion: the object goes (unless it was replaced meanwhile).
  bool DeleteNow(const json& pod) {
    const std::string ns = Str(pod, {"metadata", "namespace"}), name = Str(pod, {"metadata", "name"});
    kube::DeleteOptions o;
    o.grace_period_seconds = 0;
    o.precondition_uid = Str(pod, {"metadata", "uid"});
    auto r = Await(ex, client->Delete(CallContext(), kube::resources::kPods, ns, name, o));
    if (r.ok() || kube::IsNotFound(r.error()) || kube::IsConflict(r.error())) return true;
    Log(fmt::format("kubelet: deleting {}/{}: {}", ns, name, r.error()));
    return false;
  }

  // ---- addresses ----

  static std::string IpText(uint32_t n) { return fmt::format("127.20.{}.{}", n >> 8, n & 0xff); }

  static std::optional<uint32_t> IpIndex(const std::string& ip) {
    unsigned a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(ip.c_str(), "127.20.%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255)
      return std::nullopt;
    const uint32_t n = a << 8 | b;
    if (n == 0 || n == 0xffff) return std::nullopt;
    return n;
  }

  std::string AllocateIp(const std::string& wanted) {
    if (auto n = IpIndex(wanted); n && !used_ips.count(*n)) {
      used_ips.insert(*n);
      return wanted;
    }
    for (uint32_t tries = 0; tries < 0xfffe; ++tries) {
      const uint32_t n = next_ip;
      next_ip = next_ip >= 0xfffe ? 1 : next_ip + 1;
      if (used_ips.insert(n).second) return IpText(n);
    }
    return "";
  }

  void ReleaseIp(const std::string& ip) {
    if (auto n = IpIndex(ip)) used_ips.erase(*n);
  }

  // ---- scheduling ----

  static bool Finished(const json& pod) {
    const std::string phase = Str(pod, {"status", "phase"});
    return phase == "Succeeded" || phase == "Failed";
  }

  void Schedule(const json& pod, int& active) {
    const std::string uid = Str(pod, {"metadata", "uid"}), ns = Str(pod, {"metadata", "namespace"}),
                      name = Str(pod, {"metadata", "name"});
    if (active >= opts.max_pods) {
      if (unschedulable_reported.insert(uid).second) {
        const std::string msg = fmt::format("0/1 nodes are available: 1 Too many pods.");
        json status = {{"phase", "Pending"},
                       {"conditions", json::array({{{"type", "PodScheduled"},
                                                    {"status", "False"},
                                                    {"reason", "Unschedulable"},
                                                    {"message", msg},
                                                    {"lastTransitionTime", Now()}}})}};
        auto r =
            Await(ex, client->Patch(CallContext(), kube::resources::kPods, ns, name,
                                    kube::PatchType::kJsonMerge, json{{"status", status}}.dump(), "status"));
        if (!r.ok()) Log(fmt::format("kubelet: status of {}/{}: {}", ns, name, r.error()));
        Record(pod, "", "Warning", "FailedScheduling", msg, "default-scheduler");
      }
      return;
    }
    json patch = {{"metadata", {{"uid", uid}}}, {"spec", {{"nodeName", opts.node_name}}}};
    auto r = Await(ex, client->Patch(CallContext(), kube::resources::kPods, ns, name,
                                     kube::PatchType::kJsonMerge, patch.dump()));
    if (!r.ok()) {
      Log(fmt::format("kubelet: binding {}/{}: {}", ns, name, r.error()));
      return;
    }
    ++active;
    unschedulable_reported.erase(uid);
    Record(*r, "", "Normal", "Scheduled",
           fmt::format("Successfully assigned {}/{} to {}", ns, name, opts.node_name), "default-scheduler");
  }

  // ---- containers ----

  std::string Policy(const PodState& ps) const {
    const std::string p = Str(ps.pod, {"spec", "restartPolicy"});
    return p.empty() ? "Always" : p;
  }

  Duration Backoff(int restarts) const {
    if (restarts <= 0) return Duration(0);
    Duration d = opts.backoff_base;
    for (int i = 1; i < restarts && d < opts.backoff_max; ++i) d *= 2;
    return std::min(d, opts.backoff_max);
  }

  Result<std::vector<std::string>> EnvOf(PodState& ps, const Container& c) {
    ObjectGetter get = Getter(ps);
    // What the downward API reads of the status is what this kubelet knows, not yet written.
    json pod = ps.pod;
    pod["status"]["podIP"] = ps.ip;
    pod["status"]["podIPs"] = json::array({{{"ip", ps.ip}}});
    pod["status"]["hostIP"] = "127.0.0.1";
    pod["status"]["hostIPs"] = json::array({{{"ip", "127.0.0.1"}}});
    pod["spec"]["nodeName"] = opts.node_name;
    auto own = ContainerEnv(pod, c.spec, get);
    if (!own.ok()) return own.error();
    std::vector<std::pair<std::string, std::string>> vars;
    const char* path = getenv("PATH");
    vars.emplace_back("PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    vars.emplace_back("HOSTNAME", ps.name);
    vars.emplace_back("KUBERNETES_SERVICE_HOST", opts.service_host);
    vars.emplace_back("KUBERNETES_SERVICE_PORT", opts.service_port);
    vars.emplace_back("KUBERNETES_SERVICE_PORT_HTTPS", opts.service_port);
    for (auto& v : *own) vars.push_back(std::move(v));
    vars.emplace_back("KUBESIM_POD_IP", ps.ip);
    vars.emplace_back("KUBESIM_POD_NAME", ps.name);
    vars.emplace_back("KUBESIM_POD_NAMESPACE", ps.ns);
    vars.emplace_back("KUBESIM_CONTAINER_NAME", c.name);
    vars.emplace_back("KUBESIM_ROOT", ps.root);
    if (!opts.hosts_file.empty()) vars.emplace_back("QUARVEL_HOSTS_FILE", opts.hosts_file);
    // Later definitions win, as in a container's environment.
    std::map<std::string, size_t> at;
    std::vector<std::string> out;
    for (auto& [k, v] : vars) {
      if (k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos)
        return Errorf("invalid environment variable {:?}", k);
      if (auto it = at.find(k); it != at.end()) {
        out[it->second] = k + "=" + v;
      } else {
        at[k] = out.size();
        out.push_back(k + "=" + v);
      }
    }
    return out;
  }

  void StartContainer(PodState& ps, Container& c) {
    // A container that cannot be set up waits, and is tried again: what it lacks may appear.
    auto config_failed = [&](const std::string& msg) {
      if (c.config_error != msg) Record(ps.pod, c.FieldPath(), "Warning", "Failed", "Error: " + msg);
      c.config_error = msg;
      c.waiting_reason = "CreateContainerConfigError";
      c.waiting_message = msg;
      c.restart_at = Steady::now() + std::chrono::seconds(2);
    };
    auto env = EnvOf(ps, c);
    if (!env.ok()) return config_failed(env.error().Text());
    if (Error e = MountSubPaths(ps.pod, c.spec, ps.root, ps.volumes_dir))
      return config_failed(fmt::format("failed to prepare subPath for container {:?}: {}", c.name, e));
    c.config_error.clear();
    std::map<std::string, std::string> defined;
    for (const std::string& kv : *env) defined[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    SpawnSpec s;
    s.argv = {"/bin/sh", "-c", c.command + " \"$@\"", c.name};
    for (const char* field : {"command", "args"}) {
      if (auto it = c.spec.find(field); it != c.spec.end() && it->is_array()) {
        for (const json& a : *it) {
          if (a.is_string()) s.argv.push_back(ExpandReferences(a.get<std::string>(), defined));
        }
      }
    }
    s.env = *env;
    s.cwd = ps.root;
    s.log_file = fmt::format("{}/logs/{}.log", ps.dir, c.name);
    if (c.starts == 0) {
      Record(ps.pod, c.FieldPath(), "Normal", "Pulled",
             fmt::format("Container image \"{}\" already present on machine", c.image));
    }
    Record(ps.pod, c.FieldPath(), "Normal", "Created", fmt::format("Created container {}", c.name));
    auto pid = Spawn(s);
    if (!pid.ok()) {
      Record(ps.pod, c.FieldPath(), "Warning", "Failed", fmt::format("Error: {}", pid.error()));
      c.waiting_reason = "RunContainerError";
      c.waiting_message = pid.error().Text();
      c.restart_at = Steady::now() + opts.backoff_base;
      return;
    }
    watchdog.Track(*pid);
    c.pid = *pid;
    c.env = std::move(s.env);
    c.run = Run::kRunning;
    c.killing = false;
    c.kill_deadline = Steady::time_point::max();
    ++c.starts;
    c.started_at = Now();
    c.sampled = false;
    const auto now = Steady::now();
    for (ProbeKind k : {ProbeKind::kReadiness, ProbeKind::kLiveness, ProbeKind::kStartup}) {
      ProbeState& probe = c.Probe(k);
      probe = ProbeState{};
      probe.result = k == ProbeKind::kLiveness;
      if (c.HasProbe(k))
        probe.due = now + std::chrono::seconds(Int(c.spec[ProbeKey(k)], "initialDelaySeconds", 0));
    }
    Record(ps.pod, c.FieldPath(), "Normal", "Started", fmt::format("Started container {}", c.name));
  }

  // The container's main process ended: the group goes with it, as a container's processes do.
  void Exited(PodState& ps, Container& c, int status) {
    kill(-c.pid, SIGKILL);
    draining.insert(c.pid);
    watchdog.Untrack(c.pid);
    c.pid = -1;
    c.run = Run::kTerminated;
    int code = 0;
    json term = json::object();
    if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      code = 128 + WTERMSIG(status);
      term["signal"] = WTERMSIG(status);
    }
    term["exitCode"] = code;
    term["reason"] = code == 0 ? "Completed" : "Error";
    term["startedAt"] = c.started_at;
    term["finishedAt"] = Now();
    term["containerID"] = ContainerId(ps, c);
    c.prev_terminated = std::move(c.terminated);
    c.terminated = term;
    const std::string policy = Policy(ps);
    // An init container that succeeded is done whatever the policy; one that failed is run again
    // unless the pod is never to restart anything (then the pod has failed).
    const bool restart =
        !ps.terminating && (c.init ? code != 0 && policy != "Never"
                                   : policy == "Always" || (policy == "OnFailure" && code != 0));
    c.done = !restart;
    if (restart) {
      const Duration delay = Backoff(c.starts - 1);
      c.restart_at = Steady::now() + std::chrono::duration_cast<Steady::duration>(delay);
      if (delay.count() > 0) {
        c.waiting_reason = "CrashLoopBackOff";
        c.waiting_message = fmt::format("back-off {}s restarting failed container={} pod={}_{}({})",
                                        std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
                                        c.name, ps.name, ps.ns, ps.uid);
        Record(ps.pod, c.FieldPath(), "Warning", "BackOff",
               fmt::format("Back-off restarting failed container {} in pod {}_{}({})", c.name, ps.name, ps.ns,
                           ps.uid));
      }
    }
  }

  std::string ContainerId(const PodState& ps, const Container& c) const {
    return fmt::format("kubesim://{}-{}-{}", ps.uid, c.name, c.starts);
  }

  void StopContainer(PodState& ps, Container& c, Duration grace, const std::string& message) {
    if (c.run != Run::kRunning || c.killing) return;
    Record(ps.pod, c.FieldPath(), "Normal", "Killing", message);
    c.killing = true;
    kill(-c.pid, SIGTERM);
    c.kill_deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(grace);
  }

  // Kills whatever still runs and waits for it (a pod gone from the API).
  void KillNow(PodState& ps) { KillNow(ps, Steady::now() + kKillWait); }

  // The same, waiting at most until `deadline` (shutdown gives every pod one deadline): a process that
  // SIGKILL has not ended by then (stuck in the kernel) ends when it leaves it, and is reaped from the
  // draining groups; the kubelet does not wait for it.
  void KillNow(PodState& ps, Steady::time_point deadline) {
    for (Container& c : ps.containers) {
      if (c.run != Run::kRunning) continue;
      kill(-c.pid, SIGKILL);
      while (c.main_status < 0) {
        int r = ReapGroup(c.pid, c.pid);
        if (r == kNoChildren) r = Reap(c.pid);
        if (r >= 0) break;
        if (Steady::now() >= deadline) {
          Log(fmt::format("kubelet: container {} of {}/{} (process {}) has not ended after SIGKILL", c.name,
                          ps.ns, ps.name, c.pid));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      draining.insert(c.pid);
      c.main_status = -1;
      watchdog.Untrack(c.pid);
      c.run = Run::kTerminated;
      c.pid = -1;
    }
  }

  void Forget(PodState& ps) {
    KillNow(ps);
    std::error_code ec;
    if (!ps.dir.empty()) std::filesystem::remove_all(ps.dir, ec);
    ReleaseIp(ps.ip);
    ForgetEvents(ps.uid);
    if (opts.drop_metrics) opts.drop_metrics(ps.ns, ps.name);
  }

  // ---- probes ----

  void ScheduleProbe(PodState& ps, Container& c, ProbeKind kind) {
    ProbeState& p = c.Probe(kind);
    const json& spec = c.spec[ProbeKey(kind)];
    if (p.in_flight || Steady::now() < p.due) return;
    p.in_flight = true;
    p.due = Steady::now() + std::chrono::seconds(std::max<int64_t>(1, Int(spec, "periodSeconds", 10)));
    ProbeTarget target{ps.ip, c.spec, c.env, ps.root};
    const Duration timeout = std::chrono::seconds(std::max<int64_t>(1, Int(spec, "timeoutSeconds", 1)));
    MutexLock lock(mu);
    probe_jobs.push_back([this, spec, target = std::move(target), timeout, uid = ps.uid, name = c.name,
                          starts = c.starts, kind] {
      ProbeOutcome outcome = RunProbe(spec, target, timeout);
      MutexLock lock(mu);
      probe_results.push_back({uid, name, starts, kind, std::move(outcome)});
      kicked = true;
      cv.NotifyAll();
    });
    probe_cv.NotifyOne();
  }

  void ProbeWorker() {
    MutexLock lock(mu);
    for (;;) {
      while (!stopping && probe_jobs.empty()) probe_cv.Wait(lock);
      if (stopping) return;
      auto job = std::move(probe_jobs.front());
      probe_jobs.pop_front();
      lock.Unlock();
      job();
      lock.Lock();
    }
  }

  void ApplyProbeResult(const ProbeResult& r) {
    auto pit = pods.find(r.uid);
    if (pit == pods.end()) return;
    PodState& ps = pit->second;
    for (Container& c : ps.containers) {
      if (c.name != r.container) continue;
      ProbeState& p = c.Probe(r.kind);
      if (c.starts != r.starts) return;  // a result about an earlier run
      p.in_flight = false;
      if (c.run != Run::kRunning || c.killing) return;
      const json& spec = c.spec[ProbeKey(r.kind)];
      if (r.outcome.ok) {
        p.failures = 0;
        if (++p.successes >= std::max<int64_t>(1, Int(spec, "successThreshold", 1))) p.result = true;
        return;
      }
      p.successes = 0;
      ++p.failures;
      Record(ps.pod, c.FieldPath(), "Warning", "Unhealthy",
             fmt::format("{} probe failed: {}", ProbeName(r.kind), r.outcome.message));
      if (p.failures < std::max<int64_t>(1, Int(spec, "failureThreshold", 3))) return;
      p.result = false;
      if (r.kind != ProbeKind::kReadiness) {
        // A container that never started, or stopped being alive, is killed and restarted as its
        // pod's restartPolicy says.
        StopContainer(ps, c, GracePeriod(ps.pod, -1),
                      fmt::format("Container {} failed {} probe, will be restarted", c.name,
                                  r.kind == ProbeKind::kStartup ? "startup" : "liveness"));
      }
      return;
    }
  }

  static Duration GracePeriod(const json& pod, int64_t override_seconds) {
    if (override_seconds >= 0) return std::chrono::seconds(override_seconds);
    return std::chrono::seconds(std::max<int64_t>(0, Int(pod["spec"], "terminationGracePeriodSeconds", 30)));
  }

  // ---- pods ----

  PodState& Admit(const json& pod) {
    const std::string uid = Str(pod, {"metadata", "uid"});
    PodState& ps = pods[uid];
    ps.uid = uid;
    ps.ns = Str(pod, {"metadata", "namespace"});
    ps.name = Str(pod, {"metadata", "name"});
    ps.pod = pod;
    ps.ip = AllocateIp(Str(pod, {"status", "podIP"}));
    ps.dir = fmt::format("{}/{}_{}_{}", opts.pods_dir, ps.ns, ps.name, uid);
    ps.root = ps.dir + "/root";
    ps.volumes_dir = ps.dir + "/volumes";
    ps.refs = ReferencesOf(pod);
    std::error_code ec;
    std::filesystem::create_directories(ps.root, ec);
    std::filesystem::create_directories(ps.dir + "/logs", ec);
    ps.start_time = Str(pod, {"status", "startTime"});
    if (ps.start_time.empty()) ps.start_time = Now();
    ps.token = RandomHex(32);
    const json& spec_of = pod["spec"];
    const bool has_init = spec_of.contains("initContainers") && spec_of["initContainers"].is_array() &&
                          !spec_of["initContainers"].empty();
    for (const char* list : {"initContainers", "containers"}) {
      auto cs = spec_of.find(list);
      if (cs == spec_of.end() || !cs->is_array()) continue;
      for (const json& spec : *cs) {
        Container c;
        c.init = std::string_view(list) == "initContainers";
        if (has_init) c.waiting_reason = "PodInitializing";
        c.name = Str(spec, {"name"});
        c.image = Str(spec, {"image"});
        c.spec = spec;
        for (const ImageRule& rule : opts.images) {
          if (rule.Matches(c.image)) {
            c.command = rule.command;
            break;
          }
        }
        if (c.command.empty()) {
          c.waiting_reason = "ErrImagePull";
          c.waiting_message = fmt::format(
              "no image rule of kubesim matches \"{}\" (start kubesim with --image PATTERN=COMMAND)",
              c.image);
        }
        ps.containers.push_back(std::move(c));
      }
    }
    for (const Container& c : ps.containers) {
      if (c.command.empty()) {
        Record(pod, c.FieldPath(), "Warning", "Failed",
               fmt::format("Failed to pull image \"{}\": {}", c.image, c.waiting_message));
      }
    }
    return ps;
  }

  void SyncPod(PodState& ps) {
    const auto now = Steady::now();
    const json& meta = ps.pod["metadata"];
    const bool deleting = meta.contains("deletionTimestamp") && !meta["deletionTimestamp"].is_null();
    // Reap first: every path below wants to know what still runs.
    for (Container& c : ps.containers) {
      if (c.run != Run::kRunning) continue;
      int r = ReapGroup(c.pid, c.pid);
      // No child in the group: the main process may not have made its group yet (or is gone).
      if (r == kNoChildren) r = Reap(c.pid);
      if (r >= 0 && c.main_status < 0) c.main_status = r;
      if (c.main_status >= 0) {
        // Being stopped, the container lasts until its last process ends or the grace period does: the
        // main process may be a shell that passed SIGTERM on to a program still shutting down.
        // Past the grace period the group is SIGKILLed and waited for (its processes are our children,
        // reaped above), so a deleted pod's processes are gone before its object is.
        if (c.killing && kill(-c.pid, 0) == 0) {
          if (now >= c.kill_deadline) kill(-c.pid, SIGKILL);
          if (now < c.kill_deadline + std::chrono::seconds(2)) continue;
        }
        Exited(ps, c, c.main_status);
        c.main_status = -1;
      } else if (now >= c.kill_deadline) {
        kill(-c.pid, SIGKILL);
      }
    }
    if (deleting) {
      if (!ps.terminating) {
        ps.terminating = true;
        const Duration grace = GracePeriod(ps.pod, Int(meta, "deletionGracePeriodSeconds", -1));
        ps.grace_deadline = now + std::chrono::duration_cast<Steady::duration>(grace);
        for (Container& c : ps.containers) {
          c.done = true;
          StopContainer(ps, c, grace, fmt::format("Stopping container {}", c.name));
        }
      }
      bool running = false;
      for (Container& c : ps.containers) running = running || c.run == Run::kRunning;
      if (running && now >= ps.grace_deadline) {
        for (Container& c : ps.containers) {
          if (c.run == Run::kRunning) kill(-c.pid, SIGKILL);
        }
      }
      if (!running && !ps.delete_sent) {
        WriteStatus(ps);
        ps.delete_sent = DeleteNow(ps.pod);
      }
      return;
    }
    if (!ps.prepared && now >= ps.retry_at) {
      ps.fields_shown = ShownFields(ps.pod);
      Error e = PreparePodFiles(ps.pod, ps.root, ps.volumes_dir, Getter(ps), {ps.token, opts.ca_pem});
      if (e) {
        Record(ps.pod, "", "Warning", "FailedMount", fmt::format("MountVolume.SetUp failed: {}", e));
        ps.retry_at = now + std::chrono::seconds(2);
      } else {
        ps.prepared = true;
      }
    } else if (ps.prepared) {
      // Volumes follow the objects they show (at once on the watch event; a kubelet takes up to a
      // minute). A change that cannot be written leaves the volume as it was.
      bool refresh = false;
      for (const std::string& obj : ps.refs.objects)
        refresh = refresh || changed_now.count(ps.ns + "/" + obj);
      const std::string fields = ps.refs.downward ? ShownFields(ps.pod) : ps.fields_shown;
      if (refresh || fields != ps.fields_shown || (ps.refresh_retry && now >= *ps.refresh_retry)) {
        ps.fields_shown = fields;
        ps.refresh_retry.reset();
        if (Error e =
                RefreshPodVolumes(ps.pod, ps.root, ps.volumes_dir, Getter(ps), {ps.token, opts.ca_pem})) {
          Record(ps.pod, "", "Warning", "FailedMount", fmt::format("MountVolume.SetUp failed: {}", e));
          ps.refresh_retry = now + std::chrono::seconds(2);
        }
      }
    }
    if (ps.prepared && !ps.initialized) {
      // One init container at a time, in order; the next starts once the one before has succeeded.
      bool all_succeeded = true;
      for (Container& c : ps.containers) {
        if (!c.init || c.Succeeded()) continue;
        all_succeeded = false;
        if (!c.command.empty() && !c.done && c.run != Run::kRunning && now >= c.restart_at)
          StartContainer(ps, c);
        break;
      }
      ps.initialized = all_succeeded;
      if (ps.initialized) {
        for (Container& c : ps.containers) {
          if (!c.init && c.waiting_reason == "PodInitializing") c.waiting_reason = "ContainerCreating";
        }
      }
    }
    if (ps.initialized) {
      for (Container& c : ps.containers) {
        if (c.init || c.command.empty() || c.done || c.run == Run::kRunning) continue;
        if (now >= c.restart_at) StartContainer(ps, c);
      }
    }
    for (Container& c : ps.containers) {
      if (c.run != Run::kRunning || c.killing || c.init) continue;
      if (!c.Started()) {
        ScheduleProbe(ps, c, ProbeKind::kStartup);
        continue;
      }
      for (ProbeKind k : {ProbeKind::kLiveness, ProbeKind::kReadiness}) {
        if (c.HasProbe(k)) ScheduleProbe(ps, c, k);
      }
    }
    WriteStatus(ps);
  }

  json ContainerStatus(const PodState& ps, const Container& c) const {
    const bool running = c.run == Run::kRunning;
    // An init container is ready once it has completed; an app container once it has started and its
    // readiness probe (if any) passes.
    const bool ready =
        c.init ? c.Succeeded()
               : c.Started() && !c.killing && (!c.HasProbe(ProbeKind::kReadiness) || c.readiness.result);
    json st = {{"name", c.name},
               {"image", c.image},
               {"imageID", c.command.empty() ? "" : "kubesim://" + c.image},
               {"ready", ready},
               {"started", c.Started()},
               {"restartCount", std::max(0, c.starts - 1)},
               {"lastState", json::object()}};
    if (c.starts > 0) st["containerID"] = ContainerId(ps, c);
    // lastState is how the run before the current state ended.
    if (running) {
      st["state"] = {{"running", {{"startedAt", c.started_at}}}};
      if (c.terminated.is_object()) st["lastState"] = {{"terminated", c.terminated}};
    } else if (c.run == Run::kTerminated && (c.done || c.waiting_reason != "CrashLoopBackOff")) {
      st["state"] = {{"terminated", c.terminated}};
      if (c.prev_terminated.is_object()) st["lastState"] = {{"terminated", c.prev_terminated}};
    } else {
      if (c.terminated.is_object()) st["lastState"] = {{"terminated", c.terminated}};
      json waiting = {{"reason", c.waiting_reason}};
      if (!c.waiting_message.empty()) waiting["message"] = c.waiting_message;
      st["state"] = {{"waiting", waiting}};
    }
    return st;
  }

  void SetCondition(PodState& ps, json& conditions, const std::string& type, bool value,
                    const std::string& reason, const std::string& message) {
    const std::string status = value ? "True" : "False";
    auto& [cur, since] = ps.conditions[type];
    if (cur != status) {
      cur = status;
      since = Now();
    }
    json cond = {
        {"type", type}, {"status", status}, {"lastProbeTime", nullptr}, {"lastTransitionTime", since}};
    if (!value && !reason.empty()) cond["reason"] = reason;
    if (!value && !message.empty()) cond["message"] = message;
    conditions.push_back(std::move(cond));
  }

  void WriteStatus(PodState& ps) {
    // What the status is made of; unchanged since the last write, there is nothing to write (the loop
    // comes here for every pod ten times a second).
    std::string fingerprint = fmt::format("{}|{}|{}|", ps.prepared, ps.initialized, ps.ip);
    for (const Container& c : ps.containers) {
      fingerprint +=
          fmt::format("{},{},{},{},{},{},{},{};", int(c.run), c.starts, c.killing, c.readiness.result,
                      c.startup.result, c.done, c.waiting_reason, c.waiting_message);
    }
    if (fingerprint == ps.last_fingerprint) return;
    json statuses = json::array(), init_statuses = json::array();
    size_t apps = 0;
    for (const Container& c : ps.containers) apps += c.init ? 0 : 1;
    bool all_ready = apps > 0, any_running = false, all_done = apps > 0, all_succeeded = true,
         any_unstarted = false, init_failed = false;
    std::vector<std::string> unready, uninitialized;
    for (const Container& c : ps.containers) {
      json st = ContainerStatus(ps, c);
      if (c.init) {
        if (!c.Succeeded()) uninitialized.push_back(c.name);
        // Failed for good: the pod's policy does not run it again.
        init_failed =
            init_failed || (c.done && c.run == Run::kTerminated && !c.Succeeded() && !ps.terminating);
        init_statuses.push_back(std::move(st));
        continue;
      }
      if (!st["ready"].get<bool>()) {
        all_ready = false;
        unready.push_back(c.name);
      }
      any_running = any_running || c.run == Run::kRunning;
      if (!c.done || c.run != Run::kTerminated) all_done = false;
      if (c.run == Run::kTerminated && Int(c.terminated, "exitCode", 0) != 0) all_succeeded = false;
      if (c.starts == 0) any_unstarted = true;
      statuses.push_back(std::move(st));
    }
    std::string phase = "Running";
    if (init_failed) {
      phase = "Failed";
    } else if (all_done) {
      phase = all_succeeded ? "Succeeded" : "Failed";
    } else if (!ps.initialized || any_unstarted || (!any_running && !ps.prepared)) {
      phase = "Pending";
    }
    const bool ready = all_ready && phase == "Running";
    const std::string unready_msg =
        fmt::format("containers with unready status: [{}]", fmt::join(unready, " "));
    json conditions = json::array();
    // A pod without init containers is initialized from the start (even while its volumes fail).
    SetCondition(ps, conditions, "Initialized", ps.initialized || apps == ps.containers.size(),
                 "ContainersNotInitialized",
                 fmt::format("containers with incomplete status: [{}]", fmt::join(uninitialized, " ")));
    SetCondition(ps, conditions, "Ready", ready, "ContainersNotReady", unready_msg);
    SetCondition(ps, conditions, "ContainersReady", ready, "ContainersNotReady", unready_msg);
    SetCondition(ps, conditions, "PodScheduled", true, "", "");
    json status = {{"phase", phase},
                   {"conditions", conditions},
                   {"hostIP", "127.0.0.1"},
                   {"hostIPs", json::array({{{"ip", "127.0.0.1"}}})},
                   {"podIP", ps.ip},
                   {"podIPs", json::array({{{"ip", ps.ip}}})},
                   {"startTime", ps.start_time},
                   {"containerStatuses", statuses},
                   {"qosClass", "BestEffort"}};
    if (!init_statuses.empty()) status["initContainerStatuses"] = std::move(init_statuses);
    if (status == ps.last_status) {
      ps.last_fingerprint = std::move(fingerprint);
      return;
    }
    auto r = Await(ex, client->Patch(CallContext(), kube::resources::kPods, ps.ns, ps.name,
                                     kube::PatchType::kJsonMerge, json{{"status", status}}.dump(), "status"));
    if (r.ok()) {
      ps.last_status = std::move(status);
      ps.last_fingerprint = std::move(fingerprint);
    } else if (!kube::IsNotFound(r.error())) {
      Log(fmt::format("kubelet: status of {}/{}: {}", ps.ns, ps.name, r.error()));
    }
  }

  // ---- metrics ----

  void TakeMetrics() {
    const auto now = Steady::now();
    if (!opts.publish_metrics || now < next_metrics) return;
    const double window = std::chrono::duration<double>(now - last_metrics).count();
    last_metrics = now;
    next_metrics = now + std::chrono::duration_cast<Steady::duration>(opts.metrics_interval);
    std::map<pid_t, GroupUsage> usage;
    for (auto& [pgid, u] : ReadGroupUsage()) usage[pgid] = u;
    static const double ticks_per_second = double(sysconf(_SC_CLK_TCK));
    const std::string ts = Now();
    for (auto& [uid, ps] : pods) {
      if (ps.terminating) continue;
      json containers = json::array();
      bool complete = true;
      for (Container& c : ps.containers) {
        if (c.run != Run::kRunning || c.init) continue;
        const GroupUsage u = usage.count(c.pid) ? usage[c.pid] : GroupUsage{};
        const bool had = c.sampled;
        const uint64_t delta = u.cpu_ticks >= c.last_ticks ? u.cpu_ticks - c.last_ticks : 0;
        c.last_ticks = u.cpu_ticks;
        c.sampled = true;
        if (!had || window <= 0) {
          complete = false;
          continue;
        }
        const int64_t millicores = int64_t(double(delta) / ticks_per_second / window * 1000.0 + 0.5);
        containers.push_back({{"name", c.name},
                              {"usage",
                               {{"cpu", fmt::format("{}m", millicores)},
                                {"memory", fmt::format("{}Ki", u.rss_bytes / 1024)}}}});
      }
      if (!complete || containers.empty()) continue;
      json labels = ps.pod["metadata"].value("labels", json::object());
      opts.publish_metrics({{"apiVersion", "metrics.k8s.io/v1beta1"},
                            {"kind", "PodMetrics"},
                            {"metadata", {{"name", ps.name}, {"namespace", ps.ns}, {"labels", labels}}},
                            {"timestamp", ts},
                            {"window", fmt::format("{}s", int64_t(window + 0.5))},
                            {"containers", containers}});
    }
  }

  // ---- the loop ----

  void Loop() {
    while (true) {
      std::set<std::string> changed;
      {
        MutexLock lock(mu);
        if (!stopping && !kicked) cv.WaitFor(lock, std::chrono::milliseconds(100));
        if (stopping) break;
        kicked = false;
        changed.swap(changed_sources);
      }
      changed_now = std::move(changed);
      if (!node_registered) RegisterNode();
      if (!informer->HasSynced()) continue;
      std::vector<ProbeResult> results;
      {
        MutexLock lock(mu);
        results.swap(probe_results);
      }
      for (const ProbeResult& r : results) ApplyProbeResult(r);

      std::vector<kube::ObjectPtr> all = informer->Lister().List(kube::labels::Selector());
      std::set<std::string> seen;
      int active = 0;
      for (const kube::ObjectPtr& o : all) {
        if (Str(o->raw, {"spec", "nodeName"}) == opts.node_name && !Finished(o->raw)) ++active;
      }
      for (const kube::ObjectPtr& o : all) {
        const json& pod = o->raw;
        const std::string uid = Str(pod, {"metadata", "uid"});
        const std::string node = Str(pod, {"spec", "nodeName"});
        const bool deleting = pod["metadata"].contains("deletionTimestamp");
        if (node.empty()) {
          if (!deleting) Schedule(pod, active);
          continue;
        }
        if (node != opts.node_name) continue;
        seen.insert(uid);
        auto it = pods.find(uid);
        if (it == pods.end() && (deleting || Finished(pod))) {
          // Nothing of it runs here (it never started, or ran before kubesim restarted): a deletion
          // has nothing to wait for.
          if (deleting && delete_sent.insert(uid).second) DeleteNow(pod);
          continue;
        }
        if (it == pods.end()) {
          Admit(pod);
          it = pods.find(uid);
        }
        // A copy only when the object changed: the loop looks at every pod ten times a second.
        if (Str(it->second.pod, {"metadata", "resourceVersion"}) != Str(pod, {"metadata", "resourceVersion"}))
          it->second.pod = pod;
        SyncPod(it->second);
      }
      for (auto it = pods.begin(); it != pods.end();) {
        if (seen.count(it->first)) {
          ++it;
          continue;
        }
        Forget(it->second);
        it = pods.erase(it);
      }
      std::erase_if(delete_sent, [&](const std::string& uid) { return !seen.count(uid); });
      TakeMetrics();
      std::erase_if(draining, [](pid_t pgid) { return ReapGroup(pgid, 0) == kNoChildren; });
    }
    // Stopping kills at once: no grace period, and a bounded wait for what SIGKILL does not end.
    const auto deadline = Steady::now() + kKillWait;
    for (auto& [uid, ps] : pods) KillNow(ps, deadline);
    while (!draining.empty() && Steady::now() < deadline) {
      std::erase_if(draining, [](pid_t pgid) { return ReapGroup(pgid, 0) == kNoChildren; });
      if (!draining.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

Kubelet::Kubelet(std::shared_ptr<State> state) : state_(std::move(state)) {}

Kubelet::~Kubelet() { Stop(); }

Result<std::unique_ptr<Kubelet>> Kubelet::Start(asio::any_io_executor executor, KubeletOptions options) {
  auto s = std::make_shared<State>();
  if (!options.log) {
    options.log = [](std::string_view text) {
      std::string line(text);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
  }
  s->opts = std::move(options);
  s->ex = executor;
  auto client = kube::RestClient::Make(executor, s->opts.api);
  if (!client.ok()) return client.error();
  s->client = std::move(client).value();
  if (Error e = s->watchdog.Start()) return e;
  // The pods' directory comes last of what can fail, so that a failed start leaves none behind.
  if (s->opts.pods_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kubesim-pods-XXXXXX";
    if (!mkdtemp(pattern.data())) return Errorf("kubelet: cannot make a directory for pods");
    s->opts.pods_dir = pattern;
    s->own_dir = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(s->opts.pods_dir, ec);
    if (ec) return Errorf("kubelet: pods directory {}: {}", s->opts.pods_dir, ec.message());
  }
  // A container's processes that outlive their parent become ours to reap (and to wait for when the
  // container stops), whatever the machine's init does with orphans.
  BecomeSubreaper();

  kube::InformerOptions io;
  s->informer = std::make_shared<kube::SharedIndexInformer>(
      executor, kube::NewListWatchFromClient(s->client, kube::resources::kPods, ""), kube::resources::kPods,
      io);
  State* raw = s.get();
  // A handler added before Run cannot fail.
  s->informer
      ->AddEventHandler({
          .add_func = [raw](const kube::ObjectPtr&, bool) { raw->Kick(); },
          .update_func = [raw](const kube::ObjectPtr&, const kube::ObjectPtr&) { raw->Kick(); },
          .delete_func = [raw](const kube::DeleteEvent&) { raw->Kick(); },
      })
      .IgnoreError();
  for (const kube::Resource* r : {&kube::resources::kSecrets, &kube::resources::kConfigMaps}) {
    auto inf = std::make_shared<kube::SharedIndexInformer>(
        executor, kube::NewListWatchFromClient(s->client, *r, ""), *r, io);
    const std::string resource = r->resource;
    inf
        ->AddEventHandler({
            .add_func = [raw, resource](const kube::ObjectPtr& o, bool) { raw->SourceChanged(resource, o); },
            .update_func = [raw, resource](const kube::ObjectPtr&,
                                           const kube::ObjectPtr& o) { raw->SourceChanged(resource, o); },
            .delete_func =
                [raw, resource](const kube::DeleteEvent& e) {
                  raw->SourceChanged(resource, kube::DeletedObject(e));
                },
        })
        .IgnoreError();
    s->source_informers.push_back(std::move(inf));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = std::move(cancel);
  s->informer_thread = std::thread([raw] { raw->informer->Run(raw->ctx); });
  for (auto& inf : s->source_informers) s->source_threads.emplace_back([raw, inf] { inf->Run(raw->ctx); });
  for (int i = 0; i < 4; ++i) s->probe_threads.emplace_back([raw] { raw->ProbeWorker(); });
  s->loop_thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<Kubelet>(new Kubelet(std::move(s)));
}

void Kubelet::Stop() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    state_->cv.NotifyAll();
    state_->probe_cv.NotifyAll();
  }
  if (state_->loop_thread.joinable()) state_->loop_thread.join();
  for (std::thread& t : state_->probe_threads) t.join();
  state_->cancel();
  if (state_->informer_thread.joinable()) state_->informer_thread.join();
  for (std::thread& t : state_->source_threads) t.join();
  state_->watchdog.Stop();
  if (state_->own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(state_->opts.pods_dir, ec);
  }
  state_.reset();
}

}  // namespace quarvel::tools::kubesim::kubelet
