// A scripted executor type for tests of the executor core, its API and its client.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/notification.h"
#include "pkg/error/error.h"
#include "pkg/executor/executortype/executor_type.h"

namespace quarvel::executor::testing {

using fscache::FuncSvc;

// Records most calls as text and answers from what the test has set. The mutex guards the call
// list, the cache and the two errors that have setters, since requests run on pool threads. The
// gate pointer and the public fields are not guarded, so set them before starting the requests
// that read them.
class FakeExecutorType final : public executortype::ExecutorType {
 public:
  explicit FakeExecutorType(std::string name) : name_(std::move(name)) {}

  // Creations wait until the gate is opened (open from the start unless closed).
  void CloseGate() { gate_ = std::make_shared<Notification>(); }
  // Wakes the creations that wait on the current gate. One that started before CloseGate put in a
  // new gate still holds the old one and is not released by this.
  void OpenGate() { gate_->Notify(); }
  // The next creations fail with this error (none: succeed).
  void FailCreations(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    create_error_ = std::move(err);
  }
  // What the cache of a pool-manager-like type answers when nothing was created (default: not found).
  void SetCacheAnswer(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    cache_error_ = std::move(err);
  }
  void SetValid(bool valid) { valid_ = valid; }

  int creations() const { return creations_.load(); }
  // Counts creations on entry, before the gate, while creations() counts those that got past it,
  // including ones that then failed. A held creation therefore shows here only.
  int creations_started() const { return started_.load(); }
  // Returns a copy made under the lock, so a test can search it while requests go on adding calls.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Error AddNamespace(const Context&, const std::string& ns, utils::manager::Interface&) override {
    Record("AddNamespace " + ns);
    return add_namespace_error_;
  }
  void AdoptExistingResources(const Context&) override { Record("Adopt"); }
  void CleanupOldExecutorObjects(const Context& ctx) override {
    Record("Cleanup");
    // Blocks the calling thread, unlike the gate of GetFuncSvc, which only suspends a coroutine.
    if (cleanup_gate_) cleanup_gate_->WaitBlocking(ctx);
  }
  void DeleteFuncSvcFromCache(const Context&, const FuncSvc& fsvc) override {
    // Record takes and releases the mutex itself, so it must run before the lock below; std::mutex
    // cannot be locked twice by one thread.
    Record("Delete " + fsvc.address);
    std::lock_guard<std::mutex> lock(mu_);
    // Removes by uid, whatever address the entry holds; an unknown uid changes nothing.
    cached_.erase(fsvc.function->uid);
  }
  Error DumpDebugInfo(const Context&) override {
    Record("Dump");
    return dump_error_;
  }
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvc(Context ctx,
                                                                 executortype::FunctionPtr fn) override {
    // Raised before the wait so that a test can see a creation that is held at the gate.
    ++started_;
    // The local copy keeps this gate alive during the wait, even if CloseGate replaces the member
    // meanwhile.
    std::shared_ptr<Notification> gate = gate_;
    Error waited = co_await gate->Wait(ctx);
    // When the context ends first, the call is not recorded and uses up no creation number.
    if (waited) co_return executortype::FuncSvcResult{nullptr, ctx.Cause()};
    const int n = ++creations_;
    // Taken after the last suspension, since a mutex must not be held while a coroutine may resume
    // on another thread. The call is added directly below because Record would lock again.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("GetFuncSvc " + fn->metadata.name);
    // The error set by the test comes before the scripted names, so it also applies to "broken"
    // and "gone".
    if (create_error_) co_return executortype::FuncSvcResult{nullptr, create_error_};
    if (fn->metadata.name == "broken") co_return executortype::FuncSvcResult{nullptr, New("boom")};
    if (fn->metadata.name == "gone") {
      co_return executortype::FuncSvcResult{nullptr,
                                            error::MakeError(error::ErrorNotFound, "key 'x' not found")};
    }
    auto svc = std::make_shared<FuncSvc>();
    svc->name = fn->metadata.name;
    svc->function = std::make_shared<v1::ObjectMeta>(fn->metadata);
    // The number is counted per fake: the first creation of "hello" in "ns" gives "hello-1.ns",
    // the next one "hello-2.ns".
    svc->address = fn->metadata.name + "-" + std::to_string(n) + "." + fn->metadata.namespace_;
    svc->executor = name_;
    // Keyed by uid alone, so a later creation for another version of the function replaces the
    // entry.
    cached_[fn->metadata.uid] = svc;
    co_return executortype::FuncSvcResult{svc, Error()};
  }
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvcFromCache(
      Context, executortype::FunctionPtr fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++cache_lookups_;
    auto it = cached_.find(fn->metadata.uid);
    // A stored service wins over the scripted refusals below, and the resource version is not
    // compared.
    if (it != cached_.end()) co_return executortype::FuncSvcResult{it->second, Error()};
    if (cache_error_) co_return executortype::FuncSvcResult{nullptr, cache_error_};
    if (fn->metadata.name == "busy") {
      co_return executortype::FuncSvcResult{
          nullptr,
          error::MakeError(error::ErrorTooManyRequests, "function 'busy' concurrency '1' limit reached.")};
    }
    co_return executortype::FuncSvcResult{
        nullptr, error::MakeError(error::ErrorNotFound, "key '" + fn->metadata.uid + "' not found")};
  }
  std::string GetTypeName(const Context&) override { return name_; }
  bool IsValid(const Context&, const FuncSvc&) override { return valid_; }
  void MarkSpecializationFailure(const Context&, const v1::ObjectMeta& meta) override {
    Record("MarkSpecializationFailure " + meta.name);
  }
  Error RefreshFuncPods(const Context&, const log::Logger&, const v1::Function& fn) override {
    Record("RefreshFuncPods " + fn.metadata.name);
    return refresh_error_;
  }
  void Run(const Context&, utils::manager::Interface&) override { Record("Run"); }
  Error TapService(const Context&, const std::string& address) override {
    Record("Tap " + address);
    if (address.find("missing") != std::string::npos) {
      return error::MakeError(error::ErrorNotFound, "key '" + address + "' not found");
    }
    return Error();
  }
  void UnTapService(const Context&, const v1::ObjectMeta& meta, const std::string& address) override {
    Record("UnTap " + meta.name + " " + address);
  }

  Error add_namespace_error_;
  // When set, clean-up blocks until it is raised (or its context ends).
  std::shared_ptr<Notification> cleanup_gate_;
  Error dump_error_;
  Error refresh_error_;

 private:
  // Must be called without the mutex held.
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  const std::string name_;
  // Starts with a gate that is already raised, so creations run straight through until CloseGate
  // is called.
  std::shared_ptr<Notification> gate_ = [] {
    auto open = std::make_shared<Notification>();
    open->Notify();
    return open;
  }();
  std::atomic<bool> valid_{true};
  std::atomic<int> creations_{0};
  std::atomic<int> started_{0};
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  int cache_lookups_ = 0;
  Error create_error_;
  Error cache_error_;
  std::map<std::string, executortype::FuncSvcPtr> cached_;
  std::vector<std::string> calls_;
};

}  // namespace quarvel::executor::testing
