// The standard metrics of the process itself, which every service's metrics endpoint serves: CPU time,
// resident memory, open descriptors and start time, under the names Prometheus tooling expects.
#pragma once

#include <memory>

namespace prometheus {
class Collectable;
}  // namespace prometheus

namespace quarvel::utils::metrics {

// "process_cpu_seconds_total" (counter), "process_resident_memory_bytes", "process_open_fds" and
// "process_start_time_seconds" (gauges), read from the kernel at each collection. A reading that cannot be
// taken is left out of that collection.
std::shared_ptr<prometheus::Collectable> NewProcessCollector();

}  // namespace quarvel::utils::metrics
