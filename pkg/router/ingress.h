// Ingress objects for HTTP triggers that ask for one (createingress): one Ingress per trigger, named after
// it, in the router's namespace, whose single rule sends the trigger's host and path to the "router"
// Service on port 80. The trigger watch starts the work for each event; failures are logged and dropped,
// and the next event of the trigger tries again.
//
// The work of one trigger runs in the order of its events: a quick add and delete must not leave an
// Ingress behind because the delete overtook the create.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/core/context.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/router/trigger_set.h"

namespace quarvel::router {

// POD_NAMESPACE, or "quarvel" when unset or empty.
std::string PodNamespace();

// The Ingress (networking.k8s.io/v1) of `trigger` in `ns`.
nlohmann::json GetIngressSpec(const std::string& ns, const v1::HTTPTrigger& trigger);

boost::asio::awaitable<void> CreateIngress(Context ctx, log::Logger logger, std::string ns,
                                           TriggerPtr trigger, kube::RestClientPtr client);
boost::asio::awaitable<void> UpdateIngress(Context ctx, log::Logger logger, std::string ns,
                                           TriggerPtr old_trigger, TriggerPtr new_trigger,
                                           kube::RestClientPtr client);
boost::asio::awaitable<void> DeleteIngress(Context ctx, log::Logger logger, std::string ns,
                                           TriggerPtr trigger, kube::RestClientPtr client);

// Runs the Ingress work of trigger events, one trigger's work after the other.
class IngressManager final : public IngressHooks, public std::enable_shared_from_this<IngressManager> {
 public:
  IngressManager(log::Logger logger, kube::RestClientPtr client, boost::asio::any_io_executor executor,
                 std::string pod_namespace = PodNamespace());

  void Created(TriggerPtr trigger) override;
  void Updated(TriggerPtr old_trigger, TriggerPtr new_trigger) override;
  void Deleted(TriggerPtr trigger) override;

  // Work queued or running (for tests and shutdown).
  size_t pending() const;

 private:
  using Work = std::function<boost::asio::awaitable<void>()>;
  void Enqueue(const v1::HTTPTrigger& trigger, Work work);
  boost::asio::awaitable<void> Drain(std::string key);

  log::Logger logger_;
  kube::RestClientPtr client_;
  boost::asio::any_io_executor executor_;
  std::string pod_namespace_;
  mutable Mutex mu_;
  std::map<std::string, std::deque<Work>> queues_ GUARDED_BY(mu_);
};

}  // namespace quarvel::router
