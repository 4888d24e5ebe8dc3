// What kubesim's controllers share: a keyed work loop, blocking calls through the REST client, and the
// small readers of pods, owners, selectors and conditions every controller needs.
//
// A controller watches through informers, files the keys of the objects to reconcile in a rate-limited
// work queue, and reconciles each key on a worker thread of its own, one worker per key at a time. A sync
// that fails is retried with the queue's back-off. Writes go through the API server (PUT with the
// resourceVersion the cache holds), so a decision taken on a stale cache ends in a conflict and a retry,
// never in a lost update.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/labels/selector.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/workqueue/rate_limiting_queue.h"

namespace quarvel::tools::kubesim::controllers {

using nlohmann::json;
using LogFunc = std::function<void(std::string_view)>;

// The keyed work loop. Subclasses enqueue "namespace/name" keys from their informers' handlers and
// implement Sync.
class KeyedController {
 public:
  virtual ~KeyedController();
  KeyedController(const KeyedController&) = delete;
  KeyedController& operator=(const KeyedController&) = delete;

  // Starts `workers` threads on the queue.
  void StartWorkers(int workers);
  // Shuts the queue down and joins the workers (their syncs in progress finish first).
  void StopWorkers();

 protected:
  // `ctx` ends every call the syncs make. The queue's delays (retries of failed syncs, EnqueueAfter) run on
  // `queue_clock`.
  KeyedController(std::string name, kube::RestClientPtr client, Context ctx, LogFunc log,
                  ClockPtr queue_clock);

  // Reconciles one key; an error is logged and the key retried with back-off.
  virtual Error Sync(const std::string& key) = 0;

  void Enqueue(const std::string& key) { queue_->Add(key); }
  void EnqueueAfter(const std::string& key, Duration delay) { queue_->AddAfter(key, delay); }
  // Files the key once `delay` has passed on `clock` (the queue's own delays run on the queue's clock).
  void EnqueueAfterOn(const ClockPtr& clock, const std::string& key, Duration delay);
  void EnqueueObject(const json& obj);
  void Log(std::string_view text) const;

  // Claims the objects of `resource` among `candidates` (of the owner's namespace) as a cluster's
  // controllers do: those `owner` controls and `selector` matches are its; orphans the selector matches
  // are adopted (a controller owner reference added, once a fresh read shows the owner alive) and objects
  // it controls that the selector no longer matches are released (the reference removed). Returns what
  // the owner controls afterwards; objects being deleted are neither adopted nor released.
  Result<std::vector<json>> Claim(const json& owner, const kube::Resource& owner_resource,
                                  std::string_view owner_api_version, std::string_view owner_kind,
                                  const kube::labels::Selector& selector, const kube::Resource& resource,
                                  const std::vector<kube::ObjectPtr>& candidates);
  // The keys of the objects of `owners` (in `obj`'s namespace) whose spec.selector matches `obj`'s labels.
  static std::vector<std::string> MatchingOwners(const kube::SharedIndexInformerPtr& owners, const json& obj);

  // Runs one call of the REST client to its end from a worker thread.
  template <typename T>
  T Call(boost::asio::awaitable<T> aw) const {
    // (The future needs a default-constructible value; Result has none.)
    auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(a);
    };
    return *boost::asio::co_spawn(client_->executor(), wrap(std::move(aw)), boost::asio::use_future).get();
  }

  const std::string name_;
  const kube::RestClientPtr client_;
  const Context ctx_;

 private:
  void Work();

  LogFunc log_;
  // Shared with timers of EnqueueAfterOn, which may fire after the controller is gone.
  std::shared_ptr<kube::workqueue::RateLimitingQueue<std::string>> queue_;
  std::vector<std::thread> workers_;
};

// The selector of a LabelSelector object ({matchLabels, matchExpressions}); an empty or absent one
// matches nothing, as the workload controllers read it (an error says why it is unusable).
Result<kube::labels::Selector> SelectorFromLabelSelector(const json& label_selector);

// Whether the selector matches the object's labels.
bool SelectorMatches(const kube::labels::Selector& selector, const json& obj);

// Whether the pod's Ready condition is True.
bool IsPodReady(const json& pod);
// Ready and neither being deleted nor finished (Succeeded/Failed).
bool IsPodActive(const json& pod);

// The key of an object, "" when it has none.
std::string KeyOf(const json& obj);

// The condition of that type in status.conditions, or null.
const json* FindCondition(const json& status, std::string_view type);
// Sets a condition; lastTransitionTime changes only when the status does, lastUpdateTime (when
// `with_update_time`) whenever anything does.
void SetCondition(json& status, std::string_view type, std::string_view condition_status,
                  std::string_view reason, std::string_view message, const std::string& now,
                  bool with_update_time);

int64_t IntAt(const json& obj, const json::json_pointer& path, int64_t fallback);
// The string at a JSON pointer ("/metadata/name"), "" when it is absent or not a string.
std::string StringAt(const json& obj, const char* pointer);

}  // namespace quarvel::tools::kubesim::controllers
