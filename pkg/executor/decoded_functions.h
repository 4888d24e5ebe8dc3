// DecodedBodies: what a request body decoded to, kept for the next request with the same bytes. Callers of
// the executor send the same JSON again and again: a router asks for a function's address, with the whole
// function, for every call it cannot answer from its own cache, and releases every pool-manager address
// with the function's metadata, the same text for every call to one pod. Decoding that JSON was most of
// the cost of a warm lookup, and of an untap. Equal bytes decode to an equal value, and the kept one is
// shared read-only, so a hit answers exactly what decoding would have.
//
// Bounded: bodies above kMaxBodyBytes are decoded and not kept; each of kShards shards keeps at most
// kPerShard bodies and drops an arbitrary one to make room (a dropped body is only decoded again). Bodies
// that do not decode are never kept.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/executor/tap_request.h"

namespace quarvel::executor {

template <typename T, Result<T> (*kDecode)(std::string_view)>
class DecodedBodies final {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 64;
  static constexpr size_t kMaxBodyBytes = 8 << 10;

  DecodedBodies() = default;
  DecodedBodies(const DecodedBodies&) = delete;
  DecodedBodies& operator=(const DecodedBodies&) = delete;

  // The value of a JSON body: the kept one when these bytes were decoded before, else decoded now (the
  // decoder's error when the body does not decode).
  Result<std::shared_ptr<const T>> Decode(const std::string& body);

  // Bodies kept now.
  size_t Size() const;

 private:
  struct Shard {
    mutable Mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const T>> decoded GUARDED_BY(mu);
  };
  std::array<Shard, kShards> shards_;
};

// A Function resource in its JSON form.
Result<v1::Function> DecodeFunction(std::string_view body);

// Bodies of address lookups.
using DecodedFunctions = DecodedBodies<v1::Function, &DecodeFunction>;
// Bodies of untaps.
using DecodedTapRequests = DecodedBodies<TapServiceRequest, &ParseTapServiceRequest>;

extern template class DecodedBodies<v1::Function, &DecodeFunction>;
extern template class DecodedBodies<TapServiceRequest, &ParseTapServiceRequest>;

}  // namespace quarvel::executor
