#include "lib/otel/attribute.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace quarvel::otel {
namespace {

// Keys made from run-time text own a copy; keys made from literals point at them. Both must compare,
// copy, move and replace alike, and an owned key must outlive the text it came from.
TEST(AttributeKeyTest, LiteralAndOwnedKeysBehaveAlike) {
  Attributes attrs;
  {
    std::string name = "http.request_content_length";
    std::string_view view_source = name;
    attrs.push_back({name, int64_t{1}});                            // std::string
    attrs.push_back({std::string_view(view_source.substr(5)), 2});  // std::string_view
    name.assign(name.size(), 'x');                                  // the source changes, then dies
  }
  attrs.push_back({"net.sock.peer.addr", std::string("10.0.0.7")});  // literal

  Attributes copy = attrs;
  Attributes moved = std::move(copy);
  Attributes assigned;
  assigned = moved;
  assigned[0] = moved[1];
  assigned[1] = std::move(moved[2]);

  EXPECT_EQ(attrs[0].key, "http.request_content_length");
  EXPECT_EQ(attrs[1].key, "request_content_length");
  EXPECT_EQ(assigned[0].key, "request_content_length");
  EXPECT_EQ(assigned[1].key, "net.sock.peer.addr");
  EXPECT_EQ(assigned[2].key, "net.sock.peer.addr");
  EXPECT_EQ(attrs[2], (KeyValue{std::string("net.sock.peer.addr"), std::string("10.0.0.7")}));
  EXPECT_EQ(AttributeKey::Static("net.sock.peer.addr"), attrs[2].key);
  EXPECT_FALSE((KeyValue{"a", false}) == (KeyValue{"b", false}));

  // A literal key replaces the value stored under an owned key of the same text, and the other way round.
  EXPECT_TRUE(UpsertAttribute(attrs, {"http.request_content_length", int64_t{10}}, 3));
  EXPECT_TRUE(UpsertAttribute(attrs, {std::string("net.sock.peer.addr"), std::string("::1")}, 3));
  EXPECT_FALSE(UpsertAttribute(attrs, {"new", true}, 3));
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(AttributeValueText(*FindAttribute(attrs, "http.request_content_length")), "10");
  EXPECT_EQ(AttributeValueText(*FindAttribute(attrs, std::string("net.sock.peer.addr"))), "::1");

  std::ostringstream out;
  out << attrs[1].key;
  EXPECT_EQ(out.str(), "request_content_length");
}

}  // namespace
}  // namespace quarvel::otel
