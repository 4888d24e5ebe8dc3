/*
 * Decodes request bodies through a sharded cache keyed by the exact bytes: Decode looks under one
 * shard's lock, decodes without it, then locks the same shard again to store. The explicit
 * instantiations at the end match the ones the header declares extern.
 */
#include "pkg/executor/decoded_functions.h"

#include <functional>
#include <utility>

#include "pkg/apis/core/v1/codec.h"

namespace quarvel::executor {

Result<v1::Function> DecodeFunction(std::string_view body) { return v1::Unmarshal<v1::Function>(body); }

template <typename T, Result<T> (*kDecode)(std::string_view)>
Result<std::shared_ptr<const T>> DecodedBodies<T, kDecode>::Decode(const std::string& body) {
  const bool keep = body.size() <= kMaxBodyBytes;
  Shard* shard = nullptr;
  if (keep) {
    shard = &shards_[std::hash<std::string_view>{}(body) % kShards];
    MutexLock lock(shard->mu);
    if (auto it = shard->decoded.find(body); it != shard->decoded.end()) return it->second;
  }
  // Decoded outside the lock: two first requests for one body may both decode it, which costs only time.
  Result<T> decoded = kDecode(body);
  if (!decoded.ok()) return decoded.error();
  auto value = std::make_shared<const T>(std::move(decoded).value());
  if (keep) {
    MutexLock lock(shard->mu);
    if (shard->decoded.size() >= kPerShard) shard->decoded.erase(shard->decoded.begin());
    // try_emplace keeps an entry a concurrent request stored meanwhile; this caller still returns
    // its own, equal value.
    shard->decoded.try_emplace(body, value);
  }
  return value;
}

template <typename T, Result<T> (*kDecode)(std::string_view)>
size_t DecodedBodies<T, kDecode>::Size() const {
  // Shards are locked one after another, so under concurrent use the sum is not a snapshot of one
  // moment.
  size_t n = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(shard.mu);
    n += shard.decoded.size();
  }
  return n;
}

template class DecodedBodies<v1::Function, &DecodeFunction>;
template class DecodedBodies<TapServiceRequest, &ParseTapServiceRequest>;

}  // namespace quarvel::executor
