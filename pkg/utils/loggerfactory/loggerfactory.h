// The logger every service logs through.
#pragma once

#include "lib/log/logger.h"

namespace quarvel::utils::loggerfactory {

// A new logger on standard error with sampling counters of its own. DEBUG_ENV, read now, picks the mode:
// a true boolean ("1", "t", "T", "true", "TRUE", "True") gives development mode (console lines, debug and
// up, stack traces from warn, no sampling); anything else, unset or unparsable included, production mode
// (JSON, info and up, stack traces from error, 100 then every 100th per level and message each second).
log::Logger GetLogger();

}  // namespace quarvel::utils::loggerfactory
