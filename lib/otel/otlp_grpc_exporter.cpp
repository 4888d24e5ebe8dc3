/*
 * Sends batches of finished spans to a collector with unary gRPC calls, retrying transient
 * failures until one deadline runs out. Settings flow from FromEnv, which also merges the header
 * lists, into MakeOtlpGrpcExporter, which checks the endpoint, picks the credentials and creates
 * the channel. Export then encodes a batch once and sends the same bytes on each attempt, blocking
 * its thread until the gRPC callback delivers a status. The shut-down flag is the only setting
 * that changes after construction, and Export reads it on entry.
 */
#include "lib/otel/otlp_grpc_exporter.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/hosts_file.h"
#include "lib/otel/internal.h"
#include "lib/otel/otlp_encode.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace quarvel::otel {

namespace {

namespace collector_pb = ::opentelemetry::proto::collector::trace::v1;

constexpr const char* kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

constexpr std::string_view kDefaultPort = "4317";
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

bool ValidPort(std::string_view port) {
  Result<int64_t> n = strconv::ParseInt(port);
  return !port.empty() && port[0] != '+' && port[0] != '-' && n.ok() && *n > 0 && *n <= 65535;
}

bool ValidMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Limits values to printable ASCII, space to tilde. Bytes of 0x80 and up fail whether char is
// signed (negative, so below 0x20) or unsigned (above 0x7e). An empty value passes.
bool ValidMetadataValue(std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The later value wins but takes the earlier one's position, so names stay unique in the result if
// they were unique in into. The comparison is exact; callers pass names already in lower case.
void MergeHeaders(std::vector<std::pair<std::string, std::string>>& into,
                  std::vector<std::pair<std::string, std::string>> from) {
  for (auto& [key, value] : from) {
    auto it = std::find_if(into.begin(), into.end(), [&key = key](const auto& e) { return e.first == key; });
    if (it != into.end()) {
      it->second = std::move(value);
    } else {
      into.emplace_back(std::move(key), std::move(value));
    }
  }
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// Transient failures, worth another attempt within the deadline.
bool Retryable(grpc::StatusCode code) {
  // DEADLINE_EXCEEDED is absent: a call's deadline is that of the whole export, so once it has
  // passed no time is left for another try.
  return code == grpc::UNAVAILABLE || code == grpc::RESOURCE_EXHAUSTED || code == grpc::ABORTED;
}

// Sleeps `d` of real time, or less when `ctx` ends; false when it ended.
bool SleepUnlessDone(const Context& ctx, std::chrono::nanoseconds d) {
  Mutex mu;
  CondVar cv;
  // The order of these locals matters. The callback uses mu and cv, so the registration is
  // declared after them and destroyed before them; the lock is taken last and released first,
  // which leaves mu free for a callback still to run.
  Registration registration = ctx.OnDone([&] {
    MutexLock lock(mu);
    cv.NotifyAll();
  });
  MutexLock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + d;
  // Done is tested with mu held and the callback needs mu to notify, so an end that comes between
  // the test and the wait is not missed. The fixed deadline keeps early wake-ups from lengthening
  // the sleep.
  while (!ctx.Done() && cv.WaitUntil(lock, deadline)) {
  }
  return !ctx.Done();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return New(fmt::format("cannot read {}", path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class OtlpGrpcExporter final : public SpanExporter {
 public:
  OtlpGrpcExporter(OtlpGrpcExporterOptions options, std::string target,
                   std::shared_ptr<grpc::Channel> channel)
      : options_(std::move(options)), target_(std::move(target)), stub_(std::move(channel)) {}

  Error Export(const Context& ctx, std::span<const SpanDataPtr> spans) override {
    if (shut_down_.load()) return New("OTLP exporter is shut down");
    if (spans.empty()) return {};
    Duration timeout = options_.timeout;
    // ctx keeps its deadline on its own clock, so only the time left is taken from it and then
    // counted from system_clock below. With a timeout of 10 s and 3 s left in ctx, the export gets
    // 3 s for all its attempts and pauses together.
    if (std::optional<WallTime> deadline = ctx.Deadline()) {
      timeout = std::min(timeout, *deadline - ctx.clock()->Now());
    }
    if (ctx.Done() || timeout <= Duration::zero())
      return Errorf("OTLP export: {}", ctx.Err() ? ctx.Err() : DeadlineExceeded());
    const auto deadline = std::chrono::system_clock::now() + timeout;

    // The request goes out as the bytes of the message, written straight from the spans (otlp_encode.h).
    // The slice takes the bytes over instead of copying them; gRPC frees them with its last reference.
    auto* encoded = new std::string(internal::EncodeExportRequest(spans));
    grpc::Slice slice(
        encoded->data(), encoded->size(), [](void* bytes) { delete static_cast<std::string*>(bytes); },
        encoded);
    const grpc::ByteBuffer request(&slice, 1);

    std::chrono::nanoseconds backoff = std::chrono::milliseconds(100);
    while (true) {
      // A ClientContext serves a single call, so each attempt makes its own and sets deadline,
      // metadata and compression again.
      grpc::ClientContext call;
      call.set_deadline(deadline);
      for (const auto& [key, value] : options_.headers) call.AddMetadata(key, value);
      if (options_.compression == OtlpCompression::kGzip) call.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      collector_pb::ExportTraceServiceResponse response;
      grpc::Status status;
      {
        // Ends with this block, before call does, so the lambda's reference stays valid. A
        // cancelled call still completes through its callback, so finished.get returns in that
        // case too.
        Registration cancel_on_done = ctx.OnDone([&call] { call.TryCancel(); });
        // The callback owns the promise: it may still be returning from set_value when this thread,
        // woken, has left the block.
        auto done = std::make_shared<std::promise<grpc::Status>>();
        std::future<grpc::Status> finished = done->get_future();
        stub_.UnaryCall(&call, kExportMethod, grpc::StubOptions(), &request, &response,
                        [done](grpc::Status s) { done->set_value(std::move(s)); });
        status = finished.get();
      }
      if (status.ok()) {
        // An OK status can still report rejected spans. That is returned as an error without a
        // retry, since sending the batch again would duplicate the spans the collector accepted.
        if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
          return New(fmt::format("OTLP collector at {} rejected {} of {} spans: {}", target_,
                                 response.partial_success().rejected_spans(), spans.size(),
                                 response.partial_success().error_message()));
        }
        return {};
      }
      // The sleep comes last and runs only when the other tests pass. A pause that would reach the
      // deadline is not begun: with 150 ms left and a backoff of 200 ms, the failure is returned
      // at once.
      const bool retry = Retryable(status.error_code()) && !ctx.Done() &&
                         std::chrono::system_clock::now() + backoff < deadline &&
                         SleepUnlessDone(ctx, backoff);
      if (!retry) {
        return New(fmt::format("OTLP export of {} spans to {}: {}: {}", spans.size(), target_,
                               CodeName(status.error_code()), status.error_message()));
      }
      // The pauses run 100, 200, 400, 800 and 1600 ms, then stay at 2 s.
      backoff = std::min<std::chrono::nanoseconds>(2 * backoff, std::chrono::seconds(2));
    }
  }

  // Only sets the flag: later exports fail at once, while one already past the check carries on
  // until it finishes, its deadline passes or its context ends.
  Error Shutdown(const Context&) override {
    shut_down_.store(true);
    return {};
  }

 private:
  const OtlpGrpcExporterOptions options_;
  const std::string target_;
  grpc::TemplatedGenericStub<grpc::ByteBuffer, collector_pb::ExportTraceServiceResponse> stub_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

Result<std::string> OtlpGrpcTarget(std::string_view endpoint) {
  std::string_view rest = internal::TrimSpace(endpoint);
  if (rest.empty()) return New("empty OTLP endpoint");
  if (size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!internal::EqualsIgnoreCase(scheme, "http") && !internal::EqualsIgnoreCase(scheme, "https")) {
      return New(fmt::format("OTLP endpoint: unsupported scheme {}", strconv::Quote(scheme)));
    }
    rest.remove_prefix(scheme_end + 3);
    // Without a slash, find gives npos and substr keeps everything. Cutting the path first keeps
    // an @ inside it from being taken for the end of the user information.
    rest = rest.substr(0, rest.find('/'));
    // User information is never part of a gRPC target (and is not worth leaking into messages).
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  if (rest.empty()) return New("OTLP endpoint: missing host");
  std::string host;
  std::string_view port;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return New("OTLP endpoint: unterminated IPv6 address");
    host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return New("OTLP endpoint: malformed host");
      port = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon == std::string_view::npos) {
    host = std::string(rest);
  } else if (rest.find(':', colon + 1) != std::string_view::npos) {
    // With several colons there is no telling a port from the address, so the whole text is the
    // host and the default port applies.
    host = "[" + std::string(rest) + "]";  // a bare IPv6 address
  } else {
    host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return New("OTLP endpoint: missing host");
  if (port.empty()) return host + ":" + std::string(kDefaultPort);
  if (!ValidPort(port)) return New(fmt::format("OTLP endpoint: invalid port {}", strconv::Quote(port)));
  return host + ":" + std::string(port);
}

Result<std::vector<std::pair<std::string, std::string>>> ParseOtlpHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t pos = 0;
  int index = 0;
  // The <= lets the loop end by itself: when no comma is left, comma becomes text.size() and pos
  // one more than that. Empty text makes one pass over an empty entry and yields no headers.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = internal::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    // Counts non-empty entries from 1, so in a=1,,b the entry without = is number 2. Messages name
    // the index or the key but not the value, which may hold credentials.
    ++index;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return New(fmt::format("header entry {}: missing '='", index));
    std::string key = internal::ToLower(internal::TrimSpace(entry.substr(0, eq)));
    if (!ValidMetadataKey(key)) return New(fmt::format("header entry {}: invalid name", index));
    std::optional<std::string> value = internal::PercentDecode(internal::TrimSpace(entry.substr(eq + 1)));
    if (!value) return New(fmt::format("header {}: invalid %-escape in the value", key));
    // Trimmed again because decoding can bring out white space: %20x becomes x.
    std::string trimmed(internal::TrimSpace(*value));
    if (!ValidMetadataValue(trimmed))
      return New(fmt::format("header {}: value holds non-printable bytes", key));
    MergeHeaders(headers, {{std::move(key), std::move(trimmed)}});
  }
  return headers;
}

OtlpGrpcExporterOptions OtlpGrpcExporterOptions::FromEnv(const EnvLookup& env) {
  constexpr std::string_view kGeneral = "OTEL_EXPORTER_OTLP_";
  constexpr std::string_view kTraces = "OTEL_EXPORTER_OTLP_TRACES_";
  auto general = [&](std::string_view x) { return std::string(kGeneral) + std::string(x); };
  auto traces = [&](std::string_view x) { return std::string(kTraces) + std::string(x); };
  // The name of the variable that supplies setting `x`, or nullopt.
  auto source = [&](std::string_view x) -> std::optional<std::string> {
    // An empty traces setting counts as unset and falls through to the general one. A returned
    // name therefore has a value, which the dereferences below rely on.
    if (internal::Setting(env, traces(x))) return traces(x);
    if (internal::Setting(env, general(x))) return general(x);
    return std::nullopt;
  };

  OtlpGrpcExporterOptions options;
  if (auto name = source("ENDPOINT")) options.endpoint = *internal::Setting(env, *name);
  if (auto name = source("INSECURE")) {
    Result<bool> insecure = strconv::ParseBool(*internal::Setting(env, *name));
    options.insecure = !(insecure.ok() && !*insecure);
  }
  if (auto name = source("CERTIFICATE")) options.certificate_file = *internal::Setting(env, *name);
  // Headers are merged, not chosen like the other settings: the general list goes in first so that
  // a traces entry of the same name replaces its value. A list with one bad entry is dropped
  // whole.
  for (const std::string& name : {general("HEADERS"), traces("HEADERS")}) {
    std::optional<std::string> text = internal::Setting(env, name);
    if (!text) continue;
    Result<std::vector<std::pair<std::string, std::string>>> headers = ParseOtlpHeaders(*text);
    if (headers.ok()) {
      MergeHeaders(options.headers, std::move(*headers));
    } else {
      HandleError(Errorf("{} ignored: {}", name, headers.error()));
    }
  }
  if (auto name = source("TIMEOUT")) {
    if (std::optional<int64_t> ms = internal::IntSetting(env, *name))
      options.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto name = source("COMPRESSION")) {
    std::string value = internal::ToLower(*internal::Setting(env, *name));
    if (value == "gzip") {
      options.compression = OtlpCompression::kGzip;
    } else if (value != "none") {
      HandleError(New(fmt::format("{}: unsupported compression {}", *name, strconv::Quote(value))));
    }
  }
  return options;
}

namespace {

// The target the channel dials: a host the hosts file QUARVEL_HOSTS_FILE names (a kubesim Service) is
// dialed at its address there, under its own name as the authority (TLS checks and :authority keep the
// name). The file is read when the channel is made: a Service keeps its address while it exists.
std::string DialTarget(const std::string& target, grpc::ChannelArguments& args) {
  // target comes from OtlpGrpcTarget and so ends in a port, which makes the last colon the
  // separator even for a bracketed IPv6 host.
  const size_t colon = target.rfind(':');
  std::string_view host = std::string_view(target).substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::optional<boost::asio::ip::address> addr = http::LookupHostsFile(host);
  if (!addr) return target;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  const std::string port = target.substr(colon + 1);
  return addr->is_v6() ? fmt::format("ipv6:[{}]:{}", addr->to_string(), port)
                       : fmt::format("ipv4:{}:{}", addr->to_string(), port);
}

}  // namespace

Result<SpanExporterPtr> MakeOtlpGrpcExporter(OtlpGrpcExporterOptions options) {
  Result<std::string> target = OtlpGrpcTarget(options.endpoint);
  if (!target.ok()) return target.error();
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (options.insecure) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    if (!options.certificate_file.empty()) {
      // A configured file that cannot be read is an error, unlike the system roots below: falling
      // back to other roots could accept collectors that the setting was meant to exclude.
      Result<std::string> roots = ReadFile(options.certificate_file);
      if (!roots.ok()) return Errorf("OTLP exporter certificate: {}", roots.error());
      ssl.pem_root_certs = std::move(*roots);
    } else if (Result<std::string> roots = ReadFile(kSystemRoots); roots.ok()) {
      ssl.pem_root_certs = std::move(*roots);
    }  // else gRPC's own default roots
    credentials = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  // Export is a background activity: connection attempts back off rather than spin against a dead collector.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // args goes in by reference, so the authority that DialTarget may add is seen whatever order the
  // arguments are evaluated in. The dial target must be worked out before the next statement moves
  // target away.
  auto channel = grpc::CreateCustomChannel(DialTarget(*target, args), credentials, args);
  return SpanExporterPtr(
      std::make_shared<OtlpGrpcExporter>(std::move(options), std::move(*target), std::move(channel)));
}

}  // namespace quarvel::otel
