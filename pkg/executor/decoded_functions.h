// DecodedFunctions: the Function decoded from a request body, kept for the next request with the same
// bytes. Callers of the executor send one function version's JSON again and again (a router asks for every
// call it cannot answer from its own cache), and decoding that JSON was most of the cost of a warm lookup.
// Equal bytes decode to an equal Function, and the kept one is shared read-only, so a hit answers exactly
// what decoding would have.
//
// Bounded: bodies above kMaxBodyBytes are decoded and not kept; each of kShards shards keeps at most
// kPerShard bodies and drops an arbitrary one to make room (a dropped body is only decoded again). Bodies
// that do not decode are never kept.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor {

class DecodedFunctions final {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 64;
  static constexpr size_t kMaxBodyBytes = 8 << 10;

  DecodedFunctions() = default;
  DecodedFunctions(const DecodedFunctions&) = delete;
  DecodedFunctions& operator=(const DecodedFunctions&) = delete;

  // The Function of a JSON body: the kept one when these bytes were decoded before, else decoded now
  // (the codec's error when the body is not a Function).
  Result<std::shared_ptr<const v1::Function>> Decode(const std::string& body);

  // Bodies kept now.
  size_t Size() const;

 private:
  struct Shard {
    mutable Mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const v1::Function>> decoded GUARDED_BY(mu);
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace quarvel::executor
