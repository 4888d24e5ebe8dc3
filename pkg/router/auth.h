// Token authentication of the router: a login route that hands out HS256 JSON Web Tokens for the user name
// and password configured in the environment, and a check that lets a request through only with a valid
// bearer token. The signing key and the credentials come from the environment alone.
//
// The route table decides where the check applies: it wraps every route but the health route and the login
// route itself, so a trigger whose path happens to be the login or health path still needs a token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/http/message.h"
#include "pkg/featureconfig/featureconfig.h"

namespace quarvel::router {

inline constexpr std::string_view kErrMalformedToken = "unauthorized: malformed token";
inline constexpr std::string_view kErrExpiredToken =
    "unauthorized: token is either expired or not active yet";
inline constexpr std::string_view kErrInvalidCreds = "unauthorized: invalid username or password";

// The claims the router puts into a token.
struct TokenClaims {
  std::string issuer;  // left out when empty
  int64_t expires_at = 0;
  int64_t not_before = 0;
};

// The compact HS256 token of `claims` under `key`.
std::string SignToken(const TokenClaims& claims, std::string_view key);

// No error for a valid bearer token in the request's first "Authorization" value; otherwise an error whose
// text goes to the client. The key is JWT_SIGNING_KEY as it is now; `now` is the current time.
Error CheckAuthToken(const http::Request& req, WallTime now);

// `next`, served only to requests with a valid token; others get 401 with the check's text.
http::Handler RequireToken(http::Handler next, ClockPtr clock = RealClock());

// The login route's handler (POST only), made for one route table from the configuration and the
// environment as they are now.
http::Handler AuthLoginHandler(const featureconfig::AuthFeatureConfig& config, ClockPtr clock = RealClock());

}  // namespace quarvel::router
