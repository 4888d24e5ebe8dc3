/*
 * Runs a table of header sets through IsWebsocketRequest and compares each verdict. A request
 * passes only when the first Upgrade value is exactly "websocket" and the first Connection value
 * exactly "Upgrade", while header names may be in any case.
 */
#include "pkg/router/util/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarvel::router::util {
namespace {

TEST(IsWebsocketRequestTest, ComparesTheFirstValuesByteForByte) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // A list of pairs and not a map, because rows repeat a name and depend on the order: Upgrade
    // h2c followed by websocket must give false.
    Fields fields;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain upgrade", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {"names in any case", {{"upgrade", "websocket"}, {"CONNECTION", "Upgrade"}}, true},
      {"later values play no part",
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Connection", "x"}},
       true},
      {"token list in Connection", {{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}}, false},
      {"capitalised protocol", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, false},
      {"lower-case connection value", {{"Upgrade", "websocket"}, {"Connection", "upgrade"}}, false},
      {"only the second Upgrade value matches",
       {{"Upgrade", "h2c"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
       false},
      {"padded value", {{"Upgrade", "websocket "}, {"Connection", "Upgrade"}}, false},
      {"no Connection", {{"Upgrade", "websocket"}}, false},
      {"no Upgrade", {{"Connection", "Upgrade"}}, false},
      {"no headers", {}, false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that no header carries over into the next case.
    http::Request req;
    for (const auto& [name, value] : c.fields) req.headers.Add(name, value);
    EXPECT_EQ(IsWebsocketRequest(req), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarvel::router::util
