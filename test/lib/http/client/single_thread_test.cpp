// A server and its clients sharing one io_context run by one thread: every completion lands on the thread
// that started the operation, which is where an operation finishing at once could resume its caller
// inline, and the next one inline again, until the stack runs out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "lib/http/client/client.h"
#include "lib/http/server.h"

namespace quarvel::http {
namespace {

namespace asio = boost::asio;

struct FetchOutcome {
  int ok = 0;
  std::string error;
};

asio::awaitable<void> Fetch(ClientPtr client, std::string url, int requests, FetchOutcome& out,
                            int& finished) {
  for (int i = 0; i < requests; ++i) {
    // A body the handler reads: the request then ends inside the handler, not with its head.
    auto resp = co_await client->Post(Context::Background(), url, "text/plain", Body::FromString("ping"));
    if (!resp.ok()) {
      out.error = resp.error().Text();
      break;
    }
    auto body = co_await resp->body.ReadAll();
    if (!body.ok() || *body != "ping") {
      out.error = body.ok() ? "unexpected body: " + *body : body.error().Text();
      break;
    }
    ++out.ok;
  }
  ++finished;
}

TEST(SingleThreadTest, ServerAndClientsShareOneThread) {
  struct Case {
    const char* name;
    int clients;  // callers running at once
    int requests;
    bool keep_alive;
  };
  const Case cases[] = {
      {"long keep-alive run", 1, 20000, true},
      {"many keep-alive callers", 200, 100, true},
      {"connections accepted back to back", 1000, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto server = Server::Listen(
        io,
        {.address = "127.0.0.1:0", .handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
           auto in = co_await req.body.ReadAll();
           const std::string echo = in.ok() ? *in : "read failed";
           (co_await w.Write(echo)).IgnoreError();
         }});
    ASSERT_TRUE(server.ok()) << server.error().Text();
    const std::string url = "http://" + (*server)->address() + "/";
    std::vector<FetchOutcome> outcomes(c.clients);
    int finished = 0;
    // One client: its pool holds a connection per concurrent caller.
    auto client = Client::Make(io.get_executor(), {.disable_keep_alive = !c.keep_alive,
                                                   .max_idle_conns = 1000,
                                                   .max_idle_conns_per_host = 1000,
                                                   .proxy = nullptr});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    for (int i = 0; i < c.clients; ++i) {
      asio::co_spawn(io, Fetch(*client, url, c.requests, outcomes[i], finished), asio::detached);
    }
    while (finished < c.clients && io.run_one() > 0) {
    }
    for (int i = 0; i < c.clients; ++i) {
      EXPECT_EQ(outcomes[i].ok, c.requests) << "client " << i << ": " << outcomes[i].error;
    }
    client->reset();
    (*server)->Close();
    io.run_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace quarvel::http
