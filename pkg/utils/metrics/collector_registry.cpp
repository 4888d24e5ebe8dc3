/*
 * Gathers metric families from the registered collectors and renders them as one text exposition.
 * The mutex guards only the list of collectors: gathering works on a copy of it, so the collectors
 * themselves run without the lock. Families are merged by name in an ordered map, checked for
 * conflicting metadata and repeated label sets, then escaped and serialized. The process-wide
 * registry is built on first use and never destroyed.
 */
#include "pkg/utils/metrics/collector_registry.h"

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include "lib/core/thread_annotations.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "pkg/utils/metrics/process_collector.h"

namespace quarvel::utils::metrics {

namespace {

// A kind without a case of its own also leaves the switch and reads "untyped".
std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

std::string FormatLabels(const std::vector<prometheus::ClientMetric::Label>& labels) {
  std::string out = "{";
  for (const auto& l : labels) {
    // The size is 1 while only the opening brace is there, so the first label gets no comma: two
    // labels give {a="1",b="2"}, none give {}.
    if (out.size() > 1) out += ",";
    out += fmt::format("{}=\"{}\"", l.name, l.value);
  }
  return out + "}";
}

// The text serializer writes help texts as they are; a backslash or a line break in one would corrupt the
// exposition, so they are escaped as the format requires.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Error CollectorRegistry::Register(std::shared_ptr<prometheus::Collectable> collector) {
  if (!collector) return New("registering a null metrics collector");
  MutexLock lock(mu_);
  // Pointer identity decides here, so two separate collectors that expose the same family name
  // both get in and meet only in Gather.
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return AlreadyRegistered();
  }
  collectors_.push_back(std::move(collector));
  return {};
}

Result<std::string> CollectorRegistry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  {
    MutexLock lock(mu_);
    // The copied shared pointers keep every collector alive during the gathering, and a collector
    // may call Register from its Collect without deadlocking on the mutex.
    collectors = collectors_;
  }
  std::map<std::string, prometheus::MetricFamily> families;
  for (const auto& collector : collectors) {
    std::vector<prometheus::MetricFamily> collected;
    try {
      collected = collector->Collect();
    } catch (const std::exception& e) {
      // One failing collector fails the whole gathering; no partial text is returned.
      return New(fmt::format("collecting metrics: {}", e.what()));
    }
    for (auto& family : collected) {
      // Skipped before the merge, so a family without samples cannot cause a conflict over kind or
      // help.
      if (family.metric.empty()) continue;
      // Copies the family only when its name is new; otherwise `family` is untouched and its
      // samples are moved over below.
      auto [it, inserted] = families.try_emplace(family.name, family);
      if (inserted) continue;
      prometheus::MetricFamily& merged = it->second;
      if (merged.type != family.type || merged.help != family.help) {
        return New(
            fmt::format("gathered metric family \"{}\" is a {} with help \"{}\", but another collector has "
                        "it as a {} with "
                        "help \"{}\"",
                        family.name, TypeName(family.type), family.help, TypeName(merged.type), merged.help));
      }
      std::move(family.metric.begin(), family.metric.end(), std::back_inserter(merged.metric));
    }
  }

  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, family] : families) {
    auto by_labels = [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
      return a.label < b.label;
    };
    // Sorting puts equal label sets side by side, which the duplicate search needs because it
    // compares neighbours only.
    std::sort(family.metric.begin(), family.metric.end(), by_labels);
    auto dup = std::adjacent_find(family.metric.begin(), family.metric.end(),
                                  [](const auto& a, const auto& b) { return a.label == b.label; });
    if (dup != family.metric.end()) {
      return New(
          fmt::format("collected metric \"{}\" {} was collected before with the same name and label values",
                      name, FormatLabels(dup->label)));
    }
    // Escaped after the merge, so the comparison above saw the raw texts and each help text is
    // escaped exactly once.
    family.help = EscapeHelp(family.help);
    out.push_back(std::move(family));
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return text.str();
}

CollectorRegistry& FrameworkRegistry() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static CollectorRegistry* const registry = [] {
    auto* r = new CollectorRegistry();
    // Every service's endpoint serves the process's own metrics too.
    r->Register(NewProcessCollector()).IgnoreError();  // a fresh registry takes any non-null collector
    return r;
  }();
  return *registry;
}

}  // namespace quarvel::utils::metrics
