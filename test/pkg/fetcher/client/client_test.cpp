#include "pkg/fetcher/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/http/server.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/resource.h"
#include "pkg/error/error.h"
#include "test/support/kubesim.h"
#include "test/support/standin_pod.h"
#include "test/support/test_paths.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::fetcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Moves a fake clock on in 10 ms steps while at least `timers` timers wait on it, so the client's pauses
// pass at once in real time and can be read off the clock.
class ClockDriver {
 public:
  // The thread starts in the initialiser list and uses clock_ and stop_ at once, so thread_ must
  // stay the last member declared.
  ClockDriver(std::shared_ptr<FakeClock> clock, size_t timers)
      : clock_(std::move(clock)), thread_([this, timers] {
          while (!stop_) {
            // Time stands still while fewer timers are pending, for instance while a request is
            // being served, so an arrival time shows the pauses and not the speed of the machine.
            if (clock_->PendingTimers() >= timers) {
              clock_->Advance(10ms);
            } else {
              std::this_thread::sleep_for(200us);
            }
          }
        }) {}
  // Joining here keeps the thread from touching members that are being destroyed. A test that
  // fails early stops the clock this way too.
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The load path is the fetched file name under /userfunc, so filename and filepath have to change
// together.
FunctionSpecializeRequest Specialize(const std::string& package, const std::string& entry) {
  FunctionSpecializeRequest req;
  req.fetch_req.fetch_type = v1::FETCH_DEPLOYMENT;
  req.fetch_req.package.name = package;
  req.fetch_req.package.namespace_ = "default";
  req.fetch_req.filename = "deployarchive";
  req.load_req.filepath = "/userfunc/deployarchive";
  req.load_req.function_name = entry;
  req.load_req.function_metadata.name = "fn";
  req.load_req.function_metadata.namespace_ = "default";
  req.load_req.env_version = 2;
  return req;
}

// A fetcher of the test's own: fails the first `failures` tries with 500 "boom\n", then answers `answer`;
// records the path of every try and the fake clock's time it arrived.
class FakeFetcherTest : public ::testing::Test {
 protected:
  FakeFetcherTest() { pool_.Start(); }
  // The server runs on the pool's io_context, so it is closed while the threads still run; only
  // then is the pool stopped and joined.
  ~FakeFetcherTest() override {
    if (server_) server_->Close();
    pool_.Stop();
    pool_.Join();
  }

  void Serve(int failures, std::string answer) {
    auto handler = [this, failures, answer](http::ResponseWriter& w,
                                            http::Request& req) -> asio::awaitable<void> {
      std::string body = (co_await req.body.ReadAll()).value_or("");
      int n = 0;
      {
        // Handlers may run on either of the two pool threads. The lock ends with this block,
        // before the first co_await that sends an answer, so no coroutine is suspended while
        // holding it.
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(req.path);
        arrivals_.push_back(clock_->Monotonic());
        bodies_.push_back(body);
        // Counts the tries of the whole test, not those since the last Serve, as paths_ is never
        // cleared. With failures at 4, tries 1 to 4 get the 500 and the fifth gets the answer.
        n = static_cast<int>(paths_.size());
      }
      if (n <= failures) {
        co_await http::WriteError(w, 500, "boom\n");
        co_return;
      }
      co_await w.Write(answer);
    };
    // Port 0 lets the system pick a free one, so clients must be made after Serve to learn the
    // address.
    server_ =
        http::Server::Listen(pool_.io_context(), {.address = "127.0.0.1:0", .handler = handler}).value();
  }

  template <typename T>
  T Run(asio::awaitable<T> op) {
    // The optional gives the completion an empty value to start from, so T itself needs no default
    // constructor.
    auto f = asio::co_spawn(
        pool_.io_context(),
        [op = std::move(op)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(op);
        },
        asio::use_future);
    // These 10 s are real time, apart from the fake time in the context. The test thread only
    // waits; the work is done on the pool.
    EXPECT_EQ(std::future_status::ready, f.wait_for(10s));
    return *f.get();
  }

  ClientPtr MakeTestClient(const std::string& suffix = "") {
    return MakeClient(log::Logger(), "http://" + server_->address() + suffix,
                      {.executor = pool_.io_context().get_executor()});
  }

  // Locks mu_ itself, and std::mutex is not recursive, so a test has to call this before taking
  // the lock. N tries give N - 1 pauses.
  std::vector<Duration> Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Duration> out;
    for (size_t i = 1; i < arrivals_.size(); ++i) out.push_back(arrivals_[i] - arrivals_[i - 1]);
    return out;
  }

  // Declared first and so destroyed last, after the server that uses its io_context.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<MonoTime> arrivals_;
  std::vector<std::string> bodies_;
};

TEST_F(FakeFetcherTest, RetriesWithGrowingPausesUntilAnAnswer) {
  Serve(4, "");
  ClockDriver driver(clock_, 1);
  // One trailing "/" of the base URL goes.
  ClientPtr client = MakeTestClient("/");
  Error err = Run(client->Specialize(BackgroundWithClock(clock_), Specialize("pkg", "main")));
  EXPECT_FALSE(err) << err.Text();
  // The pause grows by 100 ms a try and starts at zero, so the second request follows the first at
  // once. Four failures and one success make five requests and four pauses.
  EXPECT_EQ((std::vector<Duration>{0ms, 100ms, 200ms, 300ms}), Pauses());
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ((std::vector<std::string>(5, "/specialize")), paths_);
  EXPECT_EQ(ToJson(Specialize("pkg", "main")), json::parse(bodies_[0]));
}

TEST_F(FakeFetcherTest, GivesUpAfterTwentyTriesWithTheFetchersError) {
  Serve(1000, "");
  ClockDriver driver(clock_, 1);
  FunctionFetchRequest req;
  req.filename = "src";
  Error err = Run(MakeTestClient()->Fetch(BackgroundWithClock(clock_), req));
  ASSERT_TRUE(err);
  // The status and body of the last answer survive in the error, with the trailing newline of
  // "boom\n" removed.
  EXPECT_EQ((std::pair<int, std::string>{500, "boom"}), error::GetHTTPError(err));
  const std::vector<Duration> pauses = Pauses();
  ASSERT_EQ(19u, pauses.size());
  // Twenty tries leave 19 pauses, from 0 to 18 times 100 ms.
  EXPECT_EQ(1800ms, pauses.back());
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ("/fetch", paths_.front());
}

TEST_F(FakeFetcherTest, DeadlineEndsTheTriesWithItsAdvice) {
  Serve(1000, "");
  ClockDriver driver(clock_, 1);
  // The fourth try would be due after 0 + 100 + 200 = 300 ms, past the limit of 250 ms.
  auto [ctx, cancel] = WithTimeout(BackgroundWithClock(clock_), 250ms);
  Error err = Run(MakeTestClient()->Specialize(ctx, Specialize("pkg", "main")));
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Text().starts_with("error specializing function pod, either increase the specialization "
                             "timeout for function or check function pod log would help.: "))
      << err.Text();
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Text();
  // Tries at 0, 0 and 100 ms at most: the pause of 200 ms runs into the deadline, and no try is sent
  // after it.
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_LE(paths_.size(), 3u);
}

TEST_F(FakeFetcherTest, CancelledCallerFailsEveryTryWithoutSending) {
  Serve(1000, "");
  ClockDriver driver(clock_, 1);
  auto [ctx, cancel] = WithCancel(BackgroundWithClock(clock_));
  cancel();
  const MonoTime start = clock_->Monotonic();
  Error err = Run(MakeTestClient()->Specialize(ctx, Specialize("pkg", "main")));
  EXPECT_TRUE(err);
  // Cancelling does not shorten the sequence: each try fails before a request is sent, yet the
  // pauses are still waited out. They add up to 100 ms times (0 + 1 + ... + 18) = 17100 ms.
  EXPECT_GE(clock_->Monotonic() - start, 17100ms);  // the pauses of all twenty tries
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(paths_.empty());
}

// No driver moves the clock here, so an answer that cannot be decoded has to come back as an error
// without a timed pause. A number in place of the URL is refused just like text that is not JSON.
TEST_F(FakeFetcherTest, UploadDecodesTheAnswer) {
  struct Case {
    std::string answer;
    bool ok;
    std::string url;
  };
  for (const Case& c :
       {Case{R"({"archiveDownloadUrl":"http://s/a.zip","checksum":{"type":"sha256","sum":"ab"}})", true,
             "http://s/a.zip"},
        Case{R"({"archiveDownloadUrl":7})", false, ""}, Case{"not json", false, ""}}) {
    Serve(0, c.answer);
    ArchiveUploadRequest req{"deployarchive", "http://storage", true};
    Result<ArchiveUploadResponse> got = Run(MakeTestClient()->Upload(BackgroundWithClock(clock_), req));
    ASSERT_EQ(c.ok, got.ok()) << c.answer;
    if (c.ok) {
      EXPECT_EQ(c.url, got->archive_download_url);
      EXPECT_EQ("ab", got->checksum.sum);
    }
    // The next round listens on a new port, and its client is built from the new address. Records
    // pile up over the rounds, which is why the checks look at the last entry.
    server_->Close();
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ("/upload", paths_.back());
    EXPECT_EQ(
        (json{{"filename", "deployarchive"}, {"storagesvcurl", "http://storage"}, {"archivepackage", true}}),
        json::parse(bodies_.back()));
  }
}

// The stand-in fetcher and runtime of a pod the test plays, against kubesim.
class StandinFetcherTest : public ::testing::Test {
 protected:
  // The runtime listens on 8888 and the fetcher on 8000 of the same pod address, as in the URLs
  // used below. The pool has to run before the API client is built on its executor.
  StandinFetcherTest() {
    pool_.Start();
    auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(cfg.ok());
    kube_ = *kube::RestClient::Make(pool_.io_context().get_executor(), *cfg);
    pod_.Start(STANDIN_RUNTIME, {}, 8888);
    pod_.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  }
  // The processes and the API client go before the pool whose executor the client uses.
  ~StandinFetcherTest() override {
    pod_.Stop();
    kube_.reset();
    pool_.Stop();
    pool_.Join();
  }

  // Stores the archive inline, as base64 text in the package's literal deployment, so no storage
  // service is needed.
  void CreatePackage(const std::string& name, const std::string& zip) {
    json pkg = {{"apiVersion", "quarvel.io/v1"},
                {"kind", "Package"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec",
                 {{"environment", {{"name", "env"}, {"namespace", "default"}}},
                  {"deployment", {{"type", "literal"}, {"literal", Base64Encode(zip)}}}}}};
    // Captures by reference, which holds because f.get() below blocks until the coroutine is done.
    // An empty string means success, so a failure prints its own text.
    auto f = asio::co_spawn(
        pool_.io_context(),
        [&]() -> asio::awaitable<std::string> {
          auto created =
              co_await kube_->Create(Context::Background(), kube::resources::kPackages, "default", pkg);
          co_return created.ok() ? "" : created.error().Text();
        },
        asio::use_future);
    ASSERT_EQ("", f.get());
  }

  // Does not move the clock itself. A call that is expected to retry needs a ClockDriver in the
  // calling test, or it hangs at the first pause above zero.
  Error SpecializeNow(const FunctionSpecializeRequest& req) {
    ClientPtr client = MakeClient(log::Logger(), "http://" + pod_.ip() + ":8000/",
                                  {.executor = pool_.io_context().get_executor()});
    auto f = asio::co_spawn(pool_.io_context(), client->Specialize(BackgroundWithClock(clock_), req),
                            asio::use_future);
    EXPECT_EQ(std::future_status::ready, f.wait_for(10s));
    return f.get();
  }

  // The pod is built from the server of sim_, so sim_ must be declared before it and outlive it.
  test_support::Kubesim sim_{[](tools::kubesim::Options& o) { o.tls = true; }};
  IoPool pool_{IoPool::Options{.io_threads = 1}};
  std::shared_ptr<kube::RestClient> kube_;
  test_support::StandinPod pod_{sim_.server(), "pool-pod-1"};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// The runtime answers 503 until it is specialised and serves calls afterwards. The entry name
// hello matches the file in the archive, and the reply names the function that was loaded.
TEST_F(StandinFetcherTest, SpecializeLoadsTheFunction) {
  CreatePackage("pkg", tools::standin::ZipEntries({{"hello", "action: echo\n"}}));
  std::string body;
  EXPECT_EQ(503, pod_.Status("GET", "http://" + pod_.ip() + ":8888/", &body));
  ASSERT_FALSE(SpecializeNow(Specialize("pkg", "hello")));
  ASSERT_EQ(200, pod_.Status("POST", "http://" + pod_.ip() + ":8888/call", &body)) << body;
  EXPECT_EQ("hello", json::parse(body)["function"]);
}

// The package is never created, so every try is refused. The error must carry the fetcher's status
// and a message naming the package, and the runtime must remain unspecialised, still at 503.
TEST_F(StandinFetcherTest, RefusalIsTheFetchersOwnError) {
  ClockDriver driver(clock_, 1);
  Error err = SpecializeNow(Specialize("absent", "hello"));
  ASSERT_TRUE(err);
  auto [status, message] = error::GetHTTPError(err);
  EXPECT_EQ(500, status);
  EXPECT_NE(std::string::npos, message.find("absent")) << message;
  EXPECT_EQ(503, pod_.Status("GET", "http://" + pod_.ip() + ":8888/"));
}

}  // namespace
}  // namespace quarvel::fetcher
