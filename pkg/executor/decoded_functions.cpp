#include "pkg/executor/decoded_functions.h"

#include <functional>
#include <string_view>
#include <utility>

#include "pkg/apis/core/v1/codec.h"

namespace quarvel::executor {

Result<std::shared_ptr<const v1::Function>> DecodedFunctions::Decode(const std::string& body) {
  const bool keep = body.size() <= kMaxBodyBytes;
  Shard* shard = nullptr;
  if (keep) {
    shard = &shards_[std::hash<std::string_view>{}(body) % kShards];
    MutexLock lock(shard->mu);
    if (auto it = shard->decoded.find(body); it != shard->decoded.end()) return it->second;
  }
  // Decoded outside the lock: two first requests for one body may both decode it, which costs only time.
  Result<v1::Function> decoded = v1::Unmarshal<v1::Function>(body);
  if (!decoded.ok()) return decoded.error();
  auto fn = std::make_shared<const v1::Function>(std::move(decoded).value());
  if (keep) {
    MutexLock lock(shard->mu);
    if (shard->decoded.size() >= kPerShard) shard->decoded.erase(shard->decoded.begin());
    shard->decoded.try_emplace(body, fn);
  }
  return fn;
}

size_t DecodedFunctions::Size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(shard.mu);
    n += shard.decoded.size();
  }
  return n;
}

}  // namespace quarvel::executor
