// Small operations the executor, its executor types and the builder manager share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/notification.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor::util {

// Counts tasks; Wait ends once as many Done calls as Add counted have been made.
class WaitGroup final {
 public:
  void Add(int n);
  void Done();
  // Raised when the count returns to zero after Add.
  const std::shared_ptr<Notification>& done() const { return done_; }

 private:
  Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Notification> done_ = std::make_shared<Notification>();
};

// Blocks until the group is done or `timeout` has passed on `clock`, whichever comes first; the caller
// learns nothing about which. Tasks still running after a timeout go on by themselves.
void WaitTimeout(const WaitGroup& group, Duration timeout, ClockPtr clock = RealClock());

// The sentinel of a patch file that does not exist (test it with `Is`).
const Error& FileNotExist();

// The pod spec of a YAML file, as Kubernetes JSON. A missing file gives FileNotExist(); a file that cannot
// be read gives "error reading YAML file <path>: <cause>". The document is decoded strictly: a key repeated
// within one mapping, or a pod spec or container field that does not exist, is an error (and no partly
// decoded spec comes back, so a caller cannot apply half a patch).
Result<nlohmann::json> GetSpecFromConfigMap(const std::string& path);

// The idle-reaper period of an executor type, in seconds: "<TYPE>_OBJECT_REAPER_INTERVAL", then
// OBJECT_REAPER_INTERVAL, the first that reads as an unsigned 32-bit decimal number (each failure logged at
// debug level "Failed to parse <name>"), else `default_seconds`. 0 reads as 1: a period of zero would make
// the reaper loop spin.
uint32_t GetObjectReaperInterval(const log::Logger& logger, const std::string& executor_type,
                                 uint32_t default_seconds);

// The env-from sources of a function's ConfigMaps, then its Secrets, in reference order, each naming the
// object only. Every referenced object must be in the function's own namespace ("function should not
// reference config map of different namespace", "... secret of ...") and readable (the API error as it is).
boost::asio::awaitable<Result<nlohmann::json>> ConvertConfigSecrets(Context ctx, v1::Function fn,
                                                                    kube::RestClientPtr client);

}  // namespace quarvel::executor::util
