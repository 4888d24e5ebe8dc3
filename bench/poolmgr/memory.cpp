// Heap per warm pod record: what the pool manager keeps for each specialised pod (its FuncSvc with the
// function's metadata, a copy of the Environment and the pod reference; its place in the pod accounting,
// the pod map and the pool's pod map), measured as the growth of glibc's heap in use over N records.
//   quarvel_bench_poolmgr_memory [records]
#include <malloc.h>

#include <cstdio>
#include <string>

#include "pkg/executor/fscache/function_service_cache.h"
#include "pkg/executor/poolmgr/generic_pool.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  using namespace quarvel::executor;
  const int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  v1::Environment env;
  env.metadata.name = "python";
  env.metadata.namespace_ = "default";
  env.metadata.uid = "0b5c7e4e-3f43-4b6c-9a0e-5f2b2f6f5a11";
  env.metadata.resource_version = "4711";
  env.spec.version = 3;
  env.spec.poolsize = 3;
  env.spec.runtime.image = "ghcr.io/example/python-env:1.2.3";
  auto fs = std::make_shared<fscache::FunctionServiceCache>(log::Logger());
  poolmgr::PodFsvcMap pod_map;
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < n; ++i) {
    auto fsvc = std::make_shared<fscache::FuncSvc>();
    auto meta = std::make_shared<v1::ObjectMeta>();
    meta->name = "function-" + std::to_string(i);
    meta->namespace_ = "default";
    meta->uid = "5d1f0c2a-8e6b-4f1d-b7c3-" + std::to_string(100000000000 + i);
    meta->resource_version = std::to_string(100000 + i);
    meta->generation = 1;
    const std::string pod = "poolmgr-python-default-4711-5594775449-" + std::to_string(10000 + i);
    const std::string address = "10.244." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":8888";
    fsvc->name = pod;
    fsvc->function = meta;
    fsvc->environment = std::make_shared<v1::Environment>(env);
    fsvc->address = address;
    fsvc->kubernetes_objects =
        std::make_shared<std::vector<fscache::ObjectReference>>(std::vector<fscache::ObjectReference>{
            {.kind = "pod",
             .namespace_ = "default",
             .name = pod,
             .uid = "7a9d2c1e-4b3f-4e8a-9c6d-" + std::to_string(200000000000 + i),
             .api_version = "v1",
             .resource_version = std::to_string(300000 + i)}});
    fsvc->executor = "poolmgr";
    fsvc->cpu_limit = kube::Quantity::MustParse("425m");
    const crd::CacheKeyURG key{meta->uid, meta->resource_version, meta->generation};
    fs->PodToFsvc.Store(pod, fsvc);
    pod_map.Store(pod, {key, address});
    fs->AddFunc(*fsvc, 1, 0);
  }
  const size_t after = mallinfo2().uordblks;
  std::printf("%d warm pod records: %.0f bytes each\n", n, double(after - before) / n);
  return 0;
}
