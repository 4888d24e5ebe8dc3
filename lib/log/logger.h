// Structured, levelled logging.
//
//   log::Logger logger = log::New(log::ProductionConfig());
//   log::Logger server = logger.Named("router").With(log::String("addr", addr));
//   server.Info("starting server", log::Int("port", port));
//   server.Error("error serving", log::Error(err));
//
// Production loggers write one JSON object per line: "level", "ts", "logger" (when named), "caller", "msg",
// the fixed fields, the entry's fields, then "stacktrace" from the stack-trace level on. Development
// loggers write "time<TAB>LEVEL<TAB>name<TAB>caller<TAB>message<TAB>{fields}" with the stack trace on the
// lines below. Every entry is formatted on the calling thread and handed to the sink whole, so logging
// takes no lock held for longer than a map lookup (the sampling counters).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/log/field.h"
#include "lib/log/sink.h"
#include "lib/log/source_location.h"

namespace quarvel::log {

enum class Level : int8_t { kDebug, kInfo, kWarn, kError, kFatal };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

// The text of an entry and where in the source it was logged. Converts implicitly from texts, picking up
// the caller's position as it does, so call sites read `logger.Info("text", fields...)`.
class Message {
 public:
  Message(const char* text,  // NOLINT(google-explicit-constructor)
          SourceLocation where = SourceLocation::current())
      : text_(text != nullptr ? std::string_view(text) : std::string_view()), where_(where) {}
  Message(std::string_view text,  // NOLINT(google-explicit-constructor)
          SourceLocation where = SourceLocation::current())
      : text_(text), where_(where) {}
  Message(const std::string& text,  // NOLINT(google-explicit-constructor)
          SourceLocation where = SourceLocation::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string_view text_;
  SourceLocation where_;
};

enum class Encoding : uint8_t { kJson, kConsole };
enum class DurationFormat : uint8_t { kSeconds, kText };

// Per window of `tick`, for each combination of level and message text: the first `first` entries are
// written, then every `thereafter`-th (none when 0). Fields play no part. A window starts with the first
// entry of its combination. Fatal entries are always written.
struct Sampling {
  ::quarvel::Duration tick = std::chrono::seconds(1);
  uint64_t first = 100;
  uint64_t thereafter = 100;
};

struct Config {
  Encoding encoding = Encoding::kJson;
  // Lowest level written.
  Level level = Level::kInfo;
  // Entries at this level and above carry a stack trace.
  Level stacktrace_level = Level::kError;
  std::optional<Sampling> sampling = Sampling{};
  bool upper_case_levels = false;
  DurationFormat durations = DurationFormat::kSeconds;
  // Kubernetes objects (`Object` fields) as what identifies them rather than whole.
  bool summarize_objects = true;
  // Time stamps and sampling windows; none means the real clock.
  ClockPtr clock;
  // None means standard error.
  SinkPtr sink;
};

// JSON, info and up, stack traces from error, sampling 100/100 per second, lower-case levels, durations in
// seconds, Kubernetes objects summarised, standard error.
Config ProductionConfig();
// Console lines, debug and up, stack traces from warn, no sampling, upper-case levels, durations as text,
// Kubernetes objects whole, standard error.
Config DevelopmentConfig();

namespace internal {
struct State;
}

// What a logging call takes after its message.
template <typename T>
concept FieldArg = std::convertible_to<const T&, Field>;

// A cheap, copyable handle; children share their parent's sink and sampling counters.
class Logger {
 public:
  // Writes nothing (a fatal entry still ends the process).
  Logger();

  // A child whose name is `name`, or "<this name>.<name>" when this logger is named.
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every entry, after the fields this logger already adds.
  template <FieldArg... Fields>
  Logger With(const Fields&... fields) const {
    const Field all[] = {Field(fields)..., Field()};
    return WithFields(std::span<const Field>(all, sizeof...(Fields)));
  }
  Logger WithFields(std::span<const Field> fields) const;

  bool Enabled(Level level) const { return static_cast<int8_t>(level) >= min_level_; }
  // The name given by `Named` ("" when unnamed).
  std::string_view name() const;

  template <FieldArg... Fields>
  void Debug(Message msg, const Fields&... fields) const {
    Log(Level::kDebug, msg, fields...);
  }
  template <FieldArg... Fields>
  void Info(Message msg, const Fields&... fields) const {
    Log(Level::kInfo, msg, fields...);
  }
  template <FieldArg... Fields>
  void Warn(Message msg, const Fields&... fields) const {
    Log(Level::kWarn, msg, fields...);
  }
  template <FieldArg... Fields>
  void Error(Message msg, const Fields&... fields) const {
    Log(Level::kError, msg, fields...);
  }
  // Writes the entry, flushes the sink and ends the process with status 1.
  template <FieldArg... Fields>
  [[noreturn]] void Fatal(Message msg, const Fields&... fields) const {
    const Field all[] = {Field(fields)..., Field()};
    WriteFatal(msg, std::span<const Field>(all, sizeof...(Fields)));
  }
  template <FieldArg... Fields>
  void Log(Level level, Message msg, const Fields&... fields) const {
    if (level == Level::kFatal) Fatal(msg, fields...);
    if (!Enabled(level)) return;
    const Field all[] = {Field(fields)..., Field()};
    Write(level, msg, std::span<const Field>(all, sizeof...(Fields)));
  }

  // Flushes the sink; the process entry calls it at shutdown.
  void Sync() const;
  void Flush() const { Sync(); }

 private:
  friend Logger New(Config config);
  Logger(std::shared_ptr<const internal::State> state, int8_t min_level);

  void Write(Level level, const Message& msg, std::span<const Field> fields) const;
  [[noreturn]] void WriteFatal(const Message& msg, std::span<const Field> fields) const;

  std::shared_ptr<const internal::State> state_;
  int8_t min_level_;
};

Logger New(Config config);

}  // namespace quarvel::log
