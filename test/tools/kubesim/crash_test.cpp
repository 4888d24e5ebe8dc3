// The kubesim binary with a state file, killed with SIGKILL while several clients create objects and a
// watch follows them: after a restart every acknowledged create is there, and no version a client saw
// before the kill is handed out again (a watch resumed from the last one seen gets only newer events, or
// 410 Gone and a relist).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test/support/scoped_env.h"
#include "test/support/test_paths.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using tcp = asio::ip::tcp;

constexpr char kConfigMaps[] = "/api/v1/namespaces/default/configmaps";

// Value-initialising the timeval leaves its microseconds at zero, so sends and receives each get a
// kernel timeout of exactly five seconds.
void SetTimeouts(tcp::socket& s) {
  timeval tv{};
  tv.tv_sec = 5;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads what is there within two seconds; an error when nothing came (asio's blocking reads would wait
// past SO_RCVTIMEO).
size_t ReadSome(tcp::socket& s, char* buf, size_t size, boost::system::error_code& ec) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Poll gives 0 after two seconds of silence and -1 on failure, and both become timed_out. A
  // closed peer makes the descriptor ready instead, so read_some then reports the end of the
  // stream.
  if (::poll(&p, 1, 2000) <= 0) {
    ec = asio::error::timed_out;
    return 0;
  }
  return s.read_some(asio::buffer(buf, size), ec);
}

// One request; status 0 when the server went away.
std::pair<int, std::string> Request(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body = "") {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {0, ""};
  SetTimeouts(s);
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::connection, "close");
  if (!body.empty()) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
  }
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  bhttp::write(s, req, ec);
  if (ec) return {0, ""};
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  // A response cut off by the kill sets ec and becomes status 0, so only complete replies can
  // count as acknowledged.
  bhttp::read(s, buf, res, ec);
  if (ec) return {0, ""};
  return {int(res.result_int()), res.body()};
}

// Owns one kubesim child process. The constructor blocks until the child has logged its port, or
// gives up after about ten seconds (200 tries of 50 ms) and leaves port() at 0, which callers must
// check. A second instance on the same directory gets the same state file, which is how the test
// makes a restart.
class Kubesim {
 public:
  explicit Kubesim(const fs::path& dir) : dir_(dir) {
    const std::string log = (dir_ / "sim.log").string();
    fs::remove(log);  // the previous run's line names its port
    // Killed with SIGKILL, kubesim cannot remove its temporary directories: they go into the test's own.
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    quarvel::test_support::ScopedEnv tmpdir("TMPDIR", tmp.string());
    // The test builds a Kubesim only before starting its threads or after joining them. That
    // matters because the child allocates strings and reopens stderr before execl, which is not
    // allowed after forking a multithreaded process.
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      const std::string state = (dir_ / "state.json").string();
      const std::string kubeconfig = (dir_ / "kubeconfig").string();
      // Port 0 lets the system pick a free port; the parent learns the real one from the log.
      execl(KUBESIM_BINARY, "kubesim", "--port", "0", "--kubeconfig", kubeconfig.c_str(), "--state",
            state.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. Unlike exit, _exit skips the exit handlers and stdio buffers
      // copied from the test process.
      _exit(127);
    }
    const std::regex listening("kubesim listening on http://127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      std::smatch m;
      if (std::regex_search(text, m, listening)) {
        port_ = uint16_t(std::stoi(m[1]));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Kubesim() { Kill(); }

  uint16_t port() const { return port_; }
  void Kill() {
    // Makes a second call harmless, as when the destructor follows an explicit Kill. Without it,
    // kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Returns 0 for a body that is not a JSON object or has no resourceVersion in its metadata; 0 can
// never raise the highest version seen.
uint64_t VersionOf(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return 0;
  return std::stoull(j["metadata"].value("resourceVersion", "0"));
}

TEST(CrashTest, AcknowledgedWritesSurviveSigkillAndVersionsNeverGoBack) {
  const fs::path dir = fs::temp_directory_path() / ("kubesim-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::set<std::string> acknowledged;
  std::atomic<uint64_t> seen{0};  // the highest version any client saw
  // Raises seen to v, never lowering it. A failed exchange reloads cur: with v 7 and cur 5, if
  // another thread stores 9 first, cur becomes 9 and the loop ends.
  auto see = [&](uint64_t v) {
    uint64_t cur = seen.load();
    while (v > cur && !seen.compare_exchange_weak(cur, v)) {
    }
  };
  {
    Kubesim sim(dir);
    // Has to precede the threads: a failed ASSERT returns from the test, and destroying a joinable
    // std::thread terminates the process.
    ASSERT_NE(sim.port(), 0) << "kubesim did not start";
    // A watch that follows every create, the unacknowledged ones included.
    std::thread watcher([&, port = sim.port()] {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) return;
      SetTimeouts(s);
      asio::write(s, asio::buffer("GET " + std::string(kConfigMaps) + "?watch=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
                  ec);
      const std::regex rv("\"resourceVersion\":\"([0-9]+)\"");
      std::string raw;
      char buf[65536];
      while (!ec) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        raw.append(buf, n);
        // The pattern needs the closing quote, so a number split between two reads matches only
        // once the rest arrives. Scanning an unfinished line again is harmless because see keeps
        // the maximum.
        for (auto it = std::sregex_iterator(raw.begin(), raw.end(), rv); it != std::sregex_iterator(); ++it) {
          see(std::stoull((*it)[1]));
        }
        // Drops the complete lines and keeps the unfinished tail for the next read.
        const size_t keep = raw.rfind('\n');
        if (keep != std::string::npos) raw.erase(0, keep + 1);
      }
    });
    std::mutex mu;
    std::atomic<int> acks{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([&, w, port = sim.port()] {
        for (int i = 0;; ++i) {
          const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
          auto [status, body] =
              Request(port, "POST", kConfigMaps, json{{"metadata", {{"name", name}}}}.dump());
          if (status != 201) return;  // killed
          see(VersionOf(body));
          // Only a name whose 201 arrived is recorded. A create that was stored but whose reply
          // was lost may show up after the restart without being required.
          std::lock_guard<std::mutex> lock(mu);
          acknowledged.insert(name);
          ++acks;
        }
      });
    }
    // Kill in the middle of the burst.
    for (int i = 0; i < 400 && acks < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Comes after 300 acknowledgements or about four seconds, and before the joins, because the
    // writers and the watcher stop only when their connections fail.
    sim.Kill();
    for (std::thread& t : writers) t.join();
    watcher.join();
  }
  ASSERT_GE(acknowledged.size(), 300u);

  Kubesim again(dir);
  ASSERT_NE(again.port(), 0) << "kubesim did not restart";
  auto [status, body] = Request(again.port(), "GET", kConfigMaps);
  ASSERT_EQ(status, 200);
  std::set<std::string> present;
  const json list = json::parse(body);
  for (const json& item : list["items"]) present.insert(item["metadata"]["name"].get<std::string>());
  std::vector<std::string> lost;
  for (const std::string& name : acknowledged) {
    if (!present.count(name)) lost.push_back(name);
  }
  // The message operands are evaluated only when the expectation fails, so lost.front() is not
  // called on an empty vector.
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " acknowledged creates lost ("
                            << present.size() << " present), e.g. " << lost.front() << "; "
                            << body.substr(0, 300);

  // Resuming from the last version seen: 410 Gone, or only newer versions.
  const uint64_t last = seen.load();
  ASSERT_GT(last, 0u);
  // Besides checking the next version, this create gives the resumed watch at least one newer
  // event to deliver.
  auto [created_status, created] =
      Request(again.port(), "POST", kConfigMaps, json{{"metadata", {{"name", "after"}}}}.dump());
  ASSERT_EQ(created_status, 201);
  EXPECT_GT(VersionOf(created), last);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), again.port()});
  SetTimeouts(s);
  asio::write(s, asio::buffer("GET " + std::string(kConfigMaps) + "?watch=1&resourceVersion=" +
                              std::to_string(last) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string raw;
  char buf[4096];
  boost::system::error_code ec;
  // Stops at the first event, or when ReadSome reports an error or two seconds of silence.
  while (raw.find("\"type\"") == std::string::npos && !ec) {
    const size_t n = ReadSome(s, buf, sizeof buf, ec);
    raw.append(buf, n);
  }
  const std::regex rv("\"resourceVersion\":\"([0-9]+)\"");
  std::smatch m;
  if (raw.find("\"type\":\"ERROR\"") != std::string::npos) {
    EXPECT_THAT(raw, ::testing::HasSubstr("\"code\":410"));
  } else {
    ASSERT_TRUE(std::regex_search(raw, m, rv)) << raw;
    EXPECT_GT(std::stoull(m[1]), last) << raw;
  }
  again.Kill();
  fs::remove_all(dir);
}

}  // namespace
