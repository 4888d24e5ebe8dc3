// A request body that can be sent more than once, for transports that retry a request whose connection
// failed (the retrying transport of the router): the bytes handed out are kept up to a limit, so a later
// attempt can start again from the first byte without the whole body ever being held in memory when it
// is large.
//
//   ReplayableBody replay(std::move(req.body), 64 * 1024);
//   for (int attempt = 0; ; ++attempt) {
//     if (attempt > 0 && !replay.Rewind()) return last_error;   // already sent more than was kept
//     req.body = replay.Borrow();
//     auto res = co_await inner->RoundTrip(req);
//     if (res.ok() || !IsConnectFailure(res.error())) return res;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/http/message.h"

namespace quarvel::http::proxy {

class ReplayableBody final : public BodySource {
 public:
  // Reads `body`, keeping up to `limit` bytes for replays. A transport that fails before it reads the
  // body (a refused connection) can always be retried, whatever the limit.
  ReplayableBody(Body body, size_t limit);

  // From the current position: kept bytes first, then the rest of the original body.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;

  // Starts over from the first byte. False, changing nothing, when more was read than could be kept.
  bool Rewind();
  // A body reading through this one from where it stands, with the original's length; it borrows this
  // object, which must outlive it.
  Body Borrow() { return Body::Borrowed(this, length_); }

  // The furthest any attempt got into the body.
  uint64_t BytesRead() const { return source_read_; }

 private:
  Body body_;
  std::optional<uint64_t> length_;
  size_t limit_;
  std::string kept_;
  size_t pos_ = 0;
  uint64_t source_read_ = 0;
  bool overflow_ = false;
};

}  // namespace quarvel::http::proxy
