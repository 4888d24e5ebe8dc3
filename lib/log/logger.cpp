#include "lib/log/logger.h"

#include <cstdlib>
#include <utility>

#include "lib/log/encoder.h"
#include "lib/log/sampler.h"
#include "lib/log/stacktrace.h"

namespace quarvel::log {
namespace internal {

struct Core {
  EncodeOptions options;
  Level stacktrace_level;
  ClockPtr clock;
  SinkPtr sink;
  std::unique_ptr<Sampler> sampler;  // none: every entry is written
};

struct State {
  std::shared_ptr<Core> core;
  std::string name;
  std::string fixed_fields;  // encoded, each with its leading separator
};

namespace {

// Entries are formatted into a per-thread buffer that keeps its capacity between entries. Formatting
// does not log, but a field's value could (an error's text built by code that logs): such a nested entry
// gets a buffer of its own.
class EntryBuffer {
 public:
  EntryBuffer() {
    if (!busy_) {
      busy_ = true;
      buf_ = &shared_;
    } else {
      buf_ = &own_;
    }
    buf_->clear();
  }
  ~EntryBuffer() {
    if (buf_ != &shared_) return;
    // One huge entry should not pin its memory to the thread for good.
    if (shared_.capacity() > kKeepCapacity) std::string().swap(shared_);
    busy_ = false;
  }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;

  std::string& str() { return *buf_; }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;
  static thread_local std::string shared_;
  static thread_local bool busy_;
  std::string own_;
  std::string* buf_;
};

thread_local std::string EntryBuffer::shared_;
thread_local bool EntryBuffer::busy_ = false;

constexpr int8_t kNothingEnabled = static_cast<int8_t>(Level::kFatal) + 1;

void Emit(const State& state, Level level, const Message& msg, std::span<const Field> fields) {
  const Core& core = *state.core;
  std::string stack;
  if (level >= core.stacktrace_level) stack = CurrentStack();
  EntryBuffer buf;
  AppendEntry(buf.str(),
              EntryParts{.level = level,
                         .time = core.clock->Now(),
                         .logger_name = state.name,
                         .where = msg.where(),
                         .message = msg.text(),
                         .fixed_fields = state.fixed_fields,
                         .fields = fields,
                         .stack = stack},
              core.options);
  core.sink->Write(buf.str());
}

}  // namespace
}  // namespace internal

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "fatal"};
  return kNames[static_cast<size_t>(level)];
}

Config ProductionConfig() { return Config{}; }

Config DevelopmentConfig() {
  Config config;
  config.encoding = Encoding::kConsole;
  config.level = Level::kDebug;
  config.stacktrace_level = Level::kWarn;
  config.sampling.reset();
  config.upper_case_levels = true;
  config.durations = DurationFormat::kText;
  config.summarize_objects = false;
  return config;
}

Logger New(Config config) {
  auto core = std::make_shared<internal::Core>();
  core->options = internal::EncodeOptions{.encoding = config.encoding,
                                          .upper_case_levels = config.upper_case_levels,
                                          .durations = config.durations,
                                          .summarize_objects = config.summarize_objects};
  core->stacktrace_level = config.stacktrace_level;
  core->clock = config.clock ? std::move(config.clock) : RealClock();
  core->sink = config.sink ? std::move(config.sink) : StderrSink();
  if (config.sampling) core->sampler = std::make_unique<internal::Sampler>(*config.sampling);
  auto state = std::make_shared<internal::State>();
  state->core = std::move(core);
  return Logger(std::move(state), static_cast<int8_t>(config.level));
}

Logger::Logger() : min_level_(internal::kNothingEnabled) {}

Logger::Logger(std::shared_ptr<const internal::State> state, int8_t min_level)
    : state_(std::move(state)), min_level_(min_level) {}

std::string_view Logger::name() const { return state_ ? std::string_view(state_->name) : std::string_view(); }

Logger Logger::Named(std::string_view name) const {
  if (!state_ || name.empty()) return *this;
  auto child = std::make_shared<internal::State>(*state_);
  if (child->name.empty()) {
    child->name = name;
  } else {
    child->name += '.';
    child->name += name;
  }
  return Logger(std::move(child), min_level_);
}

Logger Logger::WithFields(std::span<const Field> fields) const {
  if (!state_ || fields.empty()) return *this;
  auto child = std::make_shared<internal::State>(*state_);
  internal::AppendFields(child->fixed_fields, fields, state_->core->options);
  return Logger(std::move(child), min_level_);
}

void Logger::Write(Level level, const Message& msg, std::span<const Field> fields) const {
  const internal::Core& core = *state_->core;
  if (core.sampler && !core.sampler->Allow(level, msg.text(), core.clock->Monotonic())) return;
  internal::Emit(*state_, level, msg, fields);
}

void Logger::WriteFatal(const Message& msg, std::span<const Field> fields) const {
  // Written whatever the sampling counters say: it is the last thing this process says.
  if (state_) {
    internal::Emit(*state_, Level::kFatal, msg, fields);
    state_->core->sink->Sync();
  }
  // Like a process that ends on its own terms mid-flight: no static destructors racing other threads.
  std::_Exit(1);
}

void Logger::Sync() const {
  if (state_) state_->core->sink->Sync();
}

}  // namespace quarvel::log
