/*
 * Issues HS256 JSON Web Tokens at login and checks them on guarded routes. The login handler
 * compares the posted credentials with those read from the environment when it was made, then
 * signs issuer, expiry and start time into a token. The guard takes the bearer token from the
 * request, checks its shape, algorithm, signature and times in that order, and runs the wrapped
 * handler only when all pass. Login keeps the signing key it read at construction while the guard
 * reads it per request, so tokens pass only while the two values agree.
 */
#include "pkg/router/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "lib/core/base64.h"

namespace quarvel::router {

namespace asio = boost::asio;

namespace {

// 64 KiB (65536 bytes), the limit handed to ReadAll for a login body, which is read before the
// client has proved who it is.
constexpr size_t kMaxLoginBody = 64 * 1024;

// An unset variable reads as an empty string, so callers cover both cases with one empty() test.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Encodes as JWT parts need it: standard Base64 with the padding dropped and two characters
// swapped. The single byte 0xFB gives "+w==" and leaves here as "-w".
std::string Base64Url(std::string_view data) {
  std::string s = Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Reverses Base64Url by swapping the characters back and padding to a multiple of four, so "-w"
// becomes "+w==" again. Input that already holds '+', '/' or '=' is refused, which leaves the URL
// alphabet as the one accepted spelling.
Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return New("illegal base64url data");
    }
  }
  while (s.size() % 4 != 0) s.push_back('=');
  Result<std::vector<uint8_t>> raw = Base64Decode(s);
  if (!raw.ok()) return raw.error();
  return std::string(raw->begin(), raw->end());
}

// Returns the 32 raw digest bytes, not hex text; they may include zero bytes, hence the explicit
// length.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Equal texts, in time that does not depend on where they differ or on their lengths: the digests of both
// are compared instead of the texts.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

Error Unauthorized(std::string_view why) { return New(fmt::format("unauthorized: {}", why)); }

// A registered time claim: absent, or a number of seconds.
Result<std::optional<int64_t>> TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<int64_t>();
  if (!it->is_number()) return Unauthorized(fmt::format("invalid type for claim {}", name));
  // Read as a double because a time claim may carry a fraction, which the cast drops: 1700000000.9
  // becomes 1700000000.
  return std::optional<int64_t>(static_cast<int64_t>(it->get<double>()));
}

Error VerifyToken(std::string_view token, std::string_view key, int64_t now) {
  // Exactly two dots are required. In "aa.bb.cc" d1 is 2 and d2 is 5, so the parts are two bytes
  // from 0, two bytes from 3, and the rest from 6.
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return New(std::string(kErrMalformedToken));
  }
  Result<std::string> header_text = Base64UrlDecode(token.substr(0, d1));
  Result<std::string> claims_text = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  Result<std::string> signature = Base64UrlDecode(token.substr(d2 + 1));
  if (!header_text.ok() || !claims_text.ok() || !signature.ok()) return New(std::string(kErrMalformedToken));
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object() test
  // below refuses along with arrays and plain values.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return New(std::string(kErrMalformedToken));

  // The algorithm is pinned: a token naming any other (none, RS256 with the key as a public key, HS384)
  // is refused whatever its signature.
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || *alg != "HS256") {
    return Unauthorized(fmt::format("signing method {} is invalid", alg == header.end() ? "" : alg->dump()));
  }
  // The signature covers the encoded text as received, header and payload with the dot between
  // them. Decoding and serialising again could change spacing or key order and so the digest.
  const std::string expected = HmacSha256(key, token.substr(0, d2));
  // The sizes must match first, since CRYPTO_memcmp reads expected.size() bytes from both buffers.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Unauthorized("signature is invalid");
  }
  // The times are looked at only once the signature holds. A claim of the wrong type is an error,
  // not the same as an absent one.
  Result<std::optional<int64_t>> exp = TimeClaim(claims, "exp");
  Result<std::optional<int64_t>> nbf = TimeClaim(claims, "nbf");
  Result<std::optional<int64_t>> iat = TimeClaim(claims, "iat");
  for (const auto* r : {&exp, &nbf, &iat}) {
    if (!r->ok()) return r->error();
  }
  // Every token the router signs carries an expiry; one without it would be valid for ever.
  if (!exp->has_value()) return Unauthorized("token has no expiration time");
  // A token is good while nbf <= now < exp, with no allowance for clock skew: with nbf 900 and exp
  // 1000 it passes at 900 and 999 and fails at 899 and 1000.
  if (**exp <= now || (nbf->has_value() && **nbf > now) || (iat->has_value() && **iat > now)) {
    return New(std::string(kErrExpiredToken));
  }
  return Error();
}

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The text is taken by value and the body is a local, so both live in the coroutine frame while
// the write is suspended.
asio::awaitable<void> Reply(http::ResponseWriter& w, int status, std::string text) {
  std::string body = text + "\n";
  Error err = co_await http::WriteError(w, status, body);
  err.IgnoreError();  // the client is gone; nobody to tell
}

}  // namespace

// The times are Unix seconds, the unit VerifyToken compares in. The signature is made over the
// very text that is sent, so the payload is serialised just once.
std::string SignToken(const TokenClaims& claims, std::string_view key) {
  nlohmann::json payload = nlohmann::json::object();
  if (!claims.issuer.empty()) payload["iss"] = claims.issuer;
  payload["exp"] = claims.expires_at;
  payload["nbf"] = claims.not_before;
  const std::string signing_input =
      Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(payload.dump());
  return signing_input + "." + Base64Url(HmacSha256(key, signing_input));
}

Error CheckAuthToken(const http::Request& req, WallTime now) {
  const std::string_view header = req.headers.Get("Authorization");
  // Exactly one "Bearer " with a token after it; whatever stands before it is ignored.
  const size_t at = header.find("Bearer ");
  if (at == std::string_view::npos) return New(std::string(kErrMalformedToken));
  // 7 is the length of "Bearer ", the trailing space included.
  const std::string_view token = header.substr(at + 7);
  if (token.empty() || token.find("Bearer ") != std::string_view::npos)
    return New(std::string(kErrMalformedToken));
  const std::string key = EnvValue("JWT_SIGNING_KEY");
  // An empty key would still produce an HMAC, one that anybody could compute, so a missing key
  // refuses every token.
  if (key.empty()) return Unauthorized("no signing key configured");
  return VerifyToken(token, key, UnixSeconds(now));
}

// The coroutine reaches `next` and `clock` through the closure, not through copies in its own
// frame, so the returned handler must outlive each call still in progress.
http::Handler RequireToken(http::Handler next, ClockPtr clock) {
  return [next = std::move(next), clock = std::move(clock)](http::ResponseWriter& w,
                                                            http::Request& req) -> asio::awaitable<void> {
    Error err = CheckAuthToken(req, clock->Now());
    if (err) {
      co_await Reply(w, 401, err.Text());
      co_return;
    }
    co_await next(w, req);
  };
}

http::Handler AuthLoginHandler(const featureconfig::AuthFeatureConfig& config, ClockPtr clock) {
  struct State {
    std::string username;
    std::string password;
    std::string key;
    std::string issuer;
    int64_t expiry_seconds = 0;
    std::string config_error;
    ClockPtr clock;
  };
  auto state = std::make_shared<State>();
  state->username = EnvValue("AUTH_USERNAME");
  state->password = EnvValue("AUTH_PASSWORD");
  state->key = EnvValue("JWT_SIGNING_KEY");
  state->issuer = config.jwt_issuer;
  state->expiry_seconds = config.jwt_expiry_time;
  state->clock = std::move(clock);
  // The first missing setting decides the text. The handler is built all the same and answers each
  // login with 400 and that text.
  if (state->username.empty()) {
    state->config_error = "username not configured  or invalid";
  } else if (state->password.empty()) {
    state->config_error = "password not configured or invalid";
  } else if (state->key.empty()) {
    state->config_error = "signing key not configured or invalid";
  } else if (state->expiry_seconds <= 0) {
    // A token that expires as it is issued can never be used: refuse to hand one out.
    state->config_error = "jwt expiry time not configured or invalid";
  }
  return [state](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    if (!state->config_error.empty()) {
      co_await Reply(w, 400, state->config_error);
      co_return;
    }
    Result<std::string> body = co_await req.body.ReadAll(kMaxLoginBody);
    if (!body.ok()) {
      co_await Reply(w, 400, body.error().Text());
      co_return;
    }
    nlohmann::json login = nlohmann::json::parse(*body, nullptr, false);
    if (!login.is_object()) {
      co_await Reply(w, 400,
                     "invalid login request: a JSON object with \"username\" and \"password\" is expected");
      co_return;
    }
    // A missing or null field reads as empty and later fails as wrong credentials, since the
    // configured ones are known to be non-empty here. A value of another type gives nullopt, which
    // is answered with 400.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = login.find(key);
      if (it == login.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> user = text_of("username");
    std::optional<std::string> pass = text_of("password");
    if (!user || !pass) {
      co_await Reply(w, 400, "invalid login request: \"username\" and \"password\" must be strings");
      co_return;
    }
    // Both are compared, whichever fails, so the time taken tells nothing about which one did.
    const bool user_ok = ConstantTimeEqual(*user, state->username);
    const bool pass_ok = ConstantTimeEqual(*pass, state->password);
    if (!(user_ok && pass_ok)) {
      co_await Reply(w, 401, std::string(kErrInvalidCreds));
      co_return;
    }
    // One clock reading serves both claims, so the lifetime is exactly the configured one: at 1000
    // with 3600 seconds, nbf is 1000 and exp 4600. VerifyToken accepts nbf equal to now, so the
    // token works at once.
    const int64_t now = UnixSeconds(state->clock->Now());
    const std::string token = SignToken({state->issuer, now + state->expiry_seconds, now}, state->key);
    std::string reply = nlohmann::json{{"accesstoken", token}, {"tokentype", "Bearer"}}.dump();
    w.WriteHeader(201);
    Error err = co_await w.Write(reply);
    err.IgnoreError();  // the client is gone; nobody to tell
  };
}

}  // namespace quarvel::router
