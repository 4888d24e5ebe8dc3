#include "pkg/router/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/lib/http/recording_writer.h"
#include "test/support/scoped_env.h"

namespace quarvel::router {
namespace {

using http::test_support::MakeRequest;
using http::test_support::RecordingWriter;
using test_support::ScopedEnv;

// 2023-11-14T22:13:20Z; the tokens below were made with another HMAC implementation, key "sekrit".
const WallTime kNow{std::chrono::seconds(1700000000)};
// Header keys in another order, an issuer of its own, valid from 100 s before kNow to 100 s after.
constexpr char kForeignValid[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJvdGhlciIsImV4cCI6MTcwMDAwMDEwMCwibmJmIjoxNjk5OTk5OTAwfQ."
    "YDw87ABCssRxoOCRJ2l3uoSKCY8a2WpedjupeYvGKF8";
constexpr char kHS384[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzM4NCJ9.eyJleHAiOjE3MDAwMDAxMDB9.bPOgf2k_UX2IHvlgEFQL8Xd-"
    "5NjPdtukRYNbZR99KtOo_"
    "7CU7G64_vRFVmg_b_CI";
constexpr char kNoExpiry[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJuYmYiOjE2OTk5OTk5MDB9.uwvy4MStZqZUYfgOM2ZMMYw5WOPvXq2uj7cC8COpR_"
    "I";
constexpr char kAlgNone[] =
    "eyJhbGciOiJub25lIn0.eyJleHAiOjE3MDAwMDAxMDB9.ZBcSwv7fg70iY3dsrt80ZMwAPFcI_vyFlbwkfHX_kfs";

std::string Check(const std::string& authorization, WallTime now = kNow) {
  http::Request req = MakeRequest("GET", "/fn");
  if (!authorization.empty()) req.headers.Set("Authorization", authorization);
  return CheckAuthToken(req, now).Text();
}

TEST(CheckAuthTokenTest, AcceptsOnlyValidHS256TokensUnderTheKey) {
  ScopedEnv key("JWT_SIGNING_KEY", "sekrit");
  const std::string ours = SignToken({"quarvel", 1700000060, 1700000000}, "sekrit");
  const std::string other_key = SignToken({"", 1700000060, 1700000000}, "other");
  struct Case {
    std::string header;
    WallTime now;
    std::string want;  // empty: accepted
  } cases[] = {
      {std::string("Bearer ") + kForeignValid, kNow, ""},
      {"Bearer " + ours, kNow, ""},
      {"Token xyz Bearer " + ours, kNow, ""},  // text before "Bearer " plays no part
      {"Bearer " + ours, kNow + std::chrono::seconds(60), std::string(kErrExpiredToken)},
      {std::string("Bearer ") + kForeignValid, kNow - std::chrono::seconds(101),
       std::string(kErrExpiredToken)},
      {"", kNow, std::string(kErrMalformedToken)},
      {"Bearer ", kNow, std::string(kErrMalformedToken)},
      {"Bearer " + ours + " Bearer " + ours, kNow, std::string(kErrMalformedToken)},
      {"Bearer a.b", kNow, std::string(kErrMalformedToken)},
      {"Bearer !!.??.**", kNow, std::string(kErrMalformedToken)},
      {"Bearer " + other_key, kNow, "unauthorized: signature is invalid"},
      {std::string("Bearer ") + kHS384, kNow, "unauthorized: signing method \"HS384\" is invalid"},
      {std::string("Bearer ") + kAlgNone, kNow, "unauthorized: signing method \"none\" is invalid"},
      {std::string("Bearer ") + kNoExpiry, kNow, "unauthorized: token has no expiration time"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.header, c.now), c.want) << c.header;
}

TEST(CheckAuthTokenTest, NoKeyNoToken) {
  ScopedEnv key("JWT_SIGNING_KEY", std::nullopt);
  const std::string text = Check(std::string("Bearer ") + kForeignValid);
  EXPECT_TRUE(text.starts_with("unauthorized: ")) << text;
}

TEST(RequireTokenTest, RefusesWithPlainText401) {
  ScopedEnv key("JWT_SIGNING_KEY", "sekrit");
  bool reached = false;
  http::Handler inner = [&](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    reached = true;
    co_return;
  };
  RecordingWriter w;
  http::Request req = MakeRequest("GET", "/fn");
  http::test_support::Serve(RequireToken(inner), w, req);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, std::string(kErrMalformedToken) + "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");

  RecordingWriter ok;
  req.headers.Set("Authorization", "Bearer " + SignToken({"", 4000000000, 0}, "sekrit"));
  http::test_support::Serve(RequireToken(inner), ok, req);
  EXPECT_TRUE(reached);
}

TEST(AuthLoginTest, AnswersByConfigurationAndCredentials) {
  auto clock = std::make_shared<FakeClock>(kNow);
  featureconfig::AuthFeatureConfig config{
      .is_enabled = true, .auth_uri_path = "/auth/login", .jwt_expiry_time = 120, .jwt_issuer = "quarvel"};
  featureconfig::AuthFeatureConfig no_expiry = config;
  no_expiry.jwt_expiry_time = 0;
  struct Case {
    std::optional<std::string> user, pass, key;
    featureconfig::AuthFeatureConfig cfg;
    std::string body;
    int status;
    std::string reply;  // for errors
  } cases[] = {
      {"admin", "pw", "sekrit", config, R"({"username":"admin","password":"pw"})", 201, ""},
      {"admin", "pw", "sekrit", config, R"({"username":"admin","password":"nope"})", 401,
       std::string(kErrInvalidCreds) + "\n"},
      {"admin", "pw", "sekrit", config, R"({"username":"root","password":"pw"})", 401,
       std::string(kErrInvalidCreds) + "\n"},
      {"admin", "pw", "sekrit", config, "not json", 400, ""},
      {"admin", "pw", "sekrit", config, R"({"username":1,"password":"pw"})", 400, ""},
      {std::nullopt, "pw", "sekrit", config, R"({"username":"admin","password":"pw"})", 400,
       "username not configured  or invalid\n"},
      {"admin", "", "sekrit", config, "{}", 400, "password not configured or invalid\n"},
      {"admin", "pw", std::nullopt, config, "{}", 400, "signing key not configured or invalid\n"},
      {"admin", "pw", "sekrit", no_expiry, R"({"username":"admin","password":"pw"})", 400,
       "jwt expiry time not configured or invalid\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv user("AUTH_USERNAME", c.user);
    ScopedEnv pass("AUTH_PASSWORD", c.pass);
    ScopedEnv key("JWT_SIGNING_KEY", c.key);
    RecordingWriter w;
    http::Request req = MakeRequest("POST", "/auth/login");
    req.body = http::Body::FromString(c.body);
    http::test_support::Serve(AuthLoginHandler(c.cfg, clock), w, req);
    EXPECT_EQ(w.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body, c.reply);
    }
    if (c.status != 201) continue;
    // The token it hands out is accepted now and refused once its expiry has passed.
    nlohmann::json reply = nlohmann::json::parse(w.body);
    EXPECT_EQ(reply["tokentype"], "Bearer");
    const std::string bearer = "Bearer " + reply["accesstoken"].get<std::string>();
    EXPECT_EQ(Check(bearer, kNow + std::chrono::seconds(119)), "");
    EXPECT_EQ(Check(bearer, kNow + std::chrono::seconds(120)), std::string(kErrExpiredToken));
  }
}

}  // namespace
}  // namespace quarvel::router
