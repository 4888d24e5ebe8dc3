// The HTTP face of kubesim: routes Kubernetes REST paths to the store, serves discovery, streams watches
// and answers access reviews from the allow list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/message.h"
#include "tools/kubesim/apiserver/admission.h"
#include "tools/kubesim/apiserver/store.h"

namespace quarvel::tools::kubesim {

struct Route;

struct AccessRule {
  std::string subject;
  std::string verb;
  std::string group;
  std::string resource;
  std::string text;
};

// "SUBJECT:VERB:GROUP/RESOURCE"; the subject may hold colons ("system:serviceaccount:ns:name").
Result<AccessRule> ParseAccessRule(std::string_view text);

class Api final {
 public:
  struct Options {
    Store* store = nullptr;
    ClockPtr clock;
    Duration bookmark_interval = std::chrono::seconds(60);
    std::function<void(std::string_view)> log;
    bool log_requests = true;
    // Makes the store's changes so far durable, then calls back (on another thread); a write is answered
    // only after that. Unset: no durability.
    std::function<void(std::function<void(Error)>)> sync;
    // Asked before creates, updates and deletes are stored. Unset: no admission.
    std::shared_ptr<Admission> admission;
  };

  explicit Api(Options options) : opts_(std::move(options)) {}

  void AddRule(AccessRule rule);
  http::asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& req);

 private:
  struct Call;
  Error Resolve(Call& call, const std::vector<std::string>& segs, const Route& route) const;
  http::asio::awaitable<void> ServeResource(Call& call);
  // Every non-streaming answer: the status to answer with on success, and the body or the error.
  // `admitted`: the object admission let through, written instead of the one the body describes.
  std::pair<int, Result<json>> Dispatch(Call& call, const std::string& body, const json* admitted);
  // Dispatch, after the admission webhooks had their say when some are registered for the request.
  http::asio::awaitable<std::pair<int, Result<json>>> AdmitAndDispatch(Call& call, const std::string& body);
  http::asio::awaitable<void> ServeWatch(Call& call);
  Result<json> Review(const Target& t, const json& body);
  bool Allowed(const json& spec, const std::string& ns, std::string& reason) const;

  Options opts_;
  mutable Mutex mu_;
  std::vector<AccessRule> rules_ GUARDED_BY(mu_);
};

}  // namespace quarvel::tools::kubesim
