// Encoding of entries into the thread's buffer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/log/field.h"
#include "lib/log/logger.h"
#include "lib/log/source_location.h"

namespace quarvel::log::internal {

struct EncodeOptions {
  Encoding encoding = Encoding::kJson;
  bool upper_case_levels = false;
  DurationFormat durations = DurationFormat::kSeconds;
  bool summarize_objects = true;
};

// `s` as a JSON string: quotes, backslashes and control characters escaped, invalid UTF-8 replaced by
// U+FFFD, everything else kept as it is.
void AppendJsonString(std::string& out, std::string_view s);

// Appends each field that writes something, preceded by its separator ("," in JSON, ", " in the console's
// field object).
void AppendFields(std::string& out, std::span<const Field> fields, const EncodeOptions& options);

struct EntryParts {
  Level level;
  WallTime time;
  std::string_view logger_name;
  SourceLocation where;
  std::string_view message;
  // Fields the logger adds to every entry, already encoded by `AppendFields`.
  std::string_view fixed_fields;
  std::span<const Field> fields;
  // Empty for none.
  std::string_view stack;
};

// Appends the whole entry, final newline included.
void AppendEntry(std::string& out, const EntryParts& entry, const EncodeOptions& options);

}  // namespace quarvel::log::internal
