// Time from informer start to HasSynced against an in-process kubesim holding many pods, and the memory
// the informer's cache holds once synced.
//
//   quarvel_bench_kube_informer [pods=10000] [runs=3]
#include <malloc.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/kube/informer/informer.h"
#include "tools/kubesim/kubesim.h"

namespace {

using namespace quarvel;
using nlohmann::json;

// Resident set size in bytes, after handing freed heap back to the system so that it counts what is live.
size_t ResidentBytes() {
  // Without this, memory freed by an earlier measurement could stay with the allocator and still
  // count as resident.
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication; 2560 pages of 4096 bytes are 10 MiB. If the file cannot be opened, both stay 0
  // and so does the result.
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A pod of a realistic size: labels, owner, one container with env and resources, status conditions.
json Pod(int i) {
  // Spreads the pods over 500 function names, with the full index keeping each pod name unique:
  // pod 1234 is fn-234-1234.
  const std::string name = "fn-" + std::to_string(i % 500) + "-" + std::to_string(i);
  json env = json::array();
  for (int e = 0; e < 4; ++e)
    env.push_back({{"name", "VAR_" + std::to_string(e)}, {"value", "value-" + std::to_string(e)}});
  // Nested lists of string-keyed pairs become JSON objects, and the extra brace level around the
  // container, the port and the conditions makes arrays of them. Pod 1234 lands in namespace ns-14
  // with the address 10.0.4.234.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", "ns-" + std::to_string(i % 20)},
            {"labels",
             {{"functionName", "fn-" + std::to_string(i % 500)},
              {"executorType", "poolmgr"},
              {"managed", "true"}}},
            {"annotations", {{"executorInstanceId", "abcdef0123456789"}}}}},
          {"spec",
           {{"containers",
             {{{"name", "fn"},
               {"image", "registry.example/env/python:3.11"},
               {"env", env},
               {"ports", {{{"containerPort", 8888}, {"protocol", "TCP"}}}},
               {"resources",
                {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"limits", {{"memory", "256Mi"}}}}}}}},
            {"serviceAccountName", "quarvel-fetcher"}}},
          {"status",
           {{"phase", "Running"},
            {"podIP", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
            {"conditions",
             {{{"type", "Ready"}, {"status", "True"}}, {{"type", "ContainersReady"}, {"status", "True"}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int pods = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  IoPool pool(IoPool::Options{.io_threads = 2, .blocking_threads = 1});
  pool.Start();
  tools::kubesim::Options so;
  so.log = [](std::string_view) {};
  so.clock = std::make_shared<FakeClock>();
  auto sim = tools::kubesim::Server::Start(pool.io_context(), so);
  if (!sim.ok()) {
    std::fprintf(stderr, "kubesim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  // The pods are all in place before an informer starts, so the timing covers loading an existing
  // set and not the creation of pods.
  for (int i = 0; i < pods; ++i) {
    if (Error err = (*sim)->Apply(Pod(i).dump())) {
      std::fprintf(stderr, "apply: %s\n", err.Text().c_str());
      return 1;
    }
  }
  kube::RestConfig cfg;
  cfg.host = (*sim)->url();
  auto client = kube::RestClient::Make(pool.io_context().get_executor(), cfg);
  if (!client.ok()) return 1;
  // Taken from the middle of the range as a sample, since the sizes differ only by the digits of
  // the index.
  const size_t pod_json_bytes = Pod(pods / 2).dump().size();

  {
    // What the same documents take parsed and held on their own: the floor for any cache of parsed JSON.
    const size_t before = ResidentBytes();
    // Lives only in this block, so the documents are freed before the first informer is measured.
    std::vector<json> docs;
    docs.reserve(pods);
    // Goes through text so that the documents are held as the parser builds them, not as the
    // initializer lists above do.
    for (int i = 0; i < pods; ++i) docs.push_back(json::parse(Pod(i).dump()));
    const size_t after = ResidentBytes();
    // The sizes are unsigned. Taking the minimum turns a shrunken resident size into 0 instead of
    // a huge wrapped number.
    const double mib = static_cast<double>(after - std::min(after, before)) / (1024.0 * 1024.0);
    std::printf("%d parsed pod documents alone: %.1f MiB (%.0f bytes per pod)\n", pods, mib,
                mib * 1024 * 1024 / pods);
  }
  std::printf("informer over %d pods (%zu bytes of JSON each), page size 500 and whole lists\n", pods,
              pod_json_bytes);
  // With 10,000 pods, a page size of 500 means 20 pages; 0 is the whole-list case named in the
  // line printed above.
  for (int64_t page_size : {int64_t{500}, int64_t{0}}) {
    std::vector<double> seconds;
    double store_mib = 0;
    for (int run = 0; run < runs; ++run) {
      // Read before the informer exists and again while it still holds its cache, so the
      // difference is the informer's memory. The previous run's informer is gone by now, as it was
      // local to the loop body.
      const size_t before = ResidentBytes();
      auto informer = std::make_shared<kube::SharedIndexInformer>(
          pool.io_context().get_executor(), kube::NewListWatchFromClient(*client, kube::resources::kPods, ""),
          kube::resources::kPods, kube::InformerOptions{.page_size = page_size, .logger = log::Logger()});
      auto [ctx, cancel] = WithCancel(Context::Background());
      const auto start = std::chrono::steady_clock::now();
      // Run gets a thread of its own so that this one can wait for the sync. The lambda holds its
      // own copies of the informer pointer and the context.
      std::thread runner([informer, ctx = ctx] { informer->Run(ctx); });
      auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), std::chrono::seconds(120));
      const bool synced = kube::WaitForCacheSync(wait_ctx, {[&] { return informer->HasSynced(); }});
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Having synced is not enough: the indexer must also hold exactly as many objects as were
      // applied, or the time would describe a different load.
      if (!synced || informer->GetIndexer()->Size() != static_cast<size_t>(pods)) {
        std::fprintf(stderr, "informer did not sync (%zu objects)\n", informer->GetIndexer()->Size());
        return 1;
      }
      const size_t after = ResidentBytes();
      // Cancelling comes before the join because this context is what tells Run to end; the join
      // then makes sure the thread has let go of the informer before the next run.
      cancel();
      runner.join();
      seconds.push_back(std::chrono::duration<double>(elapsed).count());
      // Overwritten on each run, so the summary line shows the cache size of the last run beside
      // the median time of them all.
      store_mib = static_cast<double>(after - std::min(after, before)) / (1024.0 * 1024.0);
      std::printf("  page %4lld run %d: synced in %.3f s, cache resident %.1f MiB (%.0f bytes per pod)\n",
                  static_cast<long long>(page_size), run + 1, seconds.back(), store_mib,
                  store_mib * 1024 * 1024 / pods);
    }
    // Sorting puts the minimum first and the median at size / 2: index 1 of 3 runs, or the upper
    // of the two middle values when the number is even.
    std::sort(seconds.begin(), seconds.end());
    std::printf("page %lld: start to HasSynced median %.3f s (min %.3f s); cache %.1f MiB\n",
                static_cast<long long>(page_size), seconds[seconds.size() / 2], seconds.front(), store_mib);
  }
  // The client is dropped and the simulator shut down while the pool's threads still run, as both
  // were set up on its io_context.
  client->reset();
  (void)(*sim)->Shutdown();
  pool.Stop();
  pool.Join();
  return 0;
}
