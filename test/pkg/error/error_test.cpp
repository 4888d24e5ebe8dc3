/*
 * Exercises coded errors, which pair a numeric code with a message, and the list type that gathers
 * several errors into one. A coded error is turned into a general error, wrapped or joined, and
 * then looked up again in the chain by AsCoded and GetHTTPError. The opposite direction is covered
 * too: an HTTP status and body, or a JSON text, become a coded error. The tables fix the exact
 * texts and numbers that callers on the other side of a connection see.
 */
#include "pkg/error/error.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarvel::error {
namespace {

TEST(CodedErrorTest, TextAndStatusFollowTheCode) {
  struct Case {
    int code;
    int status;
    std::string text;
  };
  // Several codes share status 500 because they have no closer HTTP status. Too many requests has
  // its own status but no description, so its text starts with the bare separator. The numbers 11
  // and -1 show what an unknown code gives: an empty description and status 500.
  const Case cases[] = {
      {ErrorInternal, 500, "Internal error - msg"},
      {ErrorNotAuthorized, 403, "Not authorized - msg"},
      {ErrorNotFound, 404, "Resource not found - msg"},
      {ErrorNameExists, 409, "Resource exists - msg"},
      {ErrorInvalidArgument, 400, "Invalid argument - msg"},
      {ErrorNoSpace, 500, "No space - msg"},
      {ErrorNotImplemented, 500, "Not implemented - msg"},
      {ErrorChecksumFail, 500, "Checksum verification failed - msg"},
      {ErrorSizeLimitExceeded, 500, "Size limit exceeded - msg"},
      {ErrorRequestTimeout, 500, "Request time limit exceeded - msg"},
      {ErrorTooManyRequests, 429, " - msg"},
      {11, 500, " - msg"},
      {-1, 500, " - msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Error err = MakeError(c.code, "msg");
    EXPECT_EQ(err.HTTPStatus(), c.status);
    EXPECT_EQ(err.Text(), c.text);
    // As a chain node it reads the same and is found again, code and message intact.
    quarvel::Error as_error = err;
    EXPECT_EQ(as_error.Text(), c.text);
    const Error* found = AsCoded(as_error);
    // AsCoded gives null when the chain holds no coded error, so the pointer is checked before
    // use.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->code, c.code);
    EXPECT_EQ(found->message, "msg");
  }
}

TEST(CodedErrorTest, GetHTTPErrorLooksThroughWrapsAndSendsTheMessageAlone) {
  quarvel::Error wrapped =
      Errorf("error creating function: {}", MakeError(ErrorNameExists, "fn exists"));
  ASSERT_EQ(wrapped.Text(), "error creating function: Resource exists - fn exists");
  // The answer carries neither the wrapping text nor the description of the code: "error creating
  // function: Resource exists - fn exists" is sent as 409 with "fn exists".
  EXPECT_EQ(GetHTTPError(wrapped), std::make_pair(409, std::string("fn exists")));

  // The search goes through the joined errors in turn: "first" has no code, so the second one
  // supplies status and message.
  quarvel::Error joined = Join(New("first"), MakeError(ErrorNotFound, "no such fn").ToError());
  EXPECT_EQ(GetHTTPError(joined), std::make_pair(404, std::string("no such fn")));

  quarvel::Error plain = Errorf("dial failed: {}", New("connection refused"));
  // With no coded error in the chain the status is 500 and the whole text becomes the message.
  EXPECT_EQ(GetHTTPError(plain), std::make_pair(500, std::string("dial failed: connection refused")));
  EXPECT_EQ(AsCoded(plain), nullptr);
}

TEST(CodedErrorTest, MakeErrorFromHTTPMapsStatusAndReadsBody) {
  struct Case {
    int status;
    std::string status_text;
    std::optional<std::string> body;  // nullopt: reading the body fails
    int code;
    std::string message;
  };
  // The message is the trimmed body, so "bad name\n" becomes "bad name". An empty body or a failed
  // read falls back to the status text. Both 401 and 403 map to one code, and statuses without a
  // code of their own become internal errors, even the successes 201 and 204.
  const Case cases[] = {
      {400, "400 Bad Request", "bad name\n", ErrorInvalidArgument, "bad name"},
      {401, "401 Unauthorized", "who", ErrorNotAuthorized, "who"},
      {403, "403 Forbidden", "no", ErrorNotAuthorized, "no"},
      {404, "404 Not Found", "gone", ErrorNotFound, "gone"},
      {408, "408 Request Timeout", "slow", ErrorRequestTimeout, "slow"},
      {409, "409 Conflict", "dup", ErrorNameExists, "dup"},
      {429, "429 Too Many Requests", "later", ErrorTooManyRequests, "later"},
      {500, "500 Internal Server Error", "", ErrorInternal, "500 Internal Server Error"},
      {502, "502 Bad Gateway", std::nullopt, ErrorInternal, "502 Bad Gateway"},
      {201, "201 Created", "made", ErrorInternal, "made"},
      {204, "204 No Content", "", ErrorInternal, "204 No Content"},
      // A body of white space alone is read and gives an empty message, not the status text.
      {503, "503 Service Unavailable", " \t\r\n\v\f", ErrorInternal, ""},
      // Unicode spaces are trimmed too; a zero-width space is not white space and stays.
      {500, "500 Internal Server Error", "\xC2\xA0\xE3\x80\x80 busy \xC2\x85\xE2\x80\xA9", ErrorInternal,
       "busy"},
      {500, "500 Internal Server Error", "\xE2\x80\x8Bx ", ErrorInternal, "\xE2\x80\x8Bx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_text + " body=" + c.body.value_or("<read error>"));
    bool read = false;
    // The body is handed over as a function, which lets the test see whether it was read and lets
    // a case make the read fail.
    HTTPResponseView response{c.status, c.status_text, [&]() -> Result<std::string> {
                                read = true;
                                if (!c.body) return New("unexpected EOF");
                                return *c.body;
                              }};
    quarvel::Error err = MakeErrorFromHTTP(response);
    EXPECT_TRUE(read);
    const Error* coded = AsCoded(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, c.code);
    EXPECT_EQ(coded->message, c.message);
  }
}

// A 200 is no error, and its body must stay unread: it is the payload, which the caller still has
// to read.
TEST(CodedErrorTest, MakeErrorFromHTTPLeavesTheBodyOf200Alone) {
  bool read = false;
  HTTPResponseView ok{200, "200 OK", [&]() -> Result<std::string> {
                        read = true;
                        return std::string("payload");
                      }};
  EXPECT_FALSE(MakeErrorFromHTTP(ok));
  EXPECT_FALSE(read);
}

TEST(CodedErrorTest, JsonUsesCodeAndMessageKeys) {
  // Quotes inside the message are escaped, and code 2 is written as a number.
  EXPECT_EQ(ToJson(MakeError(ErrorNotFound, "fn \"a\" missing")),
            R"({"code":2,"message":"fn \"a\" missing"})");

  struct Case {
    std::string json;
    bool ok;
    int code;
    std::string message;
  };
  // Keys match whatever their case, unknown keys are skipped and missing ones leave 0 and an empty
  // message. JSON null counts as an object without keys. A value of the wrong type, a fraction as
  // the code, an array or a cut-off text is refused.
  const Case cases[] = {
      {R"({"code":3,"message":"exists"})", true, 3, "exists"},
      {R"({"Code":1,"Message":"who"})", true, 1, "who"},
      {R"({"message":"only text","extra":true})", true, 0, "only text"},
      {"null", true, 0, ""},
      {R"({"code":"3"})", false, 0, ""},
      {R"({"code":1.5})", false, 0, ""},
      {R"({"message":7})", false, 0, ""},
      {"[1,2]", false, 0, ""},
      {"{", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Error> got = FromJson(c.json);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    // A failed parse holds no value to look into.
    if (!c.ok) continue;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->message, c.message);
  }
}

// The heading has no singular form, so one error still reads "1 errors". Each error is listed by
// its full text, with the description of its code.
TEST(MultiErrorTest, DefaultFormatCountsEveryError) {
  EXPECT_EQ(DefaultErrorFormat({New("a")}), "1 errors occurred:\n\t* a\n");
  EXPECT_EQ(DefaultErrorFormat({New("a"), MakeError(ErrorNotFound, "b")}),
            "2 errors occurred:\n\t* a\n\t* Resource not found - b\n");
}

TEST(MultiErrorTest, CollectsOnlyErrorsAndKeepsThemReachable) {
  MultiError multi = MultiErrorWithFormat();
  // An empty error stands for success and is not collected, so the list stays empty and ErrorOrNil
  // gives an empty error as well.
  multi.Append(quarvel::Error());
  EXPECT_TRUE(multi.empty());
  EXPECT_FALSE(multi.ErrorOrNil());

  quarvel::Error first = New("bad port");
  multi.Append(first);
  multi.Append(quarvel::Error());
  multi.Append(MakeError(ErrorInvalidArgument, "bad image"));
  quarvel::Error err = multi.ErrorOrNil();
  ASSERT_TRUE(err);
  // Three appends, two entries: the empty one in the middle is not counted.
  EXPECT_EQ(err.Text(), "2 errors occurred:\n\t* bad port\n\t* Invalid argument - bad image\n");
  // Both lookups reach into the list: Is finds the first entry, and AsCoded passes over it to the
  // coded second.
  EXPECT_TRUE(Is(err, first));
  ASSERT_NE(AsCoded(err), nullptr);
  EXPECT_EQ(AsCoded(err)->message, "bad image");
}

}  // namespace
}  // namespace quarvel::error
