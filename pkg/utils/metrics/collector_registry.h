// Collector registries: the collectors one metrics endpoint serves, and their text exposition.
//
// The metrics endpoint serves the controller framework's process-wide registry, `FrameworkRegistry()`; the
// shared `Registry()` goes into it as one collector, next to whatever the controller framework and the
// Kubernetes client register there. Only the Prometheus text format is produced: the metrics library has
// no OpenMetrics writer, so a scraper asking for OpenMetrics gets the text format, which it accepts too.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"

namespace prometheus {
class Collectable;
}  // namespace prometheus

namespace quarvel::utils::metrics {

// The content type of `Gather`'s text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class CollectorRegistry final {
 public:
  CollectorRegistry() = default;
  CollectorRegistry(const CollectorRegistry&) = delete;
  CollectorRegistry& operator=(const CollectorRegistry&) = delete;

  // Adds a collector. Registering one that is already in fails with `AlreadyRegistered()` and changes
  // nothing; so does a null one, with an error of its own.
  Error Register(std::shared_ptr<prometheus::Collectable> collector);

  // Collects every collector and writes all metric families in the Prometheus text format, families
  // sorted by name and samples by labels. Families of one name from several collectors are merged; it fails
  // when they disagree on kind or help text, or when a sample with the same name and labels comes twice.
  // Families without samples are left out.
  Result<std::string> Gather() const;

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_ GUARDED_BY(mu_);
};

// The controller framework's process-wide registry, which the metrics endpoint serves; it comes with the
// process collector (NewProcessCollector) registered.
CollectorRegistry& FrameworkRegistry();

}  // namespace quarvel::utils::metrics
