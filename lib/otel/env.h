// Settings lookup and the error handler of the tracing SDK.
//
// Every reader of OTEL_* settings takes an `EnvLookup`, so configuration is tested with a map instead of the
// process environment. Failures that happen away from any caller (an export that did not reach the collector,
// a malformed setting) go to one process-wide error handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace quarvel::otel {

// The value of a setting by name; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvLookup ProcessEnv();
// Reads a fixed set of values.
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> values);

using ErrorHandler = std::function<void(const Error&)>;

// Installs the process-wide error handler; an empty one restores the default, which writes the error's text
// to standard error. The handler may be called from any thread, including the exporter's.
void SetErrorHandler(ErrorHandler handler);
// Passes `err` to the installed handler (nothing for no error).
void HandleError(const Error& err);

}  // namespace quarvel::otel
