/*
 * Stores header pairs, runs several propagators as one, and picks which header formats take part.
 * A comma-separated setting is split into names, known names are turned into propagators, and
 * these are wrapped in one composite that runs them in list order. The process-wide propagator is
 * a function-local static guarded by a mutex; null there means none is installed, and readers then
 * get a shared empty composite.
 */
#include "lib/otel/propagator.h"

#include <mutex>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

// The view points into the stored entry, so it must not be used after a Set that replaces that
// value or grows the list.
std::string_view HeaderCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (internal::EqualsIgnoreCase(k, key)) return v;
  }
  return {};
}

void HeaderCarrier::Set(std::string_view key, std::string_view value) {
  // Keeps the spelling of a key already present: setting "B3" over "b3" changes the value only.
  // Among duplicates given to the constructor, the first is replaced, the same one Get returns.
  for (auto& [k, v] : entries_) {
    if (internal::EqualsIgnoreCase(k, key)) {
      v = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

std::vector<std::string> HeaderCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

namespace {

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<TextMapPropagatorPtr> propagators) : propagators_(std::move(propagators)) {}

  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const TextMapPropagatorPtr& p : propagators_) p->Inject(ctx, carrier);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    // Each propagator starts from the previous one's result, so a span context and baggage add up.
    // An empty list hands back the input context.
    Context out = ctx;
    for (const TextMapPropagatorPtr& p : propagators_) out = p->Extract(out, carrier);
    return out;
  }

  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    for (const TextMapPropagatorPtr& p : propagators_) {
      for (std::string& f : p->Fields()) fields.push_back(std::move(f));
    }
    return fields;
  }

 private:
  std::vector<TextMapPropagatorPtr> propagators_;
};

Mutex& PropagatorsMutex() {
  static Mutex mu;
  return mu;
}

TextMapPropagatorPtr& GlobalPropagator() {
  static TextMapPropagatorPtr propagator;
  return propagator;
}

const TextMapPropagatorPtr& NoPropagation() {
  static const TextMapPropagatorPtr none = MakeCompositePropagator({});
  return none;
}

}  // namespace

TextMapPropagatorPtr MakeCompositePropagator(std::vector<TextMapPropagatorPtr> propagators) {
  return std::make_shared<Composite>(std::move(propagators));
}

TextMapPropagatorPtr PropagatorByName(std::string_view name) {
  if (name == "tracecontext") return MakeTraceContextPropagator();
  if (name == "baggage") return MakeBaggagePropagator();
  if (name == "b3") return MakeB3Propagator(B3Encoding::kSingleHeader);
  if (name == "b3multi") return MakeB3Propagator(B3Encoding::kMultiHeader);
  if (name == "jaeger") return MakeJaegerPropagator();
  if (name == "xray") return MakeXRayPropagator();
  if (name == "ottrace") return MakeOtTracePropagator();
  return nullptr;
}

TextMapPropagatorPtr PropagatorFromEnv(const EnvLookup& env) {
  std::vector<TextMapPropagatorPtr> chosen;
  if (std::optional<std::string> list = internal::Setting(env, "OTEL_PROPAGATORS")) {
    std::vector<std::string_view> names;
    std::string_view rest = *list;
    while (true) {
      size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole remainder, so the last name is kept
      // before the loop ends.
      std::string_view name = internal::TrimSpace(rest.substr(0, comma));
      if (!name.empty()) names.push_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A pass of its own before any lookup, so "foo,none" turns propagation off without reporting
    // foo.
    for (std::string_view name : names) {
      if (name == "none") return NoPropagation();
    }
    for (std::string_view name : names) {
      if (TextMapPropagatorPtr p = PropagatorByName(name)) {
        chosen.push_back(std::move(p));
      } else {
        HandleError(
            New(fmt::format("OTEL_PROPAGATORS: unknown propagator {} skipped", strconv::Quote(name))));
      }
    }
  }
  if (chosen.empty()) chosen = {MakeTraceContextPropagator(), MakeBaggagePropagator()};
  return MakeCompositePropagator(std::move(chosen));
}

void SetTextMapPropagator(TextMapPropagatorPtr propagator) {
  MutexLock lock(PropagatorsMutex());
  GlobalPropagator() = std::move(propagator);
}

TextMapPropagatorPtr GetTextMapPropagator() {
  // The returned pointer is copied while the lock is held, so the caller's propagator stays alive
  // even if another thread installs a new one right after.
  MutexLock lock(PropagatorsMutex());
  return GlobalPropagator() ? GlobalPropagator() : NoPropagation();
}

}  // namespace quarvel::otel
