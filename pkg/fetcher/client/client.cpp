/*
 * Sends JSON requests to the fetcher and repeats them until one succeeds or trying again makes no
 * sense. The three public operations differ only in path and in what they do with the answer; they
 * share Send, which encodes once and runs the retry loop, and Try, which makes a single POST. Try
 * reports through Attempt whether its error is final, while Send alone judges the deadline and the
 * number of tries.
 */
#include "pkg/fetcher/client/client.h"

#include <fmt/format.h>

#include <utility>

#include "lib/core/asio_context.h"
#include "lib/http/client/client.h"
#include "pkg/error/httpclient/coded_error.h"
#include "pkg/utils/otel/http.h"

namespace quarvel::fetcher {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Answers of the fetcher are small (an upload's is a URL and a checksum).
constexpr size_t kAnswerLimit = 1 << 20;

constexpr char kDeadlineText[] =
    "error specializing function pod, either increase the specialization timeout for function or check "
    "function pod log would help.";

// The operations are coroutines that use the members after suspending, so the client must stay
// alive until each awaited operation has ended.
class Client final : public ClientInterface {
 public:
  Client(log::Logger logger, std::string url, http::RoundTripperPtr http)
      : logger_(std::move(logger)), url_(std::move(url)), http_(std::move(http)) {}

  asio::awaitable<Error> Fetch(Context ctx, FunctionFetchRequest req) override {
    Result<std::string> body = co_await Send(std::move(ctx), ToJson(req), url_ + "/fetch");
    co_return body.ok() ? Error() : body.error();
  }

  asio::awaitable<Error> Specialize(Context ctx, FunctionSpecializeRequest req) override {
    Result<std::string> body = co_await Send(std::move(ctx), ToJson(req), url_ + "/specialize");
    co_return body.ok() ? Error() : body.error();
  }

  asio::awaitable<Result<ArchiveUploadResponse>> Upload(Context ctx, ArchiveUploadRequest req) override {
    Result<std::string> body = co_await Send(std::move(ctx), ToJson(req), url_ + "/upload");
    if (!body.ok()) co_return body.error();
    // With exceptions off, malformed text comes back as a discarded value, which has to be tested
    // before it is decoded.
    json parsed = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) co_return New("error decoding upload response: invalid JSON");
    co_return ArchiveUploadResponseFromJson(parsed);
  }

 private:
  // Takes its arguments by value because the coroutine outlives the call expression. Try can take
  // references, since they point into this frame, which stays in place while Try is awaited.
  asio::awaitable<Result<std::string>> Send(Context ctx, json request, std::string url) {
    std::string body;
    try {
      // dump throws when a string is not valid UTF-8. The same bytes would fail each time, so this
      // returns before the first try.
      body = request.dump();
    } catch (const json::exception& e) {
      co_return New(fmt::format("error encoding request: {}", e.what()));
    }
    Error last;
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
      Attempt got = co_await Try(ctx, body, url);
      if (got.answer.ok() || got.final) co_return std::move(got.answer);
      last = got.answer.error();
      // Looked at only after a failed try, so an answer that arrives in time is kept even if the
      // deadline passes right after. A deadline that passes during a pause takes effect once the
      // next try has failed.
      if (ctx.Done() && Is(ctx.Err(), DeadlineExceeded())) {
        last = Wrap(last, fmt::format("{}: {}", kDeadlineText, last.Text()));
        logger_.Error(kDeadlineText, log::Error(last), log::String("url", url));
        break;
      }
      // Leaves before the pause, as no try would follow it.
      if (attempt == kMaxTries - 1) break;
      // The pause runs on the context's clock even once the context was cancelled: a cancelled caller's
      // tries each fail at once, and they stay spaced as for any other caller.
      (co_await SleepFor(BackgroundWithClock(ctx.clock()), attempt * kRetryPauseStep)).IgnoreError();
      logger_.Error("error specializing/fetching/uploading package, retrying", log::Error(last),
                    log::String("url", url));
    }
    co_return last;
  }

  struct Attempt {
    Result<std::string> answer;
    bool final = false;  // no further try: the fetcher answered 200 but its body could not be read
  };

  // One POST: the body of a 200 answer, or the try's error.
  asio::awaitable<Attempt> Try(const Context& ctx, const std::string& body, const std::string& url) {
    // Request and body are built anew for each try from the text encoded once in Send.
    Result<http::Request> req = http::NewRequest(ctx, "POST", url, http::Body::FromString(body));
    // Final as well: the next try would build the request from the same inputs.
    if (!req.ok()) co_return Attempt{req.error(), true};
    req->headers.Set("Content-Type", "application/json");
    Result<http::Response> resp = co_await http::Do(*http_, *req);
    if (!resp.ok()) co_return Attempt{resp.error()};
    // Only 200 counts as success; 201 or 204 also becomes an error and is tried again.
    if (resp->status != 200) {
      Error coded = co_await error::httpclient::MakeErrorFromResponse(*resp);
      co_return Attempt{coded};
    }
    Result<std::string> text = co_await resp->body.ReadAll(kAnswerLimit);
    if (!text.ok()) {
      logger_.Error("error reading response body", log::Error(text.error()));
      co_return Attempt{text.error(), true};
    }
    co_return Attempt{std::move(text)};
  }

  log::Logger logger_;
  const std::string url_;
  const http::RoundTripperPtr http_;
};

}  // namespace

// Paths are appended with their own "/", so a base ending in one would give "//fetch". The tracing
// wrapper goes around a transport passed in by the caller too; `executor` is used only when there
// is none.
ClientPtr MakeClient(const log::Logger& logger, std::string fetcher_url, ClientOptions options) {
  if (fetcher_url.ends_with('/')) fetcher_url.pop_back();
  http::RoundTripperPtr transport = options.transport;
  if (transport == nullptr) transport = http::Client::Make(options.executor).value();
  return std::make_shared<Client>(logger.Named("fetcher_client"), std::move(fetcher_url),
                                  std::make_shared<utils::otel::TracingRoundTripper>(std::move(transport)));
}

}  // namespace quarvel::fetcher
