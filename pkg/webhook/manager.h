// The controller manager the admission webhook runs on: it holds the hooks by path and, when run, serves
// them over HTTPS and the process's metrics over HTTP until its context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/core/result.h"
#include "lib/log/logger.h"
#include "pkg/webhook/admission.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::webhook {

// Where the manager serves, once it listens.
struct Listening {
  std::uint16_t webhook_port = 0;
  // The metrics server's bound address, "ip:port".
  std::string metrics_address;
};

struct ManagerOptions {
  // The hooks' port, on every interface; 0 picks a free one.
  int port = 0;
  // Directory with "tls.crt" (certificate chain) and "tls.key", both PEM.
  std::string cert_dir;
  // Listen address of the metrics server (":8080" form).
  std::string metrics_address;
  // Reports problems of the servers that have no request to answer.
  log::Logger logger;
  // Called once both servers listen.
  std::function<void(const Listening&)> on_listening;
};

// Largest admission request body taken. The API server takes request bodies of up to 3 MiB, and the review
// of an UPDATE carries two objects of that size (`object` and `oldObject`), plus the review's own fields.
inline constexpr std::uint64_t kMaxAdmissionBodyBytes = 2 * 3 * 1024 * 1024 + 64 * 1024;

class Manager final {
 public:
  // Fails on options that cannot be served (a port outside 0..65535, no certificate directory).
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves `handler` at `path` (POST). A path can be registered once.
  Error Register(std::string path, AdmissionHandler handler);
  // Listens (TLS certificate and key read now, and again whenever either file changes), serves until `ctx`
  // ends, then shuts both servers down.
  // Blocks the calling thread, which must not be one of `io`'s. Fails when either server cannot listen.
  Error Run(const Context& ctx, boost::asio::io_context& io);

 private:
  explicit Manager(ManagerOptions options) : options_(std::move(options)) {}

  ManagerOptions options_;
  std::map<std::string, AdmissionHandler, std::less<>> hooks_;
};

// What hook types implement to register themselves with a manager.
class WebhookInjector {
 public:
  virtual ~WebhookInjector() = default;
  virtual Error SetupWebhookWithManager(Manager& manager) const = 0;
};

// Registers a defaulting hook at MutatePath(kind) and a validating hook at ValidatePath(kind).
Error RegisterKindWebhooks(Manager& manager, std::string_view kind,
                           std::shared_ptr<const CustomDefaulter> defaulter,
                           std::shared_ptr<const CustomValidator> validator);

}  // namespace quarvel::webhook
