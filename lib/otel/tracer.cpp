#include "lib/otel/tracer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "lib/core/thread_annotations.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

namespace internal {

struct ProviderState {
  std::shared_ptr<const Resource> resource;
  SamplerPtr sampler;
  std::vector<SpanProcessorPtr> processors;
  SpanLimits limits;
  ClockPtr clock;
  std::atomic<bool> shut_down{false};
};

}  // namespace internal

namespace {

using internal::ProviderState;

uint32_t Saturate(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// Whether two entries share a key. Each key sets one bit of a 64-bit filter, picked by its length and
// last character (which tell apart keys like http.method, http.scheme and http.target); a key whose bit
// no earlier key set cannot repeat one, so only the others are compared with the keys before them.
// Comparing every pair cost more than the rest of starting a server span.
bool HasRepeatedKey(const Attributes& attributes) {
  uint64_t seen = 0;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string_view key = attributes[i].key.view();
    const size_t last = key.empty() ? 0 : static_cast<unsigned char>(key.back());
    const uint64_t bit = uint64_t{1} << ((key.size() + 5 * last) % 64);
    if ((seen & bit) != 0) {
      for (size_t j = 0; j < i; ++j) {
        if (attributes[j].key == key) return true;
      }
    }
    seen |= bit;
  }
  return false;
}

// Keeps at most `limit` attributes (later duplicates overwrite earlier values); returns how many were
// dropped.
uint32_t ApplyLimit(Attributes& attributes, size_t limit) {
  // Usual case: few attributes, no repeated key; nothing to rebuild.
  if (attributes.size() <= limit && !HasRepeatedKey(attributes)) return 0;
  Attributes kept;
  kept.reserve(std::min(attributes.size(), limit));
  size_t dropped = 0;
  for (KeyValue& kv : attributes) {
    if (!UpsertAttribute(kept, std::move(kv), limit)) ++dropped;
  }
  attributes = std::move(kept);
  return Saturate(dropped);
}

// The span's data lives in the span object; once ended, processors hold it through an aliasing pointer that
// keeps the span alive, which saves an allocation per span. Ending also drops the span's reference to the
// provider, so an exporter that keeps spans (InMemorySpanExporter) forms no cycle with it.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<ProviderState> state, SpanData&& data)
      : Span(data.context), state_(std::move(state)), data_(std::move(data)) {}

  bool IsRecording() const override { return !ended_flag_.load(std::memory_order_acquire); }

  void SetAttribute(AttributeKey key, AttributeValue value) override {
    MutexLock lock(mu_);
    if (!state_) return;
    if (!UpsertAttribute(data_.attributes, KeyValue{std::move(key), std::move(value)},
                         state_->limits.attribute_count)) {
      ++data_.dropped_attributes_count;
    }
  }

  void SetAttributes(Attributes attributes) override {
    MutexLock lock(mu_);
    if (!state_) return;
    for (KeyValue& kv : attributes) {
      if (!UpsertAttribute(data_.attributes, std::move(kv), state_->limits.attribute_count)) {
        ++data_.dropped_attributes_count;
      }
    }
  }

  void AddEvent(std::string_view name, Attributes attributes) override {
    MutexLock lock(mu_);
    if (state_) AddEventLocked(name, state_->clock->Now(), std::move(attributes));
  }

  void AddEventAt(std::string_view name, WallTime time, Attributes attributes) override {
    MutexLock lock(mu_);
    if (state_) AddEventLocked(name, time, std::move(attributes));
  }

  void RecordError(const Error& err) override {
    if (!err) return;
    AddEvent("exception", Attributes{{"exception.message", err.Text()}});
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    if (code == StatusCode::kUnset) return;
    MutexLock lock(mu_);
    if (!state_ || data_.status_code == StatusCode::kOk) return;
    data_.status_code = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : std::string();
  }

  void UpdateName(std::string_view name) override {
    MutexLock lock(mu_);
    if (state_) data_.name = std::string(name);
  }

  void End() override { Finish(std::nullopt); }
  void EndAt(WallTime time) override { Finish(time); }

 private:
  void AddEventLocked(std::string_view name, WallTime time, Attributes attributes) REQUIRES(mu_) {
    if (data_.events.size() >= state_->limits.event_count) {
      ++data_.dropped_events_count;
      return;
    }
    uint32_t dropped = ApplyLimit(attributes, state_->limits.attributes_per_event);
    // Server spans get a few message events each; grow once rather than one slot at a time.
    if (data_.events.empty()) data_.events.reserve(std::min<size_t>(4, state_->limits.event_count));
    // Filled in its slot: an aggregate, which clang 14 cannot build from a parenthesised list.
    Event& event = data_.events.emplace_back();
    event.name = name;
    event.time = time;
    event.attributes = std::move(attributes);
    event.dropped_attributes_count = dropped;
  }

  void Finish(std::optional<WallTime> time) {
    std::shared_ptr<ProviderState> state;
    {
      MutexLock lock(mu_);
      if (!state_) return;
      state = std::move(state_);
      data_.end_time = time ? *time : state->clock->Now();
    }
    ended_flag_.store(true, std::memory_order_release);
    // From here on nothing writes `data_`.
    SpanDataPtr finished(shared_from_this(), &data_);
    for (const SpanProcessorPtr& processor : state->processors) processor->OnEnd(finished);
  }

  Mutex mu_;
  std::shared_ptr<ProviderState> state_ GUARDED_BY(mu_);  // null once ended
  std::atomic<bool> ended_flag_{false};
  SpanData data_;
};

const SpanContext& InvalidSpanContext() {
  static const SpanContext context;
  return context;
}

SpanPtr NoopSpan(const Context& ctx, bool new_root) {
  if (!new_root) {
    // Pass on a remote (or otherwise non-recording) parent so its trace context keeps flowing.
    const Span* parent = internal::PeekSpan(ctx);
    if (parent != nullptr && !parent->IsRecording()) return SpanFromContext(ctx);
  }
  return internal::InvalidSpan();
}

}  // namespace

SpanLimits SpanLimits::FromEnv(const EnvLookup& env) {
  SpanLimits limits;
  auto read = [&env](std::string_view name, size_t& field) {
    if (std::optional<int64_t> v = internal::IntSetting(env, name)) field = static_cast<size_t>(*v);
  };
  size_t general = limits.attribute_count;
  read("OTEL_ATTRIBUTE_COUNT_LIMIT", general);
  limits.attribute_count = limits.attributes_per_event = limits.attributes_per_link = general;
  read("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", limits.attribute_count);
  read("OTEL_SPAN_EVENT_COUNT_LIMIT", limits.event_count);
  read("OTEL_SPAN_LINK_COUNT_LIMIT", limits.link_count);
  read("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", limits.attributes_per_event);
  read("OTEL_LINK_ATTRIBUTE_COUNT_LIMIT", limits.attributes_per_link);
  return limits;
}

SpanPtr Tracer::StartSpan(const Context& ctx, std::string_view name, StartSpanOptions options) const {
  if (state_ == nullptr || state_->shut_down.load(std::memory_order_relaxed)) {
    return NoopSpan(ctx, options.new_root);
  }
  const Span* parent_span = options.new_root ? nullptr : internal::PeekSpan(ctx);
  const SpanContext& parent = parent_span != nullptr ? parent_span->span_context() : InvalidSpanContext();
  const bool has_parent = parent.IsValid();

  SpanContext context;
  context.trace_id = has_parent ? parent.trace_id : NewTraceId();
  context.span_id = NewSpanId();
  if (has_parent && !parent.trace_state.empty()) context.trace_state = parent.trace_state;

  SamplingResult sampling = state_->sampler->ShouldSample(
      SamplingParameters{parent, context.trace_id, name, options.kind, options.attributes});
  if (sampling.decision == SamplingDecision::kRecordAndSample) context.trace_flags = kTraceFlagsSampled;
  if (sampling.decision == SamplingDecision::kDrop || state_->processors.empty()) {
    return std::make_shared<Span>(std::move(context));
  }

  const SpanLimits& limits = state_->limits;
  SpanData data;
  data.context = std::move(context);
  if (has_parent) {
    data.parent_span_id = parent.span_id;
    data.parent_remote = parent.remote;
  }
  data.name = std::string(name);
  data.kind = options.kind;
  data.start_time = options.start_time ? *options.start_time : state_->clock->Now();
  data.attributes = std::move(options.attributes);
  for (KeyValue& kv : sampling.attributes) data.attributes.push_back(std::move(kv));
  data.dropped_attributes_count = ApplyLimit(data.attributes, limits.attribute_count);
  if (options.links.size() > limits.link_count) {
    data.dropped_links_count = Saturate(options.links.size() - limits.link_count);
    options.links.resize(limits.link_count);
  }
  for (Link& link : options.links) {
    link.dropped_attributes_count += ApplyLimit(link.attributes, limits.attributes_per_link);
  }
  data.links = std::move(options.links);
  data.resource = state_->resource;
  data.scope = scope_;
  return std::make_shared<RecordingSpan>(state_, std::move(data));
}

std::pair<Context, SpanPtr> Tracer::Start(const Context& ctx, std::string_view name,
                                          StartSpanOptions options) const {
  SpanPtr span = StartSpan(ctx, name, std::move(options));
  const Span* current = internal::PeekSpan(ctx);
  if (span.get() == current || (current == nullptr && span == internal::InvalidSpan())) {
    return {ctx, std::move(span)};
  }
  Context child = ContextWithSpan(ctx, span);
  return {std::move(child), std::move(span)};
}

bool Tracer::recording() const {
  return state_ != nullptr && !state_->processors.empty() &&
         !state_->shut_down.load(std::memory_order_relaxed);
}

TracerProvider::TracerProvider(TracerProviderOptions options) : state_(std::make_shared<ProviderState>()) {
  state_->resource = std::make_shared<const Resource>(std::move(options.resource));
  state_->sampler = options.sampler ? std::move(options.sampler) : SamplerFromEnv(ProcessEnv());
  state_->processors = std::move(options.processors);
  state_->limits = options.limits;
  state_->clock = options.clock ? std::move(options.clock) : RealClock();
}

TracerProvider::~TracerProvider() { HandleError(Shutdown(Context::Background())); }

Tracer TracerProvider::GetTracer(std::string_view name, std::string_view version) const {
  return Tracer(state_, std::make_shared<const InstrumentationScope>(
                            InstrumentationScope{std::string(name), std::string(version)}));
}

Error TracerProvider::ForceFlush(const Context& ctx) {
  std::vector<Error> errors;
  for (const SpanProcessorPtr& processor : state_->processors) errors.push_back(processor->ForceFlush(ctx));
  return Join(std::move(errors));
}

Error TracerProvider::Shutdown(const Context& ctx) {
  if (state_->shut_down.exchange(true)) return {};
  std::vector<Error> errors;
  for (const SpanProcessorPtr& processor : state_->processors) errors.push_back(processor->Shutdown(ctx));
  return Join(std::move(errors));
}

const Resource& TracerProvider::resource() const { return *state_->resource; }

namespace {

Mutex& ProviderMutex() {
  static Mutex mu;
  return mu;
}

TracerProviderPtr& GlobalProvider() {
  static TracerProviderPtr provider;
  return provider;
}

}  // namespace

void SetTracerProvider(TracerProviderPtr provider) {
  TracerProviderPtr old;
  {
    MutexLock lock(ProviderMutex());
    old = std::exchange(GlobalProvider(), std::move(provider));
  }
  // `old` may be the last reference; its shutdown runs outside the lock.
}

TracerProviderPtr GetTracerProvider() {
  MutexLock lock(ProviderMutex());
  return GlobalProvider();
}

Tracer GetTracer(std::string_view name, std::string_view version) {
  TracerProviderPtr provider = GetTracerProvider();
  return provider ? provider->GetTracer(name, version) : Tracer();
}

}  // namespace quarvel::otel
