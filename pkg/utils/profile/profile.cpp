/*
 * Serves the profiling pages over HTTP and decides from the environment whether, and on which
 * address, they are served. NewHandler wraps one shared State in a handler; Serve then picks a
 * page by the path after the prefix. Running the CPU profiler and taking a heap sample go to the
 * blocking pool, while the lighter pages are answered on the coroutine's own thread. A flag in
 * State lets one CPU profile run at a time, and CpuProfileRun gives it back on each way out.
 * ProfileIfEnabled ties this to the process by adding the server to the task group.
 */
#include "pkg/utils/profile/profile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/io_pool.h"
#include "lib/core/strconv.h"
#include "lib/http/url.h"
#include "pkg/utils/httpserver/httpserver.h"

#ifdef QUARVEL_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#endif

namespace quarvel::utils::profile {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPrefix = "/debug/pprof/";
// Used when the seconds parameter is absent, not a number, zero or negative.
constexpr int64_t kDefaultCpuSeconds = 30;

constexpr std::string_view kIndex = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Profiles and process information:<br>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="heap">heap</a></td><td>Sampled live heap allocations, in pprof's heap text format.</td></tr>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile. Point pprof at this URL, or download it; the seconds parameter sets its length (default 30).</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Looks up the function names of program addresses, for the pprof tool.</td></tr>
</table>
</body>
</html>
)";

// Held by shared_ptr in the handler and in the requests that use it, so a CPU profile still
// running keeps it alive after the handler is gone.
struct State {
  explicit State(HandlerOptions o) : options(std::move(o)) {}
  const HandlerOptions options;
  // gperftools has one CPU profiler per process.
  std::atomic<bool> cpu_busy{false};
};

void NoSniff(http::ResponseWriter& w) { w.Header().Set("X-Content-Type-Options", "nosniff"); }

// The value of `key` in a query string, undecoded when it cannot be decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Takes one pair off the front per round, and the first match wins: "a=1&seconds=5" drops "a=1",
  // then returns "5".
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Without "=", eq is npos, so the whole pair is compared with the key and a match has an empty
    // value.
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> decoded = http::Unescape(value);
    return decoded.ok() ? *decoded : std::string(value);
  }
  return "";
}

// Reads to the end of the stream instead of asking for the size first, because procfs files report
// a size of zero. An empty file gives an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return New(fmt::format("open {}", path));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return New(fmt::format("read {}", path));
  return data.str();
}

asio::awaitable<void> Index(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  NoSniff(w);
  (co_await w.Write(kIndex)).IgnoreError();
}

asio::awaitable<void> Cmdline(http::ResponseWriter& w) {
  // procfs answers from memory, so this read does not block the I/O thread on a disk.
  Result<std::string> cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) {
    (co_await http::WriteError(w, 500, fmt::format("Could not read the command line: {}\n", cmdline.error())))
        .IgnoreError();
    co_return;
  }
  std::string text = std::move(cmdline).value();
  // Every argument ends with a NUL there; here they are separated by one.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  NoSniff(w);
  (co_await w.Write(text)).IgnoreError();
}

// Keeps the process's CPU profiler claimed for one request and gives it back however the request ends.
class CpuProfileRun {
 public:
  // The caller must have set cpu_busy already. The destructor clears it, so an object made without
  // that claim would release another request's.
  explicit CpuProfileRun(State& state) : state_(state) {}
  ~CpuProfileRun() {
    // Only reached with the profiler still running when the request was torn down mid-profile.
    if (running_) {
      ProfilerStop();
      unlink(path_.c_str());
    }
    // Cleared last, so the request that claims the flag next finds this run's profiler already
    // stopped.
    state_.cpu_busy = false;
  }
  CpuProfileRun(const CpuProfileRun&) = delete;
  CpuProfileRun& operator=(const CpuProfileRun&) = delete;

  // Blocking.
  Error Start() {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp writes the unique name over the six X's, which is why this is a mutable string.
    std::string templ = fmt::format("{}/quarvel-cpu-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    const int fd = mkstemp(templ.data());
    if (fd < 0) return New(fmt::format("cannot create a profile file in {}", templ));
    // Only the name is needed; ProfilerStart opens the file itself.
    close(fd);
    if (ProfilerStart(templ.c_str()) == 0) {
      unlink(templ.c_str());
      return New("the CPU profiler is already running");
    }
    // Set only after a successful start, so the destructor does not stop a profiler this run did
    // not start.
    path_ = std::move(templ);
    running_ = true;
    return Error();
  }

  // Blocking: stops the profiler (which writes the file) and returns the file's bytes.
  Result<std::string> Stop() {
    ProfilerStop();
    // Cleared before the read, so the destructor does not stop the profiler or remove the file a
    // second time.
    running_ = false;
    Result<std::string> data = ReadFile(path_);
    unlink(path_.c_str());
    return data;
  }

 private:
  State& state_;
  bool running_ = false;
  std::string path_;
};

asio::awaitable<void> CpuProfile(std::shared_ptr<State> state, http::ResponseWriter& w, http::Request& req) {
  int64_t seconds = kDefaultCpuSeconds;
  if (Result<int64_t> n = strconv::ParseInt(QueryValue(req.raw_query, "seconds")); n.ok() && *n > 0) {
    seconds = *n;
  }
  // Compares whole seconds before converting, since a huge count could overflow a Duration. The
  // limit is rounded up for the test: with 300 s, a request for 299 stays 299 s and 300 or more
  // gives the limit; with 1.5 s, a request for 1 stays 1 s and 2 gives 1.5 s.
  const Duration length =
      seconds >= std::chrono::ceil<std::chrono::seconds>(state->options.max_cpu_profile).count()
          ? state->options.max_cpu_profile
          : Duration(std::chrono::seconds(seconds));

  // Tests and claims in one atomic step, so of two simultaneous requests just one sees false. The
  // loser leaves before a CpuProfileRun exists and so cannot clear the winner's claim.
  if (state->cpu_busy.exchange(true)) {
    (co_await http::WriteError(w, 500,
                               "Could not enable CPU profiling: a CPU profile is already being taken\n"))
        .IgnoreError();
    co_return;
  }
  // From here on each exit, a failed start included, gives the claim back through the destructor.
  CpuProfileRun run(*state);
  BlockingPool& blocking = *state->options.blocking;
  if (Error err = co_await blocking.Run([&run] { return run.Start(); })) {
    (co_await http::WriteError(w, 500, fmt::format("Could not enable CPU profiling: {}\n", err)))
        .IgnoreError();
    co_return;
  }
  // A client that goes away ends the profile early; it is still stopped and its file removed.
  (co_await SleepFor(req.ctx, length)).IgnoreError();
  Result<std::string> data = co_await blocking.Run([&run] { return run.Stop(); });
  if (!data.ok()) {
    (co_await http::WriteError(w, 500, fmt::format("Could not read the CPU profile: {}\n", data.error())))
        .IgnoreError();
    co_return;
  }
  // Success headers wait until the bytes are in hand, so the failures above can still answer 500.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", R"(attachment; filename="profile")");
  NoSniff(w);
  (co_await w.Write(*data)).IgnoreError();
}

asio::awaitable<void> Heap(std::shared_ptr<State> state, http::ResponseWriter& w) {
#ifdef QUARVEL_HAVE_TCMALLOC
  std::string data = co_await state->options.blocking->Run([] {
    std::string profile;
    if (IsHeapProfilerRunning() != 0) {
      // The buffer comes from malloc and belongs to the caller, so it is copied and freed. A null
      // result leaves the profile empty.
      if (char* full = GetHeapProfile(); full != nullptr) {
        profile = full;
        std::free(full);
      }
    } else {
      MallocExtension::instance()->GetHeapSample(&profile);
    }
    return profile;
  });
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  NoSniff(w);
  (co_await w.Write(data)).IgnoreError();
#else
  (void)state;
  (co_await http::WriteError(w, 501, "Heap profiles need tcmalloc, which this build does not use\n"))
      .IgnoreError();
#endif
}

// Program addresses as the pprof tool sends them: hexadecimal with "0x", or decimal.
uint64_t ParseAddress(std::string_view word) {
  int base = 10;
  // "0x1f" is read as "1f" in base 16, giving 31. A bare "0x" fails the length test, stays decimal
  // and stops at the "x", so it gives 0.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  uint64_t pc = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, base);
  // Trailing characters and values above 64 bits also give 0, which Symbol skips.
  if (ec != std::errc() || end != word.data() + word.size()) return 0;
  return pc;
}

// Looks the address up in the dynamic symbols of the loaded objects; empty when none covers it.
std::string SymbolName(uint64_t pc) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 || info.dli_sname == nullptr) {
    return "";
  }
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter. It rejects a plain C name such
  // as "main", which is then returned as it stands.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

asio::awaitable<void> Symbol(http::ResponseWriter& w, http::Request& req) {
  std::string input;
  if (req.method == "POST") {
    Result<std::string> body = co_await req.body.ReadAll(1 << 20);
    if (!body.ok()) {
      (co_await http::WriteError(w, 400, fmt::format("reading request: {}\n", body.error()))).IgnoreError();
      co_return;
    }
    input = std::move(body).value();
  } else {
    // Taken undecoded, since form decoding would turn the "+" separators into spaces.
    input = req.raw_query;
  }
  // pprof only asks whether lookups are possible at all; there is no cheap count of names to give.
  std::string out = "num_symbols: 1\n";
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t plus = rest.find('+');
    const std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    const uint64_t pc = ParseAddress(word);
    if (pc == 0) continue;
    // Addresses without a name are left out of the answer. The address is written in hexadecimal
    // however it was sent, so "16" comes back as "0x10".
    if (std::string name = SymbolName(pc); !name.empty())
      fmt::format_to(std::back_inserter(out), "{:#x} {}\n", pc, name);
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  NoSniff(w);
  (co_await w.Write(out)).IgnoreError();
}

asio::awaitable<void> Serve(std::shared_ptr<State> state, http::ResponseWriter& w, http::Request& req) {
  if (!req.path.starts_with(kPrefix)) {
    (co_await http::WriteError(w, 404, "404 page not found\n")).IgnoreError();
    co_return;
  }
  const std::string_view name = std::string_view(req.path).substr(kPrefix.size());
  // Names are matched whole, so "heap/" is an unknown profile.
  if (name.empty()) {
    co_await Index(w);
  } else if (name == "cmdline") {
    co_await Cmdline(w);
  } else if (name == "profile") {
    co_await CpuProfile(std::move(state), w, req);
  } else if (name == "heap") {
    co_await Heap(std::move(state), w);
  } else if (name == "symbol") {
    co_await Symbol(w, req);
  } else if (name == "trace") {
    (co_await http::WriteError(w, 501, "Execution traces are not available in this process\n")).IgnoreError();
  } else {
    (co_await http::WriteError(w, 404, "Unknown profile\n")).IgnoreError();
  }
}

}  // namespace

// Copies of the handler share one State, and with it the limit of one CPU profile at a time. The
// blocking pool is kept as a pointer and must outlive the handler.
http::Handler NewHandler(HandlerOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  return [state](http::ResponseWriter& w, http::Request& req) { return Serve(state, w, req); };
}

std::optional<std::string> EndpointAddress(const char* enabled, const char* port) {
  // An exact comparison: "TRUE" and "1" leave the endpoint off.
  if (enabled == nullptr || std::string_view(enabled) != "true") return std::nullopt;
  std::string p = port != nullptr && *port != '\0' ? port : "6060";
  if (p.find(':') != std::string::npos) return p;
  return "127.0.0.1:" + p;
}

void ProfileIfEnabled(const Context& ctx, const log::Logger& logger, manager::Interface& group, IoPool& io) {
  std::optional<std::string> address =
      EndpointAddress(std::getenv("PPROF_ENABLED"), std::getenv("PPROF_PORT"));
  if (!address) return;
  http::Handler handler = NewHandler({.blocking = &io.blocking()});
  // The group and the I/O pool are captured by reference and must outlive the task. The logger,
  // address and handler are captured by value, because this function's locals may be gone when the
  // task runs.
  group.Add(ctx, [logger, &group, &io, address = *std::move(address),
                  handler = std::move(handler)](const Context& task_ctx) {
    // A listen failure has been logged by the runner; the process goes on without profiling.
    httpserver::StartServer(task_ctx, logger, group, "pprof", address, handler, io.io_context())
        .IgnoreError();
  });
}

}  // namespace quarvel::utils::profile
