// A trace collector that only counts: the OTLP gRPC endpoint for load tests of traced services, so that
// exporting costs the service what it costs against a real collector while the collector costs little.
//   quarvel_bench_otlp_sink <port>
// Runs until SIGTERM or SIGINT, then prints the number of export requests and spans received.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace {

namespace collector_pb = ::opentelemetry::proto::collector::trace::v1;

class Sink final : public collector_pb::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const collector_pb::ExportTraceServiceRequest* request,
                      collector_pb::ExportTraceServiceResponse*) override {
    int64_t spans = 0;
    for (const auto& resource : request->resource_spans()) {
      for (const auto& scope : resource.scope_spans()) spans += scope.spans_size();
    }
    requests_.fetch_add(1, std::memory_order_relaxed);
    spans_.fetch_add(spans, std::memory_order_relaxed);
    return grpc::Status::OK;
  }
  int64_t requests() const { return requests_.load(); }
  int64_t spans() const { return spans_.load(); }

 private:
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> spans_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const std::string address = "127.0.0.1:" + std::string(argc > 1 ? argv[1] : "4317");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before gRPC starts its threads, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Sink sink;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&sink);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::fprintf(stderr, "otlp sink on %s\n", address.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  std::printf("otlp sink: %lld export requests, %lld spans\n", static_cast<long long>(sink.requests()),
              static_cast<long long>(sink.spans()));
  return 0;
}
