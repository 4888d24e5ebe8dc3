// Figures for the tracing benchmarks that hold up on a shared machine: the fastest of several repetitions
// drifts far less with whatever else runs than the mean does.
#pragma once

#include <algorithm>
#include <vector>

namespace quarvel::bench {

// For ComputeStatistics("min", Min), next to Google Benchmark's mean and median.
inline double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace quarvel::bench
