// What a hostile or careless client sends: nesting that would exhaust the stack or the readers, alias
// bombs, invalid UTF-8, wrongly typed fields, bodies past the size limit. Each is refused the way the
// API server refuses it, and nothing of it is stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test/support/sanitizers.h"
#include "test/tools/kubesim/sim_fixture.h"
#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using ::testing::HasSubstr;

#if defined(QUARVEL_TEST_ASAN)
// The JSON library copies and serialises documents recursively. At the depth the API server allows, that fits
// the 8 MiB stack of a thread, but not AddressSanitizer's several times larger frames: threads of the
// instrumented build get the room the uninstrumented one has.
[[maybe_unused]] const bool kLargerThreadStacks = [] {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{64} << 20);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return true;
}();
#endif

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string AliasBomb() {
  std::string doc =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: bomb}\na: &a [x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (std::string name : {"b", "c", "d", "e", "f", "g", "h", "i"}) {
    doc += name + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = name;
  }
  return doc;
}

class HostileInputTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(HostileInputTest, RefusedBodiesAreNotStored) {
  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},)";
  const struct {
    std::string name;
    std::string collection;
    std::string content_type;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"deep JSON", kConfigMaps, "application/json", cm + R"("x":)" + Nested(100000) + "}", 400,
       "exceeded max depth"},
      {"deep YAML", kConfigMaps, "application/yaml",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\nx: " + Nested(100000) + "\n", 400, ""},
      {"alias bomb", kConfigMaps, "application/yaml", AliasBomb(), 400, "more than 1000000 nodes"},
      {"invalid UTF-8 in JSON", kConfigMaps, "application/json", cm + "\"data\":{\"k\":\"\xff\"}}", 400,
       "not valid UTF-8"},
      {"invalid UTF-8 in YAML", kConfigMaps, "application/yaml",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\ndata: {k: \"\xc3\x28\"}\n", 400,
       "not valid UTF-8"},
      {"number as a data value", kConfigMaps, "application/json", cm + R"("data":{"k":5}})", 422,
       "data.k in body must be of type string"},
      {"label value not text", kConfigMaps, "application/json",
       R"({"metadata":{"name":"x","labels":{"a":true}}})", 422,
       "metadata.labels.a in body must be of type string"},
      {"replicas as text", "/apis/apps/v1/namespaces/default/deployments", "application/json",
       R"({"metadata":{"name":"x"},"spec":{"replicas":"3","template":{"spec":{"containers":[{"name":"c","ports":[{"containerPort":"80"}]}]}}}})",
       422, "spec.template.spec.containers[0].ports[0].containerPort in body must be of type integer"},
  };
  for (const auto& c : cases) {
    Reply r = client().Do("POST", c.collection, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_THAT(r.Json().value("message", ""), HasSubstr(c.message)) << c.name;
    if (c.status == 422) {
      EXPECT_EQ(r.Json()["reason"], "Invalid") << c.name;
    }
  }
  EXPECT_EQ(client().Get(kConfigMaps).Json()["items"], json::array());
  EXPECT_EQ(client().Get("/apis/apps/v1/namespaces/default/deployments").Json()["items"], json::array());
}

TEST_F(HostileInputTest, TheDeepestObjectStoredReadsBackInAList) {
  // The object itself is one level; "x" holds the rest.
  const std::string body = R"({"metadata":{"name":"deep"},"x":)" + Nested(kMaxObjectDepth - 1) + "}";
  ASSERT_EQ(client().Do("POST", kConfigMaps, body).status, 201);
  const json list = client().Get(kConfigMaps).Json();
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_LE(JsonDepth(list), 10000u);  // what clients read

  // A patch may not make it deeper: copying "x" into itself adds a level.
  Reply deeper = client().Patch(std::string(kConfigMaps) + "/deep",
                                json::parse(R"([{"op":"copy","from":"/x","path":"/x/0"}])"),
                                "application/json-patch+json");
  EXPECT_EQ(deeper.status, 400) << deeper.body.substr(0, 300);
  EXPECT_THAT(deeper.Json().value("message", ""), HasSubstr("exceeded max depth"));
  EXPECT_EQ(JsonDepth(client().Get(std::string(kConfigMaps) + "/deep").Json()), kMaxObjectDepth);
}

TEST_F(HostileInputTest, ChunkedBodyPastTheLimitIs413) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), sim().port()});
  asio::write(s, asio::buffer(std::string("POST ") + kConfigMaps +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n"));
  // 17 MiB in 1 MiB chunks; the server may answer and stop reading before the end.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  boost::system::error_code ec;
  for (int i = 0; i < 17 && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
  if (!ec) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
  std::string head;
  char buf[4096];
  while (head.find("\r\n") == std::string::npos) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    head.append(buf, n);
  }
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 413"));
}

TEST_F(HostileInputTest, AStalledClientHoldsNeitherItsRequestNorTheShutdown) {
  namespace asio = boost::asio;
  Options o;
  o.shutdown_grace = std::chrono::milliseconds(50);
  StartSim(o);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), sim().port()});
  // Half a body, then nothing.
  asio::write(s, asio::buffer(std::string("POST ") + kConfigMaps +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n"));
  ASSERT_EQ(client().Get(kConfigMaps).status, 200);  // the server is serving others meanwhile

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim().Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The stalled connection is closed, not left waiting.
  char buf[256];
  boost::system::error_code ec;
  pollfd p{s.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the connection was left open";
  (void)s.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
