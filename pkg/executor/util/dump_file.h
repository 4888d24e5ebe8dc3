// Debug dump files of the executor.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/log/logger.h"

namespace quarvel::executor::util {

struct DumpFile {
  std::string path;
  std::unique_ptr<std::ofstream> out;
};

// Creates a dump file "quarvel-dump-<unix seconds>.txt" for writing, in a new private directory (mode 0700,
// unpredictable name "quarvel-dump-XXXXXX") under TMPDIR, or "/tmp" when that is unset or empty. The file
// is created exclusively with mode 0600 and without following a symbolic link, so another local user can
// neither read the dump nor make the executor write through a planted link. Logs "creating dump file" with
// the directory under "dump_path".
Result<DumpFile> CreateDumpFile(const log::Logger& logger, const Clock& clock = *RealClock());

}  // namespace quarvel::executor::util
