// Load figures of a running kubesim, driven through lib/kube's RestClient (bench/kubesim/run.sh starts
// kubesim and runs this).
//
//   quarvel_bench_kubesim fanout --kubeconfig FILE [--pid PID] [--watchers 20] [--rate 1000]
//                                [--seconds 10] [--writers 1] [--pods 100] [--list-pods 0]
//     Watchers, each with a client (and connection) of its own, watch the pods of one namespace while
//     writers create `--pods` pods and then merge-patch them in turn, paced on the steady clock at `--rate`
//     writes a second. Every write stamps its send time into an annotation; a watcher's latency is its
//     receipt time minus that stamp (one process, one monotonic clock). Each watcher must see exactly the
//     resourceVersions the writes were answered with, in increasing order. With --list-pods N, another
//     namespace gets N pods first and a further client lists them over and over while the writes run, as
//     informers starting or relisting elsewhere in the cluster would.
//
//   quarvel_bench_kubesim memory --kubeconfig FILE --pid PID [--pods 10000] [--writers 4] [--lists 3]
//     Resident memory of the kubesim process before and after creating the pods, the time to create them,
//     and the time of full (unpaged) lists of them.
//
// With --pid, kubesim's CPU time and memory are read from /proc. The clients have no rate limit (the
// system's own clients default to 200 requests a second, which would cap a single writer).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"

namespace quarvel::bench {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr std::string_view kSentAnnotation = "bench.quarvel.io/sent-ns";
const kube::Resource& kPods = kube::resources::kPods;
const kube::Resource& kReplicaSets = kube::resources::kReplicaSets;

// The epoch of the steady clock is unspecified, so a value means something only as a difference
// from another value taken in this process.
int64_t NowNs() { return duration_cast<nanoseconds>(SteadyClock::now().time_since_epoch()).count(); }

double Ms(int64_t ns) { return double(ns) / 1e6; }

// The q-quantile (nearest rank) of `v`, sorted in place; 0 when empty.
int64_t Quantile(std::vector<int64_t>& v, double q) {
  // Callers print quantiles straight away, so an empty sample has to give a printable 0 instead of
  // an index into nothing.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The product is cut down to an index: with 4 values, q = 0.5 gives index 2, the third smallest.
  // q = 1.0 gives index 4, one past the end, which the next line brings back to 3, so 1.0 means
  // the maximum.
  size_t rank = size_t(q * double(v.size()));
  if (rank >= v.size()) rank = v.size() - 1;
  return v[rank];
}

// One reading of a process. The report works with differences between two samples for CPU time and
// memory growth, while hwm_kb is a peak and is printed as it stands.
struct ProcSample {
  long rss_kb = 0;
  long hwm_kb = 0;
  double cpu_s = 0;  // user + system
};

// Memory and CPU time of a process from /proc; nullopt when it cannot be read.
std::optional<ProcSample> ReadProc(pid_t pid) {
  // Flags::pid is 0 when --pid is not given, so a run without it gets nullopt here. Fanout then
  // leaves out the kubesim line, while Memory refuses to go on.
  if (pid <= 0) return std::nullopt;
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  for (std::string line; std::getline(status, line);) {
    // The substring starts right after the colon; stol skips the blanks before the number and
    // stops at the unit behind it.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Two characters are skipped, the parenthesis and the space after it, so that the first word
  // read is the state field.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Field n sits at f[n - 3], so utime is f[11] and stime f[12]; with fewer than 13 words the
  // second would be out of range.
  if (f.size() < 13) return std::nullopt;  // f[0] is field 3 (state); utime is 14, stime 15
  // The kernel gives both times in clock ticks. With 100 ticks a second, 250 user and 50 system
  // ticks make 3.0 seconds.
  const double tick = double(sysconf(_SC_CLK_TCK));
  s.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
  return s;
}

// RUSAGE_SELF adds up the threads of this process, so the figure covers watchers, writers, lister
// and the main thread together.
double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A pod as a deployment of a function would make it: two containers (function runtime and fetcher), the
// labels and owner reference of its ReplicaSet, probes, resources and volumes.
json MakePod(const std::string& ns, int i, const std::string& rs_name, const std::string& rs_uid) {
  // Pods are spread over 50 function names and, at the end, over 3 node names. Pod 123 belongs to
  // fn-23 on node-0 and is named after the ReplicaSet with the suffix -123.
  const std::string fn = "fn-" + std::to_string(i % 50);
  // The lists are spelled json::array because nlohmann reads a brace list made up only of [string,
  // value] pairs as an object.
  json env = json::array({{{"name", "FUNCTION_NAME"}, {"value", fn}},
                          {{"name", "FUNCTION_NAMESPACE"}, {"value", ns}},
                          {{"name", "ENV_VERSION"}, {"value", "2"}}});
  json runtime = {
      {"name", fn},
      {"image", "registry.local/quarvel/node-env:1.21.0"},
      {"imagePullPolicy", "IfNotPresent"},
      {"ports", json::array({{{"containerPort", 8888}, {"name", "http"}, {"protocol", "TCP"}}})},
      {"env", env},
      {"resources",
       {{"requests", {{"cpu", "10m"}, {"memory", "16Mi"}}},
        {"limits", {{"cpu", "200m"}, {"memory", "128Mi"}}}}},
      {"readinessProbe", {{"httpGet", {{"path", "/healthz"}, {"port", 8888}}}, {"periodSeconds", 1}}},
      {"volumeMounts", json::array({{{"name", "userfunc"}, {"mountPath", "/userfunc"}},
                                    {{"name", "secrets"}, {"mountPath", "/secrets"}}})}};
  json fetcher = {{"name", "fetcher"},
                  {"image", "registry.local/quarvel/fetcher:1.21.0"},
                  {"command", json::array({"/fetcher", "-secret-dir", "/secrets", "-cfgmap-dir", "/configs",
                                           "/userfunc"})},
                  {"readinessProbe", {{"httpGet", {{"path", "/readiness-healthz"}, {"port", 8000}}}}},
                  {"volumeMounts", json::array({{{"name", "userfunc"}, {"mountPath", "/userfunc"}},
                                                {{"name", "secrets"}, {"mountPath", "/secrets"}}})}};
  // The name must stay rs_name, a dash and the index, since WriteLoop builds the same string to
  // address the pod it patches. The send stamp set here is a first value that WriteLoop overwrites
  // just before the create.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", rs_name + "-" + std::to_string(i)},
            {"namespace", ns},
            {"labels",
             {{"functionName", fn},
              {"functionNamespace", ns},
              {"environmentName", "nodejs"},
              {"executorType", "newdeploy"},
              {"managed", "true"},
              {"pod-template-hash", "7d9c8b6f5"}}},
            {"annotations", {{kSentAnnotation, std::to_string(NowNs())}}},
            {"ownerReferences", json::array({{{"apiVersion", "apps/v1"},
                                              {"kind", "ReplicaSet"},
                                              {"name", rs_name},
                                              {"uid", rs_uid},
                                              {"controller", true},
                                              {"blockOwnerDeletion", true}}})}}},
          {"spec",
           {{"containers", json::array({runtime, fetcher})},
            {"volumes", json::array({{{"name", "userfunc"}, {"emptyDir", json::object()}},
                                     {{"name", "secrets"}, {"emptyDir", json::object()}}})},
            {"serviceAccountName", "quarvel-fetcher"},
            {"terminationGracePeriodSeconds", 360},
            {"restartPolicy", "Always"},
            {"dnsPolicy", "ClusterFirst"},
            {"nodeName", "node-" + std::to_string(i % 3)}}}};
}

// The object is needed for its uid, which goes into the pods' owner references. The selector and
// the template share one label set, because Kubernetes requires a ReplicaSet's selector to match
// its template's labels.
json MakeReplicaSet(const std::string& ns, const std::string& name) {
  json labels = {{"pod-template-hash", "7d9c8b6f5"}};
  json pod_spec = {{"containers", json::array({{{"name", "c"}, {"image", "x"}}})}};
  json spec = {{"replicas", 1},
               {"selector", {{"matchLabels", labels}}},
               {"template", {{"metadata", {{"labels", labels}}}, {"spec", pod_spec}}}};
  return {{"apiVersion", "apps/v1"},
          {"kind", "ReplicaSet"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", spec}};
}

// Reads the version as a number so that order can be checked. A missing, non-string or unparsable
// value gives nullopt, which WriteLoop stores as 0 and WatchLoop treats as the end of the watch.
std::optional<uint64_t> ResourceVersionOf(const json& obj) {
  const auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return std::nullopt;
  const auto rv = m->find("resourceVersion");
  if (rv == m->end() || !rv->is_string()) return std::nullopt;
  // stoull throws on text that does not start with a number and on a value too large for it; both
  // become nullopt, so nothing is thrown into the coroutines that call this.
  try {
    return std::stoull(rv->get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

// Gives back the NowNs value that WriteLoop put into the object. An event carries the stamp of the
// write that caused it, because a create and a patch both set this annotation.
std::optional<int64_t> SentNsOf(const json& obj) {
  const auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return std::nullopt;
  const auto a = m->find("annotations");
  if (a == m->end() || !a->is_object()) return std::nullopt;
  const auto s = a->find(kSentAnnotation);
  if (s == a->end() || !s->is_string()) return std::nullopt;
  try {
    return std::stoll(s->get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------------------------

struct Flags {
  // Either fanout or memory once ParseFlags has accepted the command line.
  std::string mode;
  std::string kubeconfig;
  pid_t pid = 0;
  int watchers = 20;
  int rate = 1000;
  int seconds = 10;
  // The default is chosen in the mode itself, 1 writer for fanout and 4 for memory, so 0 has to
  // stay apart from a number that was really given.
  int writers = 0;  // 0: the mode's default
  int pods = 0;     // 0: the mode's default
  int lists = 3;
  int list_pods = 0;
  // Threads of the shared pool that runs the watchers and the setup calls; writers and lister have
  // one thread each, whatever this says.
  int io_threads = 4;
  std::string ns;
};

std::optional<Flags> ParseFlags(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Flags f;
  f.mode = argv[1];
  // Arguments are taken as name and value pairs, and a repeated flag keeps its last value. A name
  // left without a value is not visited by this loop and is caught by the parity check after it.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--kubeconfig") {
      f.kubeconfig = v;
    } else if (k == "--pid") {
      f.pid = std::stoi(v);
    } else if (k == "--watchers") {
      f.watchers = std::stoi(v);
    } else if (k == "--rate") {
      f.rate = std::stoi(v);
    } else if (k == "--seconds") {
      f.seconds = std::stoi(v);
    } else if (k == "--writers") {
      f.writers = std::stoi(v);
    } else if (k == "--pods") {
      f.pods = std::stoi(v);
    } else if (k == "--list-pods") {
      f.list_pods = std::stoi(v);
    } else if (k == "--lists") {
      f.lists = std::stoi(v);
    } else if (k == "--io-threads") {
      f.io_threads = std::stoi(v);
    } else if (k == "--namespace") {
      f.ns = v;
    } else {
      return std::nullopt;
    }
  }
  if ((argc - 2) % 2 != 0 || f.kubeconfig.empty()) return std::nullopt;
  if (f.mode != "fanout" && f.mode != "memory") return std::nullopt;
  return f;
}

class Bench {
 public:
  explicit Bench(const Flags& flags)
      : flags_(flags),
        pool_(IoPool::Options{.io_threads = size_t(flags.io_threads), .blocking_threads = 1}),
        writer_pool_(IoPool::Options{.io_threads = 1, .blocking_threads = 1}),
        lister_pool_(IoPool::Options{.io_threads = 1, .blocking_threads = 1}) {
    pool_.Start();
    writer_pool_.Start();
    lister_pool_.Start();
  }
  // Each pool is stopped and its threads joined before the members are destroyed, so no coroutine
  // is still running on an io_context when that goes away.
  ~Bench() {
    lister_pool_.Stop();
    lister_pool_.Join();
    writer_pool_.Stop();
    writer_pool_.Join();
    pool_.Stop();
    pool_.Join();
  }

  Error Init() {
    auto cfg = kube::LoadRestConfig({.kubeconfig = flags_.kubeconfig});
    if (!cfg.ok()) return cfg.error();
    config_ = *cfg;
    // Zero switches the client's own rate limit off; otherwise the limit, and not kubesim, could
    // set the measured rate.
    config_.qps = 0;
    return {};
  }

  // A client with a connection pool of its own.
  Result<kube::RestClientPtr> NewClient() {
    return kube::RestClient::Make(pool_.io_context().get_executor(), config_);
  }
  // A client on the writers' own thread, so that pacing never waits behind the watchers' parsing.
  Result<kube::RestClientPtr> NewWriterClient() {
    return kube::RestClient::Make(writer_pool_.io_context().get_executor(), config_);
  }
  // The background lister's client, on a thread of its own for the same reason.
  Result<kube::RestClientPtr> NewListerClient() {
    return kube::RestClient::Make(lister_pool_.io_context().get_executor(), config_);
  }

  // Runs `aw` on the pool and waits for its result (Result has no empty state, so no use_future).
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    // The coroutine holds a share of the promise as well, because get() may return while set_value
    // is still finishing on a pool thread, and the local share is gone as soon as Run returns.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its inputs as parameters, which are moved or copied
    // into the coroutine frame. Captures would live in the temporary lambda object, which is gone
    // before the coroutine has finished.
    asio::co_spawn(
        pool_.io_context(),
        [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
          p->set_value(co_await std::move(aw));
        }(std::move(aw), promise),
        asio::detached);
    // This blocks the calling thread, so Run is for the main thread. Called from a pool thread it
    // would hold up a thread that the coroutine may need.
    return future.get();
  }

  asio::io_context& io() { return pool_.io_context(); }
  asio::io_context& writer_io() { return writer_pool_.io_context(); }
  asio::io_context& lister_io() { return lister_pool_.io_context(); }

  // Makes the namespace's ReplicaSet; its uid (the pods' owner).
  Result<std::string> MakeOwner(const kube::RestClientPtr& c, const std::string& ns,
                                const std::string& name) {
    // The uid is only known from the answer, so the ReplicaSet has to be created before the first
    // pod that names it as its owner.
    auto rs = Run(c->Create(Context::Background(), kReplicaSets, ns, MakeReplicaSet(ns, name)));
    if (!rs.ok()) return rs.error();
    return (*rs)["metadata"]["uid"].get<std::string>();
  }

 protected:
  // Only a reference is kept, so the Flags passed in must outlive the Bench; main holds them until
  // the mode returns.
  const Flags& flags_;
  IoPool pool_;
  IoPool writer_pool_;
  IoPool lister_pool_;
  kube::RestConfig config_;
};

// ---------------------------------------------------------------------------------------------------------------
// Fan-out

struct WriteRecord {
  uint64_t rv = 0;
  int64_t late_ns = 0;     // send time minus the slot's due time
  int64_t request_ns = 0;  // send to answer
};

// Shared by the WriteLoops of one run. The plain fields are set before the loops are spawned and
// only read by them; next and last_answer_ns are atomic, errors is guarded by mu, and records
// needs no lock because a slot belongs to one loop.
struct WriterState {
  std::atomic<int> next{0};
  int total = 0;
  int pods = 0;
  int64_t start_ns = 0;
  // Zero makes the slots due at start_ns, so the loops run without pausing; Populate and Memory
  // use it that way.
  int64_t period_ns = 0;
  std::string ns, rs_name, rs_uid;
  std::vector<WriteRecord> records;  // by slot
  std::mutex mu;
  std::vector<std::string> errors;
  // The latest time at which a successful write was answered; it stays 0 when none was.
  std::atomic<int64_t> last_answer_ns{0};
};

// Takes slots until none is left: slot k is due at start + k * period; slots below `pods` create pod k,
// the others merge-patch pod (k mod pods).
asio::awaitable<void> WriteLoop(kube::RestClientPtr c, WriterState& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The atomic add gives a slot to exactly one loop, however many run. Each loop also takes one
    // number past the end before it stops, so next finishes above total.
    const int k = st.next.fetch_add(1);
    if (k >= st.total) break;
    // The cast keeps the product in 64 bits. At 1000 writes a second the period is 1,000,000 ns,
    // so slot 5000 is due 5,000,000,000 ns after the start, more than an int holds.
    const int64_t due = st.start_ns + int64_t(k) * st.period_ns;
    // A slot that is already overdue is sent at once. Due times come from the slot number and not
    // from the previous send, so after a stall the loops catch up with the schedule instead of
    // shifting it.
    if (const int64_t wait = due - NowNs(); wait > 0) {
      timer.expires_after(nanoseconds(wait));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Result has no empty state, so it starts with a null json that both branches replace.
    Result<json> r = json();
    json pod = k < st.pods ? MakePod(st.ns, k, st.rs_name, st.rs_uid) : json();
    // The time is taken after the pod has been built, and the annotation is set again from it, so
    // building the JSON does not count as latency.
    const int64_t sent = NowNs();
    if (k < st.pods) {
      pod["metadata"]["annotations"][std::string(kSentAnnotation)] = std::to_string(sent);
      r = co_await c->Create(Context::Background(), kPods, st.ns, std::move(pod));
    } else {
      // A merge patch changes only the keys it names, so the pod keeps its other fields while each
      // patch still makes a new version. With 100 pods, slot 250 patches pod 50.
      json patch = {{"metadata", {{"annotations", {{kSentAnnotation, std::to_string(sent)}}}}}};
      r = co_await c->Patch(Context::Background(), kPods, st.ns,
                            st.rs_name + "-" + std::to_string(k % st.pods), kube::PatchType::kJsonMerge,
                            patch.dump());
    }
    const int64_t answered = NowNs();
    WriteRecord& rec = st.records[size_t(k)];
    // Lateness and request time are recorded for failed writes too, so their quantiles cover every
    // slot and not just the answered ones.
    rec.late_ns = sent - due;
    rec.request_ns = answered - sent;
    if (!r.ok()) {
      std::lock_guard<std::mutex> lock(st.mu);
      st.errors.push_back("write " + std::to_string(k) + ": " + r.error().Text());
      continue;
    }
    rec.rv = ResourceVersionOf(*r).value_or(0);
    // Raises last_answer_ns to the maximum over the loops. A failed exchange reloads prev, and the
    // loop ends once another writer has stored a time at least as late.
    int64_t prev = st.last_answer_ns.load();
    while (prev < answered && !st.last_answer_ns.compare_exchange_weak(prev, answered)) {
    }
  }
}

// Written by one WatchLoop. The main thread reads the plain fields only after it has seen
// finished, which is stored last and so makes them visible; started and finished are atomic for
// that reason.
struct WatcherState {
  std::vector<uint64_t> rvs;
  std::vector<int64_t> latency_ns;
  std::string error;
  int bookmarks = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // Stays 0 when the watch could not be opened, which leaves the maximum taken in Fanout
  // unchanged.
  int64_t done_ns = 0;
};

asio::awaitable<void> WatchLoop(kube::RestClientPtr c, Context ctx, std::string ns, std::string from_rv,
                                size_t expected, WatcherState& st) {
  kube::ListOptions o;
  o.resource_version = from_rv;
  auto stream = co_await c->Watch(ctx, kPods, ns, o);
  if (!stream.ok()) {
    st.error = "watch: " + stream.error().Text();
    // Both flags are set on this path too, as Fanout waits for started and later for finished and
    // would otherwise wait forever on a watch that failed to open.
    st.started = true;
    st.finished = true;
    co_return;
  }
  st.started = true;
  // The loop ends by itself after `expected` events. If some writes failed, that count is not
  // reached, and the watcher stays in Next until the watch ends or its context is cancelled.
  while (st.rvs.size() < expected) {
    auto ev = co_await (*stream)->Next();
    // The clock is read before the fields are looked up, so the latency includes what Next does
    // but not the checks below.
    const int64_t now = NowNs();
    if (!ev.ok()) {
      st.error = ev.error().Text();
      break;
    }
    if (!ev->has_value()) {
      st.error = "the server ended the watch";
      break;
    }
    const kube::WatchEvent& e = **ev;
    // A bookmark only reports a version and stands for no write, so it must not enter rvs or the
    // latencies.
    if (e.type == "BOOKMARK") {
      ++st.bookmarks;
      continue;
    }
    if (e.type == "ERROR") {
      st.error = "error event: " + e.object.dump();
      break;
    }
    auto rv = ResourceVersionOf(e.object);
    auto sent = SentNsOf(e.object);
    if (!rv || !sent) {
      st.error = "an event without resourceVersion or send stamp: " + e.type;
      break;
    }
    // The two vectors grow together, so entry i of both belongs to the same event. Versions are
    // kept in arrival order, which the order check in Fanout depends on.
    st.rvs.push_back(*rv);
    st.latency_ns.push_back(now - *sent);
  }
  st.done_ns = NowNs();
  st.finished = true;
}

// Creates `n` pods in `ns` with eight clients at once; the errors.
std::vector<std::string> Populate(Bench& b, const std::string& ns, int n) {
  WriterState ws;
  // With total equal to pods no slot reaches the patch branch, so the loops only create. The
  // period stays 0, which makes them run at full speed.
  ws.total = n;
  ws.pods = n;
  ws.ns = ns;
  ws.rs_name = "fn-bench-7d9c8b6f5";
  ws.records.resize(size_t(n));
  auto setup = b.NewClient();
  if (!setup.ok()) return {setup.error().Text()};
  auto uid = b.MakeOwner(*setup, ns, ws.rs_name);
  if (!uid.ok()) return {uid.error().Text()};
  ws.rs_uid = *uid;
  ws.start_ns = NowNs();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    auto c = b.NewClient();
    if (!c.ok()) return {c.error().Text()};
    done.push_back(asio::co_spawn(b.io(), WriteLoop(*c, ws), asio::use_future));
  }
  for (auto& f : done) f.get();
  // The loops have ended by now, so errors is read without the lock.
  return ws.errors;
}

// Apart from stop, the fields belong to ListLoop until its future is ready, and only then does
// Fanout read them.
struct ListerState {
  std::atomic<bool> stop{false};
  std::vector<int64_t> list_ns;
  size_t items = 0;
  std::string error;
};

asio::awaitable<void> ListLoop(kube::RestClientPtr c, std::string ns, ListerState& st) {
  // The flag is looked at between lists, so a list under way when stop is set is still finished
  // and counted.
  while (!st.stop) {
    const int64_t t0 = NowNs();
    // The options as a named value: g++ 12 destroys a defaulted by-value argument of a co_awaited call
    // twice.
    kube::ListOptions all;
    auto list = co_await c->List(Context::Background(), kPods, ns, all);
    if (!list.ok()) {
      // A failed list ends the lister but not the run; the text appears in the report and does not
      // change the exit code.
      st.error = list.error().Text();
      co_return;
    }
    st.list_ns.push_back(NowNs() - t0);
    // Overwritten each round, so it holds the item count of the last successful list.
    st.items = (*list)["items"].size();
  }
}

int Fanout(const Flags& flags) {
  Bench b(flags);
  if (Error e = b.Init()) {
    std::fprintf(stderr, "kubeconfig: %s\n", e.Text().c_str());
    return 1;
  }
  const int pods = flags.pods > 0 ? flags.pods : 100;
  const int writers = flags.writers > 0 ? flags.writers : 1;
  // The slots include the creates. The defaults give 1000 * 10 = 10000 slots: 100 creates and 9900
  // patches, so each pod is patched 99 times.
  const int total = flags.rate * flags.seconds;
  const std::string ns = flags.ns.empty() ? "bench-fanout-" + std::to_string(::getpid()) : flags.ns;
  // Every pod needs a slot of its own for its create. A rate of 0 also stops here, since the total
  // is then 0, before the period is divided by it.
  if (total < pods) {
    std::fprintf(stderr, "rate * seconds must be at least --pods\n");
    return 2;
  }

  auto setup = b.NewClient();
  if (!setup.ok()) {
    std::fprintf(stderr, "client: %s\n", setup.error().Text().c_str());
    return 1;
  }
  WriterState ws;
  ws.total = total;
  ws.pods = pods;
  ws.ns = ns;
  ws.rs_name = "fn-bench-7d9c8b6f5";
  // Sized before the loops start, because they write by index and the vector must not move under
  // them.
  ws.records.resize(size_t(total));
  auto uid = b.MakeOwner(*setup, ns, ws.rs_name);
  if (!uid.ok()) {
    std::fprintf(stderr, "replicaset: %s\n", uid.error().Text().c_str());
    return 1;
  }
  ws.rs_uid = *uid;
  if (flags.list_pods > 0) {
    // The big set goes into a namespace of its own and is complete before the watches open, so its
    // creates neither reach the watchers nor fall into the measured time.
    auto errors = Populate(b, ns + "-big", flags.list_pods);
    if (!errors.empty()) {
      std::fprintf(stderr, "populating %s-big: %s\n", ns.c_str(), errors.front().c_str());
      return 1;
    }
  }
  // The watches start from the version of an (empty) list, so they see exactly the writes below.
  auto list = b.Run((*setup)->List(Context::Background(), kPods, ns));
  if (!list.ok()) {
    std::fprintf(stderr, "list: %s\n", list.error().Text().c_str());
    return 1;
  }
  const std::string from_rv = (*list)["metadata"]["resourceVersion"].get<std::string>();

  auto [wctx, cancel_watches] = WithCancel(Context::Background());
  // Held by pointer because WatchLoop keeps a reference to its state: growing the vector moves the
  // pointers and not the states, which could not be moved anyway because of their atomics.
  std::vector<std::unique_ptr<WatcherState>> watchers;
  for (int i = 0; i < flags.watchers; ++i) {
    auto c = b.NewClient();
    if (!c.ok()) {
      std::fprintf(stderr, "client: %s\n", c.error().Text().c_str());
      return 1;
    }
    watchers.push_back(std::make_unique<WatcherState>());
    asio::co_spawn(b.io(), WatchLoop(*c, wctx, ns, from_rv, size_t(total), *watchers.back()), asio::detached);
  }
  // Writing starts only after every Watch call has come back, so the time to open the connections
  // does not show up as latency of the first events.
  for (auto& w : watchers) {
    while (!w->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<kube::RestClientPtr> writer_clients;
  for (int i = 0; i < writers; ++i) {
    auto c = b.NewWriterClient();
    if (!c.ok()) return 1;
    writer_clients.push_back(*c);
  }
  // Both CPU readings start here, after the setup, the watch openings and the filling of the big
  // namespace, so that work is not charged to the run.
  const auto sim_before = ReadProc(flags.pid);
  const double self_before = SelfCpuSeconds();
  ws.period_ns = 1'000'000'000LL / flags.rate;
  ws.start_ns = NowNs() + 1'000'000;  // a millisecond to spawn the writers
  ListerState lister;
  // Stays without a shared state when no lister is started, which is what valid() tests before the
  // wait.
  std::future<void> lister_done;
  if (flags.list_pods > 0) {
    auto c = b.NewListerClient();
    if (!c.ok()) return 1;
    lister_done = asio::co_spawn(b.lister_io(), ListLoop(*c, ns + "-big", lister), asio::use_future);
  }
  std::vector<std::future<void>> done;
  for (auto& c : writer_clients) {
    done.push_back(asio::co_spawn(b.writer_io(), WriteLoop(c, ws), asio::use_future));
  }
  for (auto& f : done) f.get();
  // Taken before the lister is waited for, though a list still running then cannot change it: only
  // successful writes do.
  const int64_t writes_end = ws.last_answer_ns.load();
  lister.stop = true;
  if (lister_done.valid()) lister_done.get();

  // The watchers get ten seconds after the last write to catch up.
  const auto give_up = SteadyClock::now() + std::chrono::seconds(10);
  for (auto& w : watchers) {
    while (!w->finished && SteadyClock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int64_t drained_ns = 0;
  // A watcher that has not finished counts with the present time, which makes the run at least as
  // long as the wait for it.
  for (auto& w : watchers) drained_ns = std::max(drained_ns, w->finished ? w->done_ns : NowNs());
  const auto sim_after = ReadProc(flags.pid);
  const double self_after = SelfCpuSeconds();
  // Cancelling releases the watchers that are still short of their count. Their states are read
  // below without a lock, so the loop after this waits until each has set finished.
  cancel_watches();
  for (auto& w : watchers) {
    while (!w->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // What the writes were answered with is what every watcher must have seen, in that order.
  std::vector<uint64_t> want;
  std::vector<int64_t> late, request;
  for (const WriteRecord& r : ws.records) {
    // A version of 0 marks a slot without a usable answer. Leaving it out makes want smaller than
    // total, which the final result checks separately.
    if (r.rv) want.push_back(r.rv);
    late.push_back(r.late_ns);
    request.push_back(r.request_ns);
  }
  // The records are in slot order, and with several writers a later slot may be answered with a
  // lower version, so the versions are sorted into the order a watch should deliver.
  std::sort(want.begin(), want.end());
  const double write_s = double(writes_end - ws.start_ns) / 1e9;
  const int64_t late_max = Quantile(late, 1.0);

  std::printf(
      "\n== kubesim watch fan-out: %d watchers, pods of one namespace, target %d writes/s for %d s ==\n",
      flags.watchers, flags.rate, flags.seconds);
  std::printf("writer: %d client(s), %d creates then merge patches of %d pods (~%zu B JSON each)\n", writers,
              pods, pods, MakePod(ns, 0, ws.rs_name, ws.rs_uid).dump().size());
  std::printf("  writes answered      %zu of %d (%zu errors)\n", want.size(), total, ws.errors.size());
  std::printf("  achieved rate        %.0f writes/s (%.2f s from first due slot to last answer)\n",
              double(want.size()) / write_s, write_s);
  std::printf("  behind schedule      p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Ms(Quantile(late, 0.5)),
              Ms(Quantile(late, 0.99)), Ms(late_max));
  std::printf("  request time         p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Ms(Quantile(request, 0.5)),
              Ms(Quantile(request, 0.99)), Ms(Quantile(request, 1.0)));
  for (size_t i = 0; i < ws.errors.size() && i < 5; ++i) std::printf("  ! %s\n", ws.errors[i].c_str());
  if (flags.list_pods > 0) {
    std::printf("  background lists     %zu full lists of %zu pods meanwhile, p50 %.1f ms, max %.1f ms %s\n",
                lister.list_ns.size(), lister.items, Ms(Quantile(lister.list_ns, 0.5)),
                Ms(Quantile(lister.list_ns, 1.0)), lister.error.c_str());
  }

  std::printf("\n  %-8s %9s %8s %8s %10s %10s %10s  %s\n", "watcher", "events", "in order", "all", "p50 ms",
              "p99 ms", "max ms", "error");
  std::vector<int64_t> all_latency;
  int complete = 0;
  for (size_t i = 0; i < watchers.size(); ++i) {
    WatcherState& w = *watchers[i];
    // Looks for a neighbour that is not strictly larger, so a repeated version counts as out of
    // order as well: 5, 7, 7 gives NO. A watcher with no event or one event passes, and the next
    // check tells whether it is complete.
    const bool ordered = std::adjacent_find(w.rvs.begin(), w.rvs.end(),
                                            [](uint64_t a, uint64_t b) { return a >= b; }) == w.rvs.end();
    // Equal only when nothing is missing, added, repeated or swapped. Quantile sorts the latencies
    // in place but leaves rvs alone, so arrival order is still there to compare.
    const bool exact = w.rvs == want;
    complete += exact ? 1 : 0;
    // The samples are pooled, so the quantiles of the last row are over all events and not
    // averages of the rows above.
    all_latency.insert(all_latency.end(), w.latency_ns.begin(), w.latency_ns.end());
    std::printf("  %-8zu %9zu %8s %8s %10.3f %10.3f %10.3f  %s\n", i, w.rvs.size(), ordered ? "yes" : "NO",
                exact ? "yes" : "NO", Ms(Quantile(w.latency_ns, 0.5)), Ms(Quantile(w.latency_ns, 0.99)),
                Ms(Quantile(w.latency_ns, 1.0)), w.error.empty() ? "" : w.error.substr(0, 80).c_str());
  }
  std::printf("  %-8s %9zu %8s %5d/%zu %10.3f %10.3f %10.3f\n", "all", all_latency.size(), "", complete,
              watchers.size(), Ms(Quantile(all_latency, 0.5)), Ms(Quantile(all_latency, 0.99)),
              Ms(Quantile(all_latency, 1.0)));
  // Runs from the first due slot until the last watcher was done, and so covers the delivery of
  // events as well as the writes. CPU seconds divided by it give cores: 12 s in 10 s are 1.2.
  const double busy_s = double(drained_ns - ws.start_ns) / 1e9;
  // Negative when the watchers had the last event before the writer had its answer.
  std::printf("\n  last watcher done    %+.1f ms after the last write was answered\n",
              Ms(drained_ns - writes_end));
  if (sim_before && sim_after) {
    const double cpu = sim_after->cpu_s - sim_before->cpu_s;
    std::printf("  kubesim CPU          %.2f s in %.2f s = %.2f cores (RSS %ld -> %ld KiB)\n", cpu, busy_s,
                cpu / busy_s, sim_before->rss_kb, sim_after->rss_kb);
  }
  std::printf(
      "  driver CPU           %.2f s in %.2f s = %.2f cores (%d watchers on %d I/O threads; writer and "
      "lister on a "
      "thread each)\n",
      self_after - self_before, busy_s, (self_after - self_before) / busy_s, flags.watchers,
      flags.io_threads);
  // Matching want is not enough, since failed writes are missing from want too; hence the checks
  // for no errors and for a version in every slot.
  const bool ok = complete == int(watchers.size()) && ws.errors.empty() && int(want.size()) == total;
  std::printf("  result               %s\n", ok ? "every watcher saw every write, in order" : "INCOMPLETE");
  return ok ? 0 : 3;
}

// ---------------------------------------------------------------------------------------------------------------
// Memory

int Memory(const Flags& flags) {
  Bench b(flags);
  if (Error e = b.Init()) {
    std::fprintf(stderr, "kubeconfig: %s\n", e.Text().c_str());
    return 1;
  }
  const int pods = flags.pods > 0 ? flags.pods : 10000;
  const int writers = flags.writers > 0 ? flags.writers : 4;
  const std::string ns = flags.ns.empty() ? "bench-memory-" + std::to_string(::getpid()) : flags.ns;
  auto setup = b.NewClient();
  if (!setup.ok()) return 1;
  // The baseline is read before the ReplicaSet and the pods exist. This mode has nothing to
  // compare without it, so an unreadable process ends the run.
  const auto before = ReadProc(flags.pid);
  if (!before) {
    std::fprintf(stderr, "cannot read /proc/%d\n", int(flags.pid));
    return 1;
  }
  WriterState ws;
  ws.total = pods;
  ws.pods = pods;
  ws.ns = ns;
  ws.rs_name = "fn-bench-7d9c8b6f5";
  ws.records.resize(size_t(pods));
  auto uid = b.MakeOwner(*setup, ns, ws.rs_name);
  if (!uid.ok()) {
    std::fprintf(stderr, "replicaset: %s\n", uid.error().Text().c_str());
    return 1;
  }
  ws.rs_uid = *uid;
  // Every slot is due at the start, so late_ns only tells how long a slot waited for its turn and
  // is not reported here.
  ws.period_ns = 0;  // as fast as the writers go
  ws.start_ns = NowNs();
  std::vector<std::future<void>> done;
  std::vector<kube::RestClientPtr> clients;
  for (int i = 0; i < writers; ++i) {
    auto c = b.NewWriterClient();
    if (!c.ok()) return 1;
    clients.push_back(*c);
  }
  for (auto& c : clients) done.push_back(asio::co_spawn(b.writer_io(), WriteLoop(c, ws), asio::use_future));
  for (auto& f : done) f.get();
  const double create_s = double(NowNs() - ws.start_ns) / 1e9;
  // Read before the lists, so that memory kubesim takes to answer them is not counted as the cost
  // of storing pods.
  const auto after_create = ReadProc(flags.pid);
  std::vector<int64_t> request;
  for (const WriteRecord& r : ws.records) request.push_back(r.request_ns);

  std::printf("\n== kubesim memory: %d pods in one namespace ==\n", pods);
  std::printf("  pod JSON as sent     %zu B (the stored object adds uid, timestamps, status)\n",
              MakePod(ns, 0, ws.rs_name, ws.rs_uid).dump().size());
  std::printf("  created              %d of %d (%zu errors) by %d client(s) in %.2f s = %.0f pods/s\n",
              pods - int(ws.errors.size()), pods, ws.errors.size(), writers, create_s,
              double(pods) / create_s);
  std::printf("  create request       p50 %.3f ms, p99 %.3f ms\n", Ms(Quantile(request, 0.5)),
              Ms(Quantile(request, 0.99)));
  for (size_t i = 0; i < ws.errors.size() && i < 5; ++i) std::printf("  ! %s\n", ws.errors[i].c_str());

  for (int i = 0; i < flags.lists; ++i) {
    const int64_t t0 = NowNs();
    // The time covers the whole call as the caller sees it, from the request to the parsed json.
    auto list = b.Run((*setup)->List(Context::Background(), kPods, ns));
    const int64_t t1 = NowNs();
    if (!list.ok()) {
      std::fprintf(stderr, "list: %s\n", list.error().Text().c_str());
      return 1;
    }
    const size_t items = (*list)["items"].size();
    // The size of the parsed list written out again as compact JSON, done after t1 so that it is
    // not part of the list time.
    const size_t bytes = list->dump().size();
    std::printf("  full list #%d         %.1f ms, %zu items, %.1f MB (%.0f B/item)\n", i + 1, Ms(t1 - t0),
                items, double(bytes) / 1e6, double(bytes) / double(std::max<size_t>(items, 1)));
  }
  const auto after_list = ReadProc(flags.pid);
  // Either reading fails if kubesim has gone away in the meantime, and the memory lines are then
  // left out.
  if (after_create && after_list) {
    // The readings are in KiB, so 1024 turns them into MiB. Growth of 200000 KiB over 10000 pods
    // prints as +195.3 MiB and 20.0 KiB/pod.
    std::printf(
        "  kubesim VmRSS        %.1f MiB before, %.1f MiB after the creates (+%.1f MiB = %.1f KiB/pod), "
        "%.1f MiB after the lists\n",
        double(before->rss_kb) / 1024, double(after_create->rss_kb) / 1024,
        double(after_create->rss_kb - before->rss_kb) / 1024,
        double(after_create->rss_kb - before->rss_kb) / pods, double(after_list->rss_kb) / 1024);
    std::printf("  kubesim VmHWM        %.1f MiB (peak)\n", double(after_list->hwm_kb) / 1024);
  }
  return ws.errors.empty() ? 0 : 3;
}

}  // namespace
}  // namespace quarvel::bench

// The exit code is 0 for a complete run, 1 when setup or a list fails, 2 for unusable arguments
// and 3 when writes failed or a watcher missed something, so a script can tell them apart.
int main(int argc, char** argv) {
  auto flags = quarvel::bench::ParseFlags(argc, argv);
  if (!flags) {
    std::fprintf(
        stderr,
        "usage: %s fanout|memory --kubeconfig FILE [--pid PID] [--watchers N] [--rate N] [--seconds N]\n"
        "          [--writers N] [--pods N] [--list-pods N] [--lists N] [--io-threads N] [--namespace NS]\n",
        argv[0]);
    return 2;
  }
  return flags->mode == "fanout" ? quarvel::bench::Fanout(*flags) : quarvel::bench::Memory(*flags);
}
