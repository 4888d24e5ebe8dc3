/*
 * Supplies the Function getters: a stored 0 for concurrency or requests per pod reads as its
 * default, while retained pods pass through unchanged.
 */
#include "pkg/apis/core/v1/types.h"

namespace quarvel::apis::core::v1 {

std::int64_t Function::GetConcurrency() const {
  return spec.concurrency != 0 ? spec.concurrency : DefaultConcurrency;
}

std::int64_t Function::GetRequestPerPod() const {
  return spec.requests_per_pod != 0 ? spec.requests_per_pod : DefaultRequestsPerPod;
}

std::int64_t Function::GetRetainPods() const { return spec.retain_pods; }

}  // namespace quarvel::apis::core::v1
