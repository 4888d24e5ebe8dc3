/*
 * Reads the process's own figures from getrusage and /proc and hands them to Prometheus as metric
 * families. Each collection calls the reader functions in turn, and each gives either a number or
 * an empty optional. A number is wrapped into a family with a single unlabelled sample, while an
 * empty one adds nothing, so one failed reading does not hold back the others. Nothing is kept
 * between collections.
 */
#include "pkg/utils/metrics/process_collector.h"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::utils::metrics {
namespace {

std::optional<double> CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  // The counts in statm are in pages, and `size` is read only to reach the second field. With
  // 4096-byte pages, 1000 resident pages give 4096000 bytes.
  if (!(statm >> size >> resident)) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  // The listing needs a free descriptor itself, so a process already at its limit gets no reading
  // here.
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; descriptors are listed by number. With 0, 1 and 2 open, the
    // loop counts 4, including the listing's own.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

// Boot time (from /proc/stat) plus the process's start in clock ticks after boot (field 22 of
// /proc/self/stat, counted after the command name, which may itself hold spaces and parentheses).
std::optional<double> StartTimeSeconds() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first field read is number 3, where the
  // loop starts counting.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      const double boot = std::stod(line.substr(6));
      // With 100 ticks per second, 250 start ticks put the start 2.5 seconds after boot.
      return boot + static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  // The sample must sit in the member that matches `type`, as exposition reads only that one.
  // Every type but Counter is stored as a gauge.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    if (auto v = CpuSeconds()) {
      out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           prometheus::MetricType::Counter, *v));
    }
    if (auto v = ResidentBytes()) {
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           prometheus::MetricType::Gauge, *v));
    }
    if (auto v = OpenFds()) {
      out.push_back(
          Family("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge, *v));
    }
    // The number parsing in this reading throws on bad text instead of returning empty. Uncaught,
    // it would leave Collect and lose the readings already in `out`.
    try {
      if (auto v = StartTimeSeconds()) {
        out.push_back(Family("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             prometheus::MetricType::Gauge, *v));
      }
    } catch (const std::exception&) {
      // A malformed number in /proc: this reading is left out.
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace quarvel::utils::metrics
