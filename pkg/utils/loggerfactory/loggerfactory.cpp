#include "pkg/utils/loggerfactory/loggerfactory.h"

#include <cstdlib>

#include "lib/core/strconv.h"

namespace quarvel::utils::loggerfactory {

log::Logger GetLogger() {
  const char* debug = std::getenv("DEBUG_ENV");
  Result<bool> development = strconv::ParseBool(debug != nullptr ? debug : "");
  // Both modes stamp entries with ISO-8601 time, the only form our encoders write.
  return log::New(development.ok() && *development ? log::DevelopmentConfig() : log::ProductionConfig());
}

}  // namespace quarvel::utils::loggerfactory
