#include "lib/http/hosts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/http/client/client.h"
#include "test/lib/http/client/test_util.h"

namespace quarvel::http {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

class HostsFileTest : public ::testing::Test {
 protected:
  HostsFileTest() {
    dir_ = fs::temp_directory_path() / ("quarvel-hosts-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
  }
  ~HostsFileTest() override {
    ::unsetenv(kHostsFileEnv);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the file as kubesim does: a new file renamed over the old one.
  void Replace(const std::string& text) {
    {
      std::ofstream out(path_ + ".new");
      out << text;
    }
    fs::rename(path_ + ".new", path_);
  }
  static std::string Find(HostsFile& f, std::string_view name) {
    auto a = f.Lookup(name);
    return a ? a->to_string() : "-";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(HostsFileTest, LooksUpWholeNamesFirstLineWins) {
  Replace(
      "# Service names\n"
      "127.30.0.1 web.default web.default.svc   # comment after the names\n"
      "127.30.0.2\tdb.team  db.team.svc.cluster.local\r\n"
      "127.30.0.9 web.default\n"
      "::1 six.default\n"
      "not-an-address ghost.default\n"
      "   \n"
      "127.30.0.3 Mixed.Case");
  HostsFile f(path_);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"web.default", "127.30.0.1"},
      {"web.default.svc", "127.30.0.1"},
      {"WEB.Default", "127.30.0.1"},  // names are not case-sensitive
      {"db.team", "127.30.0.2"},      // tabs and CRLF
      {"db.team.svc.cluster.local", "127.30.0.2"},
      {"six.default", "::1"},
      {"mixed.case", "127.30.0.3"},  // last line without a newline
      {"web", "-"},                  // no search domains, no prefixes
      {"default", "-"},
      {"comment", "-"},
      {"ghost.default", "-"},  // its line has no address
      {"127.30.0.1", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(f, c.name), c.want) << c.name;
}

TEST_F(HostsFileTest, FollowsTheFileAsItComesChangesAndGoes) {
  HostsFile f(path_);
  EXPECT_EQ(Find(f, "web.default"), "-") << "no file names nothing";
  Replace("127.30.0.1 web.default\n");
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.1");
  Replace("127.30.0.7 web.default\n");  // same size: the new inode tells
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.7");
  {
    std::ofstream out(path_, std::ios::trunc);  // rewritten in place
    out << "127.30.0.8 web.default other.default\n";
  }
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.8");
  fs::remove(path_);
  EXPECT_EQ(Find(f, "web.default"), "-");
}

TEST_F(HostsFileTest, ClientDialsNamesFromTheFileBeforeTheSystemResolver) {
  IoThreads io;
  ServerOptions so;
  so.address = "127.0.0.2:0";  // where "localhost" does not lead
  so.handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("hello"); };
  auto server = Server::Listen(io.io(), std::move(so));
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const uint16_t port = (*server)->port();
  Replace("127.0.0.2 web.default localhost\n");
  auto client = Client::Make(io.executor(), {.disable_keep_alive = true, .proxy = nullptr});
  ASSERT_TRUE(client.ok());
  auto get = [&](const std::string& host) -> std::string {
    auto resp = io.Run((*client)->Get(Context::Background(), fmt::format("http://{}:{}/", host, port)));
    if (!resp.ok()) return "error";
    return io.Run(ReadBody(resp->body));
  };

  EXPECT_EQ(get("localhost"), "error") << "unset: the system resolver alone";
  ::setenv(kHostsFileEnv, path_.c_str(), 1);
  EXPECT_EQ(get("web.default"), "hello");
  EXPECT_EQ(get("localhost"), "hello") << "the file comes first";
  Replace("127.0.0.2 web.default\n");
  EXPECT_EQ(get("localhost"), "error") << "a changed file is read again";
  EXPECT_EQ(get("web.default"), "hello");
  (*server)->Close();
}

}  // namespace
}  // namespace quarvel::http
