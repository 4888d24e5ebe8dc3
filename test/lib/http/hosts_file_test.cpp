/*
 * Tests name lookup in a hosts file, first directly and then as part of dialing. The fixture keeps
 * the file in a scratch directory; tests swap its text and look names up through a helper that
 * turns a miss into "-". Lookups go through one long-lived object while the file appears, changes
 * and vanishes, so they also show that changes are noticed. The last test names the file in an
 * environment variable and learns which address the client dialed from which of two servers
 * answers.
 */
#include "lib/http/hosts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/http/client/client.h"
#include "test/lib/http/client/test_util.h"

namespace quarvel::http {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

class HostsFileTest : public ::testing::Test {
 protected:
  HostsFileTest() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("quarvel-hosts-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
  }
  ~HostsFileTest() override {
    ::unsetenv(kHostsFileEnv);
    // The overload with an error code doesn't throw for a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the file as kubesim does: a new file renamed over the old one.
  void Replace(const std::string& text) {
    {
      // The inner scope closes and flushes the stream before the rename, so a reader of path_
      // never meets a half-written file.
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
  // The same object serves the whole test and is built before the file exists, so each new answer
  // has to come from noticing the change.
  HostsFile f(path_);
  EXPECT_EQ(Find(f, "web.default"), "-") << "no file names nothing";
  Replace("127.30.0.1 web.default\n");
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.1");
  Replace("127.30.0.7 web.default\n");  // same size: the new inode tells
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.7");
  {
    // Writing in place keeps the inode, but the text grows from 23 to 37 bytes, so here the size
    // gives the change away.
    std::ofstream out(path_, std::ios::trunc);  // rewritten in place
    out << "127.30.0.8 web.default other.default\n";
  }
  EXPECT_EQ(Find(f, "web.default"), "127.30.0.8");
  fs::remove(path_);
  EXPECT_EQ(Find(f, "web.default"), "-");
}

TEST_F(HostsFileTest, ClientDialsNamesFromTheFileBeforeTheSystemResolver) {
  IoThreads io;
  // The same port on two addresses: where the system resolver sends "localhost", and elsewhere.
  auto listen = [&](const std::string& address, const std::string& answer) {
    ServerOptions so;
    so.address = address;
    so.handler = [answer](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      (co_await w.Write(answer)).IgnoreError();
    };
    auto s = Server::Listen(io.io(), std::move(so));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  };
  auto file_side = listen("127.0.0.2:0", "file");
  ASSERT_TRUE(file_side);
  const uint16_t port = file_side->port();
  auto system_side = listen("127.0.0.1:" + std::to_string(port), "system");
  ASSERT_TRUE(system_side);
  // Without keep-alive each request dials anew; a reused connection would hide a changed mapping.
  // The client is made before the variable is set, so the steps below also show that it isn't
  // fixed at construction.
  auto client = Client::Make(io.executor(), {.disable_keep_alive = true, .proxy = nullptr});
  ASSERT_TRUE(client.ok());
  auto get = [&](const std::string& host) -> std::string {
    auto resp = io.Run((*client)->Get(Context::Background(), fmt::format("http://{}:{}/", host, port)));
    if (!resp.ok()) return "error";
    return io.Run(ReadBody(resp->body));
  };

  struct Step {
    const char* what;
    std::function<void()> act;
    std::string localhost, service;
  };
  // The steps build on one another and must run in this order. In the last one localhost has left
  // the file, so it goes back to the system resolver, while web.default is still found in the
  // file.
  const Step steps[] = {
      {"unset: the system resolver alone", [] {}, "system", "error"},
      {"set, no file yet", [&] { ::setenv(kHostsFileEnv, path_.c_str(), 1); }, "system", "error"},
      {"the file comes first", [&] { Replace("127.0.0.2 web.default localhost\n"); }, "file", "file"},
      {"a changed file is read again", [&] { Replace("127.0.0.2 web.default\n"); }, "system", "file"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(get("localhost"), s.localhost);
    EXPECT_EQ(get("web.default"), s.service);
  }
  file_side->Close();
  system_side->Close();
}

}  // namespace
}  // namespace quarvel::http
