// The stand-in pod programs as kubesim will run them: child processes with a pod's environment (KUBESIM_ROOT,
// KUBESIM_POD_IP, the API server and a service-account token), each on its own loopback address, driven over
// HTTP. The API server is an in-process kubesim with TLS, so the programs' in-cluster configuration is the
// one they use in a cluster.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/server.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/resource.h"
#include "test/support/test_paths.h"
#include "tools/kubesim/kubesim.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::tools::standin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means that no HTTP answer came; body then holds the error text. Pollers can
// therefore treat a refused connection like any other status that is not 200.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
};

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the data is written out
  // before a program is started or asked to read it.
  std::ofstream(path, std::ios::binary) << data;
}

// Owns everything one test needs: the thread pool, the API server, a directory that acts as the
// pod's file system, and the child processes. Tests put files below root_, start programs with
// StartProgram and talk to them through Call; the destructor takes it all down in reverse.
class StandinTest : public ::testing::Test {
 protected:
  StandinTest() {
    pool_.Start();
    // The process id separates test processes that run at the same time, and the counter separates
    // the fixtures within one process.
    root_ = fs::temp_directory_path() / fmt::format("standin-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_ / "userfunc");
    tools::kubesim::Options o;
    o.tls = true;
    o.load_dirs = {QUARVEL_CRD_DIR};
    o.log = [](std::string_view) {};
    auto sim = tools::kubesim::Server::Start(pool_.io_context(), o);
    EXPECT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(sim).value();
    // The usual in-cluster location of service-account files, placed below root_, which the
    // programs receive as KUBESIM_ROOT. The certificate is the server's own CA, so it must be
    // written after the server has started.
    fs::path account = root_ / "var/run/secrets/kubernetes.io/serviceaccount";
    WriteFile(account / "token", "standin-token");
    WriteFile(account / "ca.crt", sim_->ca_pem());
    WriteFile(account / "namespace", "default");
    auto cfg = kube::ParseKubeconfig(sim_->Kubeconfig(), root_.string());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    kube_ = *kube::RestClient::Make(pool_.io_context().get_executor(), *cfg);
    client_ = *http::Client::Make(pool_.io_context().get_executor(), {.connect_timeout = 2s});
    // One loopback address per test process and fixture, so the programs keep their usual ports.
    pod_ip_ = fmt::format("127.{}.{}.{}", 10 + ::getpid() % 200, ::getpid() / 200 % 250, 1 + counter_ % 250);
  }

  ~StandinTest() override {
    // The programs go first, while the API server they talk to is still up. waitpid has no time
    // limit, so a program must exit on SIGTERM or the test hangs here.
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // Clients and server were made on the pool's io_context, so they are released while its
    // threads still run; only then is the pool stopped and joined.
    client_.reset();
    kube_.reset();
    EXPECT_FALSE(sim_->Shutdown());
    sim_.reset();
    pool_.Stop();
    pool_.Join();
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts a program as a container of the pod and waits until its /healthz answers.
  void StartProgram(const char* binary, std::vector<std::string> args, int port) {
    // This is the child's whole environment, since execve passes on nothing else from the test
    // process. PATH is needed for commands such as the sh and cp of the build scripts.
    std::vector<std::string> env = {"KUBESIM_ROOT=" + root_.string(),
                                    "KUBESIM_POD_IP=" + pod_ip_,
                                    "KUBESIM_POD_NAME=pod-1",
                                    "KUBESIM_POD_NAMESPACE=default",
                                    "KUBERNETES_SERVICE_HOST=127.0.0.1",
                                    fmt::format("KUBERNETES_SERVICE_PORT={}", sim_->port()),
                                    "PATH=/usr/bin:/bin"};
    args.insert(args.begin(), binary);
    // The arrays point into the strings of args and env, so neither vector may change after this.
    // They are built before the fork because the pool's threads make this process multithreaded,
    // and a child of such a process should not allocate memory before execve.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // If execve fails, the child leaves with 127 through _exit, which skips the exit handlers and
    // static destructors copied from the test process.
    if (pid == 0) {
      ::execve(binary, argv.data(), envp.data());
      ::_exit(127);
    }
    // Recorded before the wait below, so the destructor ends and reaps the process even when it
    // never answers.
    children_.push_back(pid);
    std::string url = fmt::format("http://{}:{}/healthz", pod_ip_, port);
    // Asks every 20ms for up to 5s. Until the program listens, Call yields status 0 and the loop
    // goes on.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      if (Call("GET", url).status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << binary << " did not come up at " << url;
  }

  // Sends one request and blocks until its answer is read. The coroutine runs on the pool's
  // threads while the test thread waits, so this must not be called from a pool thread. Capturing
  // by reference works because fut.get() returns only after the coroutine has finished with the
  // arguments.
  Reply Call(const std::string& method, const std::string& url, const std::string& body = "") {
    auto fut = asio::co_spawn(
        pool_.io_context(),
        [&]() -> asio::awaitable<Reply> {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
          auto req = http::NewRequest(ctx, method, url, http::Body::FromString(body));
          if (!req.ok()) co_return Reply{0, req.error().Text()};
          if (!body.empty()) req->headers.Set("Content-Type", "application/json");
          auto resp = co_await client_->Do(*req);
          if (!resp.ok()) co_return Reply{0, resp.error().Text()};
          // Reads at most 1 MiB. If reading fails, the status and headers are kept and the body is
          // empty.
          auto text = co_await resp->body.ReadAll(1 << 20);
          co_return Reply{resp->status, text.value_or(""), resp->headers};
        },
        asio::use_future);
    return fut.get();
  }

  // The ports in these three helpers must agree with the ones the tests pass to StartProgram.
  std::string Fetcher(const std::string& path) { return fmt::format("http://{}:8000{}", pod_ip_, path); }
  std::string Runtime(const std::string& path) { return fmt::format("http://{}:8888{}", pod_ip_, path); }
  std::string Builder(const std::string& path) { return fmt::format("http://{}:8001{}", pod_ip_, path); }

  // Stores a Package whose spec.deployment is the given archive: either a literal in base64 or a
  // url with an optional checksum. Names must differ within a test, as each call creates a new
  // object in the same namespace.
  void CreatePackage(const std::string& name, const json& deployment) {
    json pkg = {
        {"apiVersion", "quarvel.io/v1"},
        {"kind", "Package"},
        {"metadata", {{"name", name}, {"namespace", "default"}}},
        {"spec", {{"environment", {{"name", "env"}, {"namespace", "default"}}}, {"deployment", deployment}}}};
    // The coroutine hands its error back as text, empty for success, because a gtest ASSERT
    // returns with a plain return and cannot be used inside a coroutine.
    auto fut = asio::co_spawn(
        pool_.io_context(),
        [&]() -> asio::awaitable<std::string> {
          auto created =
              co_await kube_->Create(Context::Background(), kube::resources::kPackages, "default", pkg);
          co_return created.ok() ? "" : created.error().Text();
        },
        asio::use_future);
    std::string err = fut.get();
    ASSERT_EQ(err, "");
  }

  std::vector<json> Events() {
    auto fut = asio::co_spawn(
        pool_.io_context(),
        [&]() -> asio::awaitable<json> {
          auto list = co_await kube_->List(Context::Background(), kube::resources::kEvents, "default");
          // A failed list comes back as a JSON string with the error, which the array check below
          // turns into a readable test failure.
          co_return list.ok() ? (*list)["items"] : json(list.error().Text());
        },
        asio::use_future);
    json items = fut.get();
    EXPECT_TRUE(items.is_array()) << items.dump();
    return items.is_array() ? items.get<std::vector<json>>() : std::vector<json>{};
  }

  // Serves `archives` (path → bytes) over HTTP, as a storage service or any web server would.
  std::string ServeArchives(std::map<std::string, std::string> archives) {
    // Shared with the handler, which runs long after this method has returned.
    auto served = std::make_shared<std::map<std::string, std::string>>(std::move(archives));
    auto server = http::Server::Listen(
        pool_.io_context(),
        {.address = "127.0.0.1:0",
         .handler = [served](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
           // Keys are matched against the request path, so they need their leading slash, as in
           // "/good.zip".
           auto it = served->find(req.path);
           if (it == served->end()) {
             co_await http::WriteError(w, 404, "no such archive");
             co_return;
           }
           co_await w.Write(it->second);
         }});
    EXPECT_TRUE(server.ok());
    // Held by the fixture so that it serves until the test ends. There is one slot: a second call
    // in the same test would replace the first server.
    archive_server_ = std::move(server).value();
    return "http://" + archive_server_->address();
  }

  // Counts fixtures across the whole process. It is raised when root_ is named, so pod_ip_ is
  // computed from the raised value.
  static inline int counter_ = 0;
  // Declared before the clients and servers that use it; members are destroyed in reverse order,
  // so the pool outlives them.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  fs::path root_;
  // Made from the process id and counter_. For process 4321 and the first fixture the parts are 10
  // + 121, 21 and 1 + 1, giving 127.131.21.2. The moduli keep each part within a valid octet, and
  // the last one never becomes 0.
  std::string pod_ip_;
  std::unique_ptr<tools::kubesim::Server> sim_;
  std::shared_ptr<kube::RestClient> kube_;
  http::ClientPtr client_;
  std::unique_ptr<http::Server> archive_server_;
  std::vector<pid_t> children_;
};

// Builds the fetch and the load that follows it. The two must agree: the fetch stores the archive
// as "deployarchive" in the shared directory, and the load reads /userfunc/deployarchive.
// function_name selects the entry inside it.
json SpecializeRequest(const std::string& package, const std::string& function_name) {
  return {{"FetchReq",
           {{"fetchType", 1},
            {"package", {{"name", package}, {"namespace", "default"}, {"resourceVersion", ""}}},
            {"url", ""},
            {"storagesvcurl", ""},
            {"filename", "deployarchive"},
            {"secretList", nullptr},
            {"configMapList", nullptr},
            {"keeparchive", false}}},
          {"LoadReq",
           {{"filepath", "/userfunc/deployarchive"},
            {"functionName", function_name},
            {"url", ""},
            {"FunctionMetadata", {{"name", "fn"}, {"namespace", "default"}}},
            {"envVersion", 2}}}};
}

TEST_F(StandinTest, SpecializeLoadsTheFunctionIntoTheRuntime) {
  std::string zip = ZipEntries({{"hello", "action: echo\nheader: X-Function: hello\n"}});
  CreatePackage("pkg", {{"type", "literal"}, {"literal", Base64Encode(zip)}});
  StartProgram(STANDIN_RUNTIME, {}, 8888);
  StartProgram(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  EXPECT_EQ(Call("GET", Fetcher("/readiness-healthz")).status, 200);
  // The runtime is up but has no function yet, so a call gets 503 until the specialize request
  // below has loaded one.
  EXPECT_EQ(Call("GET", Runtime("/call")).status, 503);

  Reply specialized = Call("POST", Fetcher("/specialize"), SpecializeRequest("pkg", "hello").dump());
  ASSERT_EQ(specialized.status, 200) << specialized.body;

  Reply call = Call("POST", Runtime("/some/path?x=1"), "ping");
  ASSERT_EQ(call.status, 200) << call.body;
  json echo = json::parse(call.body);
  EXPECT_EQ(echo["path"], "/some/path");
  EXPECT_EQ(echo["query"], "x=1");
  EXPECT_EQ(echo["body"], "ping");
  EXPECT_EQ(echo["function"], "hello");
  EXPECT_EQ(call.headers.Get("X-Function"), "hello");
  // The archive was unpacked into a directory named after the requested filename, with the zip
  // entry as a file in it.
  EXPECT_TRUE(fs::is_regular_file(root_ / "userfunc/deployarchive/hello"));
}

TEST_F(StandinTest, SpecializeAtStartIsReadyOnlyOnceLoaded) {
  std::string zip = ZipEntries({{"fn", "action: fail\nstatus: 418\nbody: teapot\n"}});
  CreatePackage("pkg", {{"type", "literal"}, {"literal", Base64Encode(zip)}});
  StartProgram(STANDIN_RUNTIME, {}, 8888);
  StartProgram(STANDIN_FETCHER,
               {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "-specialize-on-startup",
                "-specialize-request", SpecializeRequest("pkg", "fn").dump(), "/userfunc"},
               8000);
  // StartProgram waits only for /healthz, which may answer before the function is loaded.
  // Readiness is polled separately, and once it gives 200 the very first call must reach the
  // function.
  int ready = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    ready = Call("GET", Fetcher("/readiness-healthz")).status;
    if (ready == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(ready, 200);
  Reply call = Call("GET", Runtime("/"));
  EXPECT_EQ(call.status, 418);
  EXPECT_EQ(call.body, "teapot");
}

TEST_F(StandinTest, FetchChecksArchivesAndRefusesUnsafeOnes) {
  std::string good = ZipEntries({{"dir/fn", "action: echo\n"}});
  // The ordinary entry comes first, so the test also covers an archive whose bad entry is not the
  // first one met.
  std::string dotdot = ZipEntries({{"ok", "x"}, {"../escaped", "evil"}});
  // 0120777 is the Unix mode of a symbolic link (type bits 0120000, permissions 0777); the entry's
  // content is then the link's target.
  std::string link = ZipEntries({{"link", "/etc/passwd", 0120777}});
  std::string absolute = ZipEntries({{"/tmp/abs", "evil"}});
  std::string base = ServeArchives(
      {{"/good.zip", good}, {"/dotdot.zip", dotdot}, {"/link.zip", link}, {"/abs.zip", absolute}});
  auto url_archive = [&](const std::string& path, const std::string& sum) {
    return json{{"type", "url"}, {"url", base + path}, {"checksum", {{"type", "sha256"}, {"sum", sum}}}};
  };
  struct Case {
    std::string name;
    json deployment;
    std::string filename;
    int want_status;
    std::string want_text;
    std::string want_file = "out/dir/fn";  // what a successful fetch leaves in the shared directory
  };
  // Covers archives that are accepted with and without a checksum, content that is not a zip and
  // is stored as the file itself, and the refusals. The 64 zeros have the length of a SHA-256 in
  // hex, so that case fails on comparison and not on form. A bad target name is the caller's
  // mistake and gives 400, while archive problems give 500.
  std::vector<Case> cases = {
      {"checksummed", url_archive("/good.zip", Sha256Hex(good)), "out", 200, ""},
      {"nochecksum", {{"type", "url"}, {"url", base + "/good.zip"}}, "out", 200, ""},
      {"plainfile",
       {{"type", "literal"}, {"literal", Base64Encode("action: echo\n")}},
       "out",
       200,
       "",
       "out"},
      {"mismatch", url_archive("/good.zip", std::string(64, '0')), "out", 500, "checksum mismatch"},
      {"dotdot", url_archive("/dotdot.zip", Sha256Hex(dotdot)), "out", 500, "unsafe entry name"},
      {"absolute", url_archive("/abs.zip", Sha256Hex(absolute)), "out", 500, "unsafe entry name"},
      {"symlink", url_archive("/link.zip", Sha256Hex(link)), "out", 500, "symbolic link"},
      {"badname", url_archive("/good.zip", ""), "../out", 400, "not a plain file name"},
      {"missing", {{"type", "url"}, {"url", base + "/none.zip"}}, "out", 500, "404"},
  };
  StartProgram(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatePackage(c.name, c.deployment);
    json request = SpecializeRequest(c.name, "")["FetchReq"];
    request["filename"] = c.filename;
    Reply reply = Call("POST", Fetcher("/fetch"), request.dump());
    EXPECT_EQ(reply.status, c.want_status) << reply.body;
    // An empty want_text is found at position 0, so successful cases pass this check whatever the
    // body says.
    EXPECT_NE(reply.body.find(c.want_text), std::string::npos) << reply.body;
    // The expected file must exist exactly when the fetch succeeded; a refused archive may not
    // leave it behind.
    EXPECT_EQ(fs::is_regular_file(root_ / "userfunc" / c.want_file), c.want_status == 200);
    EXPECT_FALSE(fs::exists(root_ / "userfunc/escaped"));
    EXPECT_FALSE(fs::exists(root_ / "userfunc/out/link"));
    // Cases share one fetcher and mostly one target name, so what a successful case left would
    // otherwise spoil the check of the next.
    fs::remove_all(root_ / "userfunc/out");
  }
}

TEST_F(StandinTest, BuilderRunsTheBuildScriptAndReportsItsOutput) {
  struct Case {
    std::string name;
    std::string script;
    int want_status;
    std::string want_log;
  };
  // One case for each way a build can end: an artifact was made, the script exited with an error,
  // it exited with 0 but made nothing, and it outlived the 300ms limit given to the builder below.
  // Script failures are reported with 400 and still carry the log.
  std::vector<Case> cases = {
      {"ok", "echo building $SRC_PKG\ncp -r . \"$DEPLOY_PKG\"\n", 200, "building "},
      {"fails", "echo broken >&2\nexit 3\n", 400, "broken\nbuild failed: exit status 3"},
      {"noartifact", "echo done\n", 400, "did not create $DEPLOY_PKG"},
      {"slow", "sleep 5\n", 400, "build killed after"},
  };
  StartProgram(STANDIN_BUILDER, {"-build-timeout", "300ms", "/packages"}, 8001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = root_ / "packages" / c.name;
    WriteFile(src / "build.sh", c.script);
    Reply reply =
        Call("POST", Builder("/"), json{{"srcPkgFilename", c.name}, {"command", "sh build.sh"}}.dump());
    EXPECT_EQ(reply.status, c.want_status) << reply.body;
    // Parsing without exceptions turns a malformed answer into a value that is not an object, so
    // the next check can show the raw body.
    json answer = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    EXPECT_NE(answer["buildLogs"].get<std::string>().find(c.want_log), std::string::npos) << reply.body;
    std::string artifact = answer["artifactFilename"];
    // The artifact name is filled in on success and empty otherwise, so callers can tell the two
    // apart without the status.
    EXPECT_EQ(!artifact.empty(), c.want_status == 200);
    if (!artifact.empty()) {
      EXPECT_TRUE(fs::is_regular_file(root_ / "packages" / artifact / "build.sh"));
    }

    EXPECT_EQ(Call("DELETE", Builder("/clean?name=" + c.name)).status, 200);
    EXPECT_FALSE(fs::exists(src));
  }
  // Outside input never picks a path outside the shared directory.
  EXPECT_EQ(Call("POST", Builder("/"), json{{"srcPkgFilename", ".."}, {"command", "true"}}.dump()).status,
            400);
  EXPECT_EQ(Call("DELETE", Builder("/clean?name=..")).status, 400);
}

TEST_F(StandinTest, UploadSendsTheArtifactToTheStorageService) {
  // Filled by the handler on a pool thread and read by the test thread, hence the mutex.
  struct Received {
    std::mutex mu;
    std::string content_type, file_size, body;
  };
  auto received = std::make_shared<Received>();
  auto storage = http::Server::Listen(
      pool_.io_context(),
      {.address = "127.0.0.1:0",
       .handler = [received](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
         auto body = co_await req.body.ReadAll(1 << 20);
         {
           // The inner block frees the lock before the handler suspends again. A coroutine may
           // resume on another thread, and a std::mutex must be unlocked by the thread that locked
           // it.
           std::lock_guard lock(received->mu);
           received->content_type = req.headers.Get("Content-Type");
           received->file_size = req.headers.Get("X-File-Size");
           received->body = body.value_or("");
         }
         if (req.method != "POST" || req.path != "/v1/archive") {
           co_await http::WriteError(w, 404, "wrong path");
           co_return;
         }
         // The id contains slashes and a space so that the download URL shows whether it was
         // escaped: "/store/a b" must become %2Fstore%2Fa%20b.
         co_await w.Write(R"({"id":"/store/a b"})");
       }});
  ASSERT_TRUE(storage.ok());
  std::string base = "http://" + (*storage)->address();
  WriteFile(root_ / "packages/artifact/fn", "action: echo\n");
  StartProgram(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/packages"}, 8000);

  // The service URL is given with a trailing slash, and the expected download URL has a single one
  // before v1, so the fetcher has to join the parts without doubling it.
  Reply reply =
      Call("POST", Fetcher("/upload"),
           json{{"filename", "artifact"}, {"storagesvcurl", base + "/"}, {"archivepackage", true}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = json::parse(reply.body);
  EXPECT_EQ(answer["archiveDownloadUrl"], base + "/v1/archive?id=%2Fstore%2Fa%20b");
  EXPECT_EQ(answer["checksum"]["type"], "sha256");
  // The archive sent is a zip of the directory, and the checksum is that archive's.
  std::string zip = ZipEntries({{"fn", "action: echo\n"}});
  std::lock_guard lock(received->mu);
  // Compares with an archive built here from the same entry, which works only if the fetcher's zip
  // is the same byte for byte.
  EXPECT_EQ(answer["checksum"]["sum"], Sha256Hex(zip));
  EXPECT_EQ(received->file_size, std::to_string(zip.size()));
  EXPECT_TRUE(received->content_type.starts_with("multipart/form-data; boundary=")) << received->content_type;
  EXPECT_NE(received->body.find("name=\"uploadfile\""), std::string::npos);
  EXPECT_NE(received->body.find(zip), std::string::npos);

  Reply missing =
      Call("POST", Fetcher("/upload"),
           json{{"filename", "nothing"}, {"storagesvcurl", base}, {"archivepackage", false}}.dump());
  EXPECT_EQ(missing.status, 500) << missing.body;
}

// A websocket handshake, one echoed message and a close, over a plain socket.
std::string WebsocketRoundTrip(const std::string& host, uint16_t port) {
  // A separate io_context with blocking calls; it is never run, as synchronous operations do not
  // need it.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(host), port});
  std::string head = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      host);
  asio::write(s, asio::buffer(head));
  std::string in;
  // read_until may take in more than the headers. n counts only up to the blank line, and whatever
  // follows stays in the buffer as the start of the first frame.
  size_t n = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n");
  std::string response = in.substr(0, n);
  in.erase(0, n);
  EXPECT_NE(response.find("101"), std::string::npos) << response;
  EXPECT_NE(response.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << response;
  // Builds a client frame: the final-fragment bit with the opcode, the mask bit with the length,
  // four mask bytes, then the payload XORed with them. The length must stay below 126, since 126
  // and 127 announce a longer length field. "hello" gives 0x81, 0x85, the mask and five bytes, 11
  // in all.
  auto masked = [](int opcode, std::string payload) {
    std::string f = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  };
  asio::write(s, asio::buffer(masked(1, "hello")));
  // Server frames are not masked, so the echo of "hello" is two header bytes and five of payload.
  while (in.size() < 7) {
    char buf[64];
    size_t got = s.read_some(asio::buffer(buf));
    in.append(buf, got);
  }
  std::string echoed = in.substr(2, static_cast<uint8_t>(in[1]));
  // Opcode 8 is a close frame, and its payload 0x03e8 is status 1000, a normal closure.
  asio::write(s, asio::buffer(masked(8, "\x03\xe8")));
  boost::system::error_code ec;
  char buf[64];
  while (!ec) s.read_some(asio::buffer(buf), ec);  // until the runtime closes
  return echoed;
}

TEST_F(StandinTest, RuntimeRecordsConnectionEvents) {
  WriteFile(root_ / "userfunc/ws", "action: websocket\n");
  // A short idle time, so that the event for having no connections left follows soon after the
  // socket closes.
  StartProgram(STANDIN_RUNTIME, {"-inactive-after", "100ms"}, 8888);
  Reply load = Call("POST", Runtime("/v2/specialize"), json{{"filepath", "/userfunc/ws"}}.dump());
  ASSERT_EQ(load.status, 200) << load.body;
  // A runtime takes one function only: loading again is refused with 409, even for the same file.
  EXPECT_EQ(Call("POST", Runtime("/v2/specialize"), json{{"filepath", "/userfunc/ws"}}.dump()).status, 409);
  EXPECT_EQ(Call("GET", Runtime("/ws")).status, 400);

  EXPECT_EQ(WebsocketRoundTrip(pod_ip_, 8888), "hello");

  std::vector<std::string> reasons;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    // Each round fetches the full list again, so the reasons of the round before are dropped
    // first.
    reasons.clear();
    for (const json& e : Events()) {
      EXPECT_EQ(e["type"], "Normal");
      EXPECT_EQ(e["involvedObject"]["kind"], "Pod");
      EXPECT_EQ(e["involvedObject"]["name"], "pod-1");
      EXPECT_TRUE(e["metadata"]["name"].get<std::string>().starts_with("pod-1.")) << e.dump();
      reasons.push_back(e["reason"]);
    }
    if (reasons.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Sorting makes the comparison independent of the order in which the list returns the events.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"NoActiveConnections", "WsConnectionStarted"}));
}

TEST_F(StandinTest, RuntimeFunctionActions) {
  struct Case {
    std::string file;
    // 0 marks a file that must already be refused when it is loaded.
    int want_status;
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"action: fail\nstatus: 503\nbody: down\n", 503, "down"},
      {"action: stream\nbody: part\nchunks: 3\ninterval: 5ms\n", 200, "part 0\npart 1\npart 2\n"},
      {"sleep: 20ms\naction: fail\nstatus: 429\nbody: slow\n", 429, "slow"},
      {"action: dance\n", 0, ""},  // refused at load
  };
  // Runtimes of earlier cases keep running until the destructor, so port 8888 stays taken on their
  // addresses. The last part of the address becomes 100, 101 and so on.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    // A runtime loads once: each case gets its own, on the next loopback address.
    pod_ip_ = pod_ip_.substr(0, pod_ip_.rfind('.') + 1) + std::to_string(100 + i);
    WriteFile(root_ / "userfunc/fn", cases[i].file);
    StartProgram(STANDIN_RUNTIME, {}, 8888);
    Reply load = Call("POST", Runtime("/specialize"), json{{"filepath", "/userfunc/fn"}}.dump());
    if (cases[i].want_status == 0) {
      EXPECT_EQ(load.status, 500);
      EXPECT_NE(load.body.find("unknown action"), std::string::npos) << load.body;
      // Nothing was loaded, so there is no function to call.
      continue;
    }
    ASSERT_EQ(load.status, 200) << load.body;
    Reply call = Call("GET", Runtime("/"));
    EXPECT_EQ(call.status, cases[i].want_status);
    EXPECT_EQ(call.body, cases[i].want_body);
  }
}

}  // namespace
}  // namespace quarvel::tools::standin
