/*
 * Checks how the simulator assigns, validates and releases Service cluster addresses, using HTTP
 * requests to a server started afresh for each test. A small builder makes the Service bodies, the
 * fixture's client sends them, and the assertions read the JSON that comes back. The first test
 * follows one address through creation, replacement and deletion, so its steps depend on their
 * order. The second sends a table of requested addresses to a single server, where an address
 * taken by one row stays taken for the rows after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kServices = "/api/v1/namespaces/default/services";

// Leaves out apiVersion and kind, so these tests rely on the server taking both from the
// collection path.
json Service(const std::string& name, json spec) {
  return {{"metadata", {{"name", name}}}, {"spec", std::move(spec)}};
}

class ServicesTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(ServicesTest, CreatedServiceGetsAClusterIPAndPortDefaults) {
  json a = MustCreate(kServices, Service("a", {{"selector", {{"app", "a"}}},
                                               {"ports",
                                                {{{"name", "http"}, {"port", 80}},
                                                 {{"name", "named"}, {"port", 81}, {"targetPort", "web"}},
                                                 {{"name", "dns"}, {"port", 53}, {"protocol", "UDP"}}}}}));
  const std::string ip = a["spec"]["clusterIP"];
  EXPECT_THAT(ip, MatchesRegex(R"(127\.30\.[0-9]+\.[0-9]+)"));
  EXPECT_EQ(a["spec"]["clusterIPs"], json::array({ip}));
  EXPECT_EQ(a["spec"]["type"], "ClusterIP");
  EXPECT_EQ(a["spec"]["ports"][0]["protocol"], "TCP");
  // This port was sent without a targetPort, so the expected 80 comes from its port value.
  EXPECT_EQ(a["spec"]["ports"][0]["targetPort"], 80);
  EXPECT_EQ(a["spec"]["ports"][1]["targetPort"], "web") << "a named target port is kept";
  EXPECT_EQ(a["spec"]["ports"][2]["protocol"], "UDP");

  // Brace depth decides the JSON shape here: a list of pairs that start with a string becomes an
  // object, and one more level of braces wraps that object in a one-element array.
  json b = MustCreate(kServices, Service("b", {{"ports", {{{"port", 80}}}}}));
  EXPECT_NE(b["spec"]["clusterIP"], ip) << "each Service its own address";

  // A whole-object PUT that leaves the address out keeps it; one that changes it is refused.
  a["spec"].erase("clusterIP");
  a["spec"].erase("clusterIPs");
  Reply put = client().Put(kServices + "/a", a);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json()["spec"]["clusterIP"], ip);
  // Starts from the PUT's reply rather than from a, so the body carries the current
  // resourceVersion and the refusal is about the address, not a version conflict.
  json moved = put.Json();
  moved["spec"]["clusterIP"] = "127.30.9.9";
  // Both fields move together; changing one alone would also break the rule that they match.
  moved["spec"]["clusterIPs"] = {"127.30.9.9"};
  Reply refused = client().Put(kServices + "/a", moved);
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, HasSubstr("may not change once set"));

  // Deleting the Service frees its address.
  EXPECT_EQ(client().Post(kServices, Service("c", {{"clusterIP", ip}})).status, 422);
  ASSERT_EQ(client().Delete(kServices + "/a").status, 200);
  json c = MustCreate(kServices, Service("c", {{"clusterIP", ip}}));
  EXPECT_EQ(c["spec"]["clusterIP"], ip);
}

TEST_F(ServicesTest, RequestedClusterIP) {
  MustCreate(kServices, Service("holder", {{"clusterIP", "127.30.1.1"}}));
  struct Case {
    std::string name;
    json spec;
    int status;
    // The exact address expected when status is 201, otherwise a piece of the error message.
    std::string ip_or_message;
  };
  const Case cases[] = {
      {"free", {{"clusterIP", "127.30.1.2"}}, 201, "127.30.1.2"},
      {"by-list", {{"clusterIPs", {"127.30.1.3"}}}, 201, "127.30.1.3"},
      {"headless", {{"clusterIP", "None"}}, 201, "None"},
      {"taken",
       {{"clusterIP", "127.30.1.1"}},
       422,
       "failed to allocate IP 127.30.1.1: provided IP is already allocated"},
      {"outside",
       {{"clusterIP", "10.0.0.1"}},
       422,
       "the provided IP (10.0.0.1) is not in the valid range. The range of valid IPs is 127.30.0.0/16"},
      {"broadcast", {{"clusterIP", "127.30.255.255"}}, 422, "is not in the valid range"},
      {"not-an-ip", {{"clusterIP", "web"}}, 422, "must be a valid IP address"},
      {"mismatch",
       {{"clusterIP", "127.30.1.4"}, {"clusterIPs", {"127.30.1.5"}}},
       422,
       "must match `clusterIP`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = client().Post(kServices, Service(c.name, c.spec));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.Json()["spec"]["clusterIP"], c.ip_or_message);
      // The "by-list" row sends just clusterIPs and the "headless" row just clusterIP, so checking
      // both fields shows that the server fills in the one left out.
      EXPECT_EQ(r.Json()["spec"]["clusterIPs"], json::array({c.ip_or_message}));
    } else {
      EXPECT_EQ(r.Json()["reason"], "Invalid");
      EXPECT_THAT(r.Json()["message"].get<std::string>(), HasSubstr(c.ip_or_message));
    }
  }
  json external =
      MustCreate(kServices, Service("ext", {{"type", "ExternalName"}, {"externalName", "example.org"}}));
  EXPECT_FALSE(external["spec"].contains("clusterIP")) << "an ExternalName Service has no address";
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
