/*
 * Serves reads from a replay buffer until the position reaches its end, then from the source,
 * appending what arrives so that a rewound reader meets the same bytes again.
 */
#include "lib/http/proxy/replayable_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quarvel::http::proxy {

ReplayableBody::ReplayableBody(Body body, size_t limit)
    : body_(std::move(body)), length_(body_.Length()), limit_(limit) {}

asio::awaitable<Result<size_t>> ReplayableBody::Read(std::span<char> buf) {
  if (buf.empty()) co_return size_t{0};
  if (pos_ < kept_.size()) {
    const size_t n = std::min(buf.size(), kept_.size() - pos_);
    std::memcpy(buf.data(), kept_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  auto n = co_await body_.Read(buf);
  if (!n.ok() || *n == 0) co_return n;
  source_read_ += *n;
  if (!overflow_ && kept_.size() + *n <= limit_) {
    kept_.append(buf.data(), *n);
    pos_ = kept_.size();
  } else {
    // With a limit of 10 and 8 bytes kept, a read of 4 drops all 8: a partial copy could not
    // restart the body.
    overflow_ = true;
    kept_.clear();
    kept_.shrink_to_fit();
    pos_ = 0;
  }
  co_return n;
}

bool ReplayableBody::Rewind() {
  if (overflow_) return false;
  pos_ = 0;
  return true;
}

}  // namespace quarvel::http::proxy
