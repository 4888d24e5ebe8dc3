/*
 * Checks the message building blocks without a network: header collections, status texts, body
 * reading, and path and URL handling. Most checks are direct calls; body reads are coroutines, so
 * a helper runs each to completion on a private io_context and returns its value.
 */
#include "lib/http/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/url.h"

namespace quarvel::http {
namespace {

using testing::ElementsAre;

template <typename T>
T RunSync(asio::awaitable<T> aw) {
  // The optional spares T a default constructor. It is read unchecked below, so the coroutine must
  // finish with a value by the time run() returns.
  std::optional<T> out;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(HeadersTest, CaseInsensitiveMultiValuedAndOrdered) {
  Headers h;
  h.Add("X-Trace", "a");
  h.Add("content-type", "text/plain");
  h.Add("x-trace", "b");
  EXPECT_EQ(h.Get("X-TRACE"), "a");
  EXPECT_THAT(h.Values("x-Trace"), ElementsAre("a", "b"));
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Find("Accept"), nullptr);

  // Set keeps the place (and spelling) of the first occurrence and drops the others.
  h.Set("X-TRACE", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "X-Trace");
  EXPECT_EQ(h.fields()[0].value, "c");
  EXPECT_EQ(h.fields()[1].name, "content-type");

  // An empty value isn't the same as no header: Find returns a pointer to an empty string here,
  // but null for a name never set.
  h.Set("User-Agent", "");
  ASSERT_NE(h.Find("user-agent"), nullptr);
  EXPECT_EQ(*h.Find("user-agent"), "");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // X-Trace and User-Agent remain.
  EXPECT_EQ(h.size(), 2u);
}

TEST(HeadersTest, TokenListsAndStatusTexts) {
  // Tokens are compared whole and without regard to case, so "Upgrades" doesn't count as
  // "upgrade".
  EXPECT_TRUE(HeaderHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(HeaderHasToken("keep-alive, Upgrades", "upgrade"));
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(799), "");
}

// The limit is inclusive: five bytes pass a limit of 5 and the sixth fails the read. A
// default-constructed body reads as empty, not as an error.
TEST(BodyTest, ReadAllHonoursTheLimit) {
  EXPECT_EQ(RunSync(Body::FromString("hello").ReadAll(5)).value(), "hello");
  auto over = RunSync(Body::FromString("hello!").ReadAll(5));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), BodyTooLarge());
  EXPECT_EQ(RunSync(Body().ReadAll()).value(), "");
}

TEST(UrlTest, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},           {"", "/"},          {"//a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},      {"/a/b/", "/a/b/"}, {"/a/b/..", "/a"},  {"/a/..", "/"},     {"/a/.//", "/a/"},
      {"/.../a", "/.../a"}, {"a/b", "/a/b"},
  };
  // IsCleanPath must say yes exactly where CleanPath changes nothing. "/a/b/" is clean with its
  // final slash, "/a/b/.." becomes "/a" without one, and "..." is an ordinary segment.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    EXPECT_EQ(IsCleanPath(in), in == want) << in;
  }
}

TEST(UrlTest, ParsesTargetsAndUrls) {
  // Only path is decoded; raw_path and raw_query keep their escapes, and the fragment ends up in
  // neither.
  auto origin = ParseUrl("/a%20b/c?x=1&y=%41#frag");
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(origin->path, "/a b/c");
  EXPECT_EQ(origin->raw_path, "/a%20b/c");
  EXPECT_EQ(origin->raw_query, "x=1&y=%41");
  EXPECT_EQ(origin->host, "");

  // The scheme is lowercased, while the host keeps its case and port and loses the user part.
  auto absolute = ParseUrl("HTTP://user@Example.com:8080/p?q");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->scheme, "http");
  EXPECT_EQ(absolute->host, "Example.com:8080");
  EXPECT_EQ(absolute->path, "/p");
  EXPECT_EQ(absolute->raw_query, "q");

  EXPECT_EQ(ParseUrl("http://[::1]:80").value().host, "[::1]:80");
  // In turn: an escape that isn't hex, one cut short, a target with neither scheme nor leading
  // slash, and a space in the scheme.
  for (const char* bad : {"/a%zz", "/a%4", "no-scheme", "ht tp://x/"})
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  // Slashes stay as separators, the question mark is escaped so it can't start a query, and "ü"
  // becomes its two UTF-8 bytes.
  EXPECT_EQ(EscapePath("/a b/ü?"), "/a%20b/%C3%BC%3F");
}

}  // namespace
}  // namespace quarvel::http
