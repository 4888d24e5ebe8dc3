// The pool manager through the executor's API, against a kubesim binary whose kubelet runs the stand-in
// fetcher and runtime:
//   quarvel_bench_poolmgr <kubeconfig> <port> <samples> <serve seconds> <body file>
// 1. Cold-start overhead, sampled <samples> times: the time of a first request for a new function
//    (executor request to answer) less the time of the pool manager's specialise call within it (the
//    stand-in fetcher's and runtime's own work: Package read, archive unpacked, function loaded), read
//    from the pool manager's log. The median difference is what the executor adds.
// 2. Then a function is specialised once for the warm lookups (its requests per pod high enough that no
//    lookup is refused), its JSON written to <body file> for wrk, and the API served for <serve seconds>.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/resource.h"
#include "lib/log/sink.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/start.h"
#include "pkg/utils/manager/manager.h"
#include "test/support/raw_http.h"
#include "tools/standin/fetcher/archive.h"

namespace {

using namespace quarvel;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

using Answer = test_support::RawAnswer;

// Sends a POST and blocks the calling thread until the answer is in, so a time taken around this
// call covers the whole round trip.
Answer Exchange(const std::string& host, int port, const std::string& path, const std::string& body) {
  return test_support::RawExchange(host, port, "POST", path, body);
}

// Runs a coroutine on the pool's I/O threads and blocks the caller until it has finished. An
// exception that leaves the coroutine is rethrown here by get(). Call it only from a thread
// outside the pool, as main does: an I/O thread waiting here could be the one the coroutine needs,
// and the pool must already be started.
template <typename T>
T RunOn(IoPool& pool, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(pool.io_context(), std::move(aw), boost::asio::use_future).get();
}

// Blocking calls to the cluster for main's thread. It holds the pool by reference, so the pool
// must outlive it.
struct Api {
  IoPool& pool;
  kube::RestClientPtr client;

  // Creates the object in the "default" namespace and returns it as the API server answered. A
  // failure is printed and gives a null JSON value. The resource goes into the coroutine as a
  // plain pointer, which stays valid because RunOn does not return before the coroutine ends.
  json Create(const kube::Resource& r, json obj) {
    return RunOn(
        pool, [](kube::RestClientPtr c, const kube::Resource* res, json o) -> boost::asio::awaitable<json> {
          Result<json> made = co_await c->Create(Context::Background(), *res, "default", std::move(o));
          if (!made.ok()) std::fprintf(stderr, "create: %s\n", made.error().Text().c_str());
          co_return made.ok() ? *made : json();
        }(client, &r, std::move(obj)));
  }
  // Lists the python environment's pods labelled as managed and keeps those that can take work
  // now. A failed list gives an empty vector, which wait_pool below takes as "not ready yet" and
  // asks again.
  std::vector<json> ReadyPoolPods() {
    return RunOn(pool, [](kube::RestClientPtr c) -> boost::asio::awaitable<std::vector<json>> {
      kube::ListOptions opts;
      opts.label_selector = "environmentName=python,managed=true";
      Result<json> list = co_await c->List(Context::Background(), kube::resources::kPods, "default", opts);
      std::vector<json> out;
      if (!list.ok()) co_return out;
      for (const json& p : (*list)["items"]) {
        // A pod being deleted can still report Ready, but it is on its way out and must not count.
        if (p["metadata"].contains("deletionTimestamp")) continue;
        // A pod that has no conditions yet yields the empty array, so it is passed over without an
        // exception.
        for (const json& cond : p.value("/status/conditions"_json_pointer, json::array())) {
          if (cond.value("type", "") == "Ready" && cond.value("status", "") == "True") out.push_back(p);
        }
      }
      co_return out;
    }(client));
  }
};

// Builds the JSON of a function that differs from the others only in its name and its requests per
// pod. It refers to the environment "python" and the package "pkg", which main creates before the
// first function.
json Function(const std::string& name, int64_t requests_per_pod) {
  v1::Function fn;
  fn.metadata.name = name;
  fn.metadata.namespace_ = "default";
  fn.spec.environment.name = "python";
  fn.spec.environment.namespace_ = "default";
  fn.spec.package.package_ref.name = "pkg";
  fn.spec.package.package_ref.namespace_ = "default";
  fn.spec.package.function_name = "hello";
  fn.spec.invoke_strategy.execution_strategy.executor_type = "poolmgr";
  fn.spec.invoke_strategy.strategy_type = "execution";
  fn.spec.requests_per_pod = requests_per_pod;
  json obj = v1::ToJson(fn);
  obj["apiVersion"] = "quarvel.io/v1";
  obj["kind"] = "Function";
  return obj;
}

// Times the pool manager's specialise call per function from its own log entries ("specializing pod" to
// "specialized pod"): the fetcher's and the runtime's work as the executor waits for it.
class SpecialiseTimer final : public log::Sink {
 public:
  // Runs on whichever thread logs, while main reads through Took, hence the lock around both maps.
  void Write(std::string_view entry) override {
    // Taken before the parse and the lock, so that neither adds to the measured time.
    const auto now = Steady::now();
    // A cheap text search spares the JSON parse for unrelated entries. "specializ" covers both
    // "specializing pod" and "specialized pod"; the second search covers the failure message.
    if (entry.find("specializ") == std::string_view::npos &&
        entry.find("scheduling cleanup") == std::string_view::npos) {
      return;
    }
    // With exceptions off, text that is not JSON gives a discarded value, which the is_object test
    // then drops.
    json e = json::parse(entry, nullptr, false);
    if (!e.is_object()) return;
    const std::string msg = e.value("msg", ""), fn = e.value("function", "");
    std::lock_guard<std::mutex> lock(mu_);
    if (msg == "specializing pod") started_[fn] = now;
    // A failed specialisation ends the interval too. A repeated message for the same function
    // overwrites the earlier time, so the latest start and the latest end count.
    if (msg == "specialized pod" || msg == "error in pod - scheduling cleanup") ended_[fn] = now;
  }
  // Milliseconds between the two entries of one function, or 0 when either is absent. A 0 makes
  // main count the whole request as the executor's overhead.
  double Took(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_.contains(fn) || !ended_.contains(fn)) return 0;
    return std::chrono::duration<double, std::milli>(ended_[fn] - started_[fn]).count();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Steady::time_point> started_, ended_;
};

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it picks the
// upper of the two middle values: {1, 2, 3, 4} gives v[2], which is 3. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s KUBECONFIG PORT SAMPLES SECONDS BODY_FILE\n", argv[0]);
    return 2;
  }
  const std::string kubeconfig = argv[1];
  const int port = std::stoi(argv[2]);
  const int samples = std::stoi(argv[3]);
  const int seconds = std::stoi(argv[4]);
  IoPool pool({.io_threads = 2, .blocking_threads = 2});
  pool.Start();
  crd::ClientGenerator clients(pool.io_context().get_executor(), {.kubeconfig = kubeconfig});
  Api api{pool, *clients.GetKubernetesClient()};
  auto [ctx, cancel] = WithCancel(Context::Background());
  utils::manager::GroupManager group;
  auto timer = std::make_shared<SpecialiseTimer>();
  log::Config log_config;
  // Sampling could drop one of the two entries the timer pairs up, and Took would then return 0.
  log_config.sampling = std::nullopt;
  // The logger and main share the timer: the executor's entries go in here, and main reads the
  // times out after each request.
  log_config.sink = timer;
  executor::StartOptions options;
  options.port = port;
  options.serve_metrics = false;
  options.runtime_patch_path = "/nonexistent";
  if (Error err =
          executor::StartExecutor(ctx, clients, log::New(log_config), group, pool.io_context(), options)) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }

  v1::Environment env;
  env.metadata.name = "python";
  env.metadata.namespace_ = "default";
  env.spec.version = 3;
  // The same number as in wait_pool(3) below, so a sample starts only with the full pool ready.
  env.spec.poolsize = 3;
  env.spec.runtime.image = "runtime:1";
  env.spec.termination_grace_period = 1;
  json env_obj = v1::ToJson(env);
  env_obj["apiVersion"] = "quarvel.io/v1";
  env_obj["kind"] = "Environment";
  env = *v1::FromJson<v1::Environment>(api.Create(kube::resources::kEnvironments, env_obj));
  // The entry is called "hello", as is the function name in Function(). The archive is binary, so
  // it is base64-encoded to fit in the Package's JSON.
  const std::string zip = tools::standin::ZipEntries({{"hello", "action: echo\n"}});
  api.Create(kube::resources::kPackages,
             {{"apiVersion", "quarvel.io/v1"},
              {"kind", "Package"},
              {"metadata", {{"name", "pkg"}, {"namespace", "default"}}},
              {"spec",
               {{"environment", {{"name", "python"}, {"namespace", "default"}}},
                {"deployment", {{"type", "literal"}, {"literal", Base64Encode(zip)}}}}}});
  // Polls every 50 ms until at least n pods are ready, and gives up with false after 60 seconds.
  auto wait_pool = [&](size_t n) {
    for (auto end = Steady::now() + std::chrono::seconds(60); Steady::now() < end;) {
      if (api.ReadyPoolPods().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  std::vector<double> exec_ms, fetcher_ms;
  for (int i = 0; i < samples; ++i) {
    if (!wait_pool(3)) {
      std::fprintf(stderr, "pool not ready\n");
      return 1;
    }
    // A new name for each sample, so no pod is already specialised for it and the request is a
    // cold start.
    const std::string name = "cold-" + std::to_string(i);
    // Created before the clock starts, which keeps the API server's time for this out of the
    // sample.
    json cold = api.Create(kube::resources::kFunctions, Function(name, 1));
    const auto t0 = Steady::now();
    Answer got = Exchange("127.0.0.1", port, "/v2/getServiceForFunction", cold.dump());
    exec_ms.push_back(Ms(Steady::now() - t0));
    if (got.status != 200) std::fprintf(stderr, "cold start: %d %s\n", got.status, got.body.c_str());
    // Both vectors grow by one in each round, whatever the status, so index i means the same
    // sample in both.
    fetcher_ms.push_back(timer->Took(name));
    std::printf("sample %d: executor %.1f ms, of which the fetcher's specialise call %.1f ms\n", i,
                exec_ms.back(), fetcher_ms.back());
  }
  if (samples > 0) {
    // Subtracted sample by sample, since the median of the differences is not the difference of
    // the medians. Executor times 100, 120, 200 with calls of 80, 110, 150 give differences 20,
    // 10, 50 and a median of 20, while the medians differ by 10.
    std::vector<double> overhead;
    for (size_t i = 0; i < exec_ms.size(); ++i) overhead.push_back(exec_ms[i] - fetcher_ms[i]);
    std::printf(
        "cold start: median executor %.1f ms, median specialise call %.1f ms, median overhead %.1f ms\n",
        Median(exec_ms), Median(fetcher_ms), Median(overhead));
  }

  wait_pool(1);
  json warm = api.Create(kube::resources::kFunctions, Function("warm", 1000000000));
  // This request does the specialising, before the body file is written, so later lookups with
  // that body find the work done.
  Answer first = Exchange("127.0.0.1", port, "/v2/getServiceForFunction", warm.dump());
  std::printf("warm function at %s (status %d)\n", first.body.c_str(), first.status);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // sleep starts.
  std::ofstream(argv[5]) << warm.dump();
  // Output to a pipe or file is buffered; without the flush the results could stay unseen for the
  // whole serving time.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The order matters: cancelling tells the executor's tasks to end, Wait lets them finish while
  // the I/O threads still run, and only then are those threads stopped and joined.
  cancel();
  group.Wait();
  pool.Stop();
  pool.Join();
  return 0;
}
