/*
 * Runs a set of controllers over one API client and one shared informer factory. Start builds the
 * client, then the enabled controllers on the factory, then starts the factory, waits for its
 * caches and only then starts the workers. Stop cancels the context they share and takes things
 * down in a fixed order; the destructor calls it too, so dropping a manager is enough to end it.
 */
#include "tools/kubesim/controllers/manager.h"

#include <fmt/format.h>

#include <utility>

#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "tools/kubesim/controllers/deployment.h"
#include "tools/kubesim/controllers/replicaset.h"

namespace quarvel::tools::kubesim::controllers {

struct ControllerManager::State {
  Context ctx;
  CancelFunc cancel;
  kube::RestClientPtr client;
  std::unique_ptr<kube::SharedInformerFactory> factory;
  std::vector<std::unique_ptr<KeyedController>> controllers;
  bool stopped = false;
};

ControllerManager::ControllerManager(std::unique_ptr<State> state) : state_(std::move(state)) {}

ControllerManager::~ControllerManager() { Stop(); }

Result<std::unique_ptr<ControllerManager>> ControllerManager::Start(boost::asio::any_io_executor executor,
                                                                    kube::RestConfig config,
                                                                    ManagerOptions o) {
  // A clock given on one side only serves both: with just hpa_options.clock set, the Deployment
  // and ReplicaSet controllers run on it too. With both set each keeps its own, and with neither
  // both get the real clock.
  if (!o.clock) o.clock = o.hpa_options.clock ? o.hpa_options.clock : RealClock();
  if (!o.hpa_options.clock) o.hpa_options.clock = o.clock;
  if (config.user_agent.empty()) config.user_agent = "kubesim-controller-manager";
  auto client = kube::RestClient::Make(executor, std::move(config));
  if (!client.ok()) return client.error();
  auto state = std::make_unique<State>();
  std::tie(state->ctx, state->cancel) = WithCancel(Context::Background());
  state->client = *client;
  kube::FactoryOptions fo;
  // Back-offs and resyncs of the watches are plumbing: real time.
  fo.clock = RealClock();
  if (!o.log) fo.logger = log::Logger();
  // Nothing needs a periodic resync: every change comes through a watch, and the HPA has its own period.
  state->factory = std::make_unique<kube::SharedInformerFactory>(*client, Duration::zero(), std::move(fo));
  // From here on m owns the state, so each early error return below destroys m and thereby runs
  // Stop on whatever was built so far.
  std::unique_ptr<ControllerManager> m(new ControllerManager(std::move(state)));
  State& s = *m->state_;

  if (o.replicasets) {
    auto c = ReplicaSetController::Make(*s.factory, s.client, s.ctx, o.clock, o.log);
    if (!c.ok()) return c.error();
    s.controllers.push_back(std::move(c).value());
  }
  if (o.deployments) {
    auto c = DeploymentController::Make(*s.factory, s.client, s.ctx, o.clock, o.log);
    if (!c.ok()) return c.error();
    s.controllers.push_back(std::move(c).value());
  }
  if (o.hpa) {
    auto c = HpaController::Make(*s.factory, s.client, s.ctx, o.hpa_options, o.log);
    if (!c.ok()) return c.error();
    s.controllers.push_back(std::move(c).value());
  }
  // Comes after the controllers are made, so that the informers they take from the factory exist
  // when it starts and the wait below covers them.
  s.factory->Start(s.ctx);
  auto [wait_ctx, wait_cancel] = WithTimeout(s.ctx, o.sync_timeout);
  for (const auto& [resource, synced] : s.factory->WaitForCacheSync(wait_ctx)) {
    if (!synced) {
      wait_cancel();
      return Errorf("controllers: the cache of {} did not sync within {}s", resource,
                    std::chrono::duration_cast<std::chrono::seconds>(o.sync_timeout).count());
    }
  }
  wait_cancel();
  for (auto& c : s.controllers) c->StartWorkers(o.workers);
  return m;
}

void ControllerManager::Stop() {
  // Makes a second call a no-op, such as the destructor's after an explicit Stop.
  if (state_->stopped) return;
  state_->stopped = true;
  // Cancelled first, so that work running under the shared context is told to end before the calls
  // below wait for it.
  state_->cancel();
  for (auto& c : state_->controllers) c->StopWorkers();
  state_->factory->Shutdown();
  // The informers' handlers have returned: nothing reaches the controllers any more.
  state_->controllers.clear();
}

}  // namespace quarvel::tools::kubesim::controllers
