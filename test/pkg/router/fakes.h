// Test doubles the router's tests share: function caches held in a map, and records built in a line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/apis/core/v1/types.h"
#include "pkg/router/function_reference_resolver.h"

namespace quarvel::router::testing {

inline FunctionPtr MakeFunction(std::string ns, std::string name, std::string rv = "1",
                                std::string executor_type = v1::ExecutorTypeNewdeploy, int64_t timeout = 0) {
  auto fn = std::make_shared<v1::Function>();
  fn->metadata.namespace_ = std::move(ns);
  fn->metadata.name = std::move(name);
  fn->metadata.resource_version = std::move(rv);
  fn->metadata.uid = "uid-" + fn->metadata.name;
  fn->spec.invoke_strategy.execution_strategy.executor_type = std::move(executor_type);
  fn->spec.function_timeout = timeout;
  return fn;
}

inline v1::HTTPTrigger NameTrigger(std::string ns, std::string name, std::string fn, std::string rv = "1") {
  v1::HTTPTrigger t;
  t.metadata.namespace_ = std::move(ns);
  t.metadata.name = std::move(name);
  t.metadata.resource_version = std::move(rv);
  t.spec.function_reference.type = v1::FunctionReferenceTypeFunctionName;
  t.spec.function_reference.name = std::move(fn);
  return t;
}

class MapFunctionCaches final : public FunctionCaches {
 public:
  void AddNamespace(const std::string& ns) {
    std::lock_guard lock(mu_);
    functions_[ns];
  }
  void Put(FunctionPtr fn) {
    std::lock_guard lock(mu_);
    functions_[fn->metadata.namespace_][fn->metadata.name] = std::move(fn);
  }
  void Remove(const std::string& ns, const std::string& name) {
    std::lock_guard lock(mu_);
    functions_[ns].erase(name);
  }
  bool HasNamespace(const std::string& ns) const override {
    std::lock_guard lock(mu_);
    return functions_.contains(ns);
  }
  Result<FunctionPtr> Get(const std::string& ns, const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto n = functions_.find(ns);
    if (n == functions_.end()) return FunctionPtr();
    auto f = n->second.find(name);
    return f == n->second.end() ? FunctionPtr() : f->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, FunctionPtr>> functions_;
};

}  // namespace quarvel::router::testing

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "lib/core/asio_context.h"
#include "pkg/error/error.h"
#include "pkg/executor/client/client.h"
#include "test/support/eventually.h"

namespace quarvel::router::testing {

// The executor client's seam: answers address requests from a script (or one fixed answer), and records
// every call. An answer may be held until the test releases it, to line up concurrent callers.
class FakeExecutor final : public executor::client::ClientInterface {
 public:
  struct Answer {
    std::string address;
    Error error;  // when set, the call fails with it
  };

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    fixed_ = std::move(a);
  }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Calls wait until Release() while held.
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

  int lookups() const { return lookups_; }
  std::vector<std::string> taps() const {
    std::lock_guard lock(mu_);
    return taps_;
  }
  std::vector<std::string> untaps() const {
    std::lock_guard lock(mu_);
    return untaps_;
  }
  // The deadline of the last lookup's context.
  std::optional<WallTime> last_deadline() const {
    std::lock_guard lock(mu_);
    return last_deadline_;
  }

  boost::asio::awaitable<Result<std::string>> GetServiceForFunction(
      Context ctx, std::shared_ptr<const v1::Function>) override {
    ++lookups_;
    {
      std::lock_guard lock(mu_);
      last_deadline_ = ctx.Deadline();
    }
    while (held_) {
      Error err = co_await SleepFor(Context::Background(), std::chrono::milliseconds(1));
      if (err) co_return err;
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      } else {
        a = fixed_;
      }
    }
    if (a.error) co_return a.error;
    co_return a.address;
  }
  void TapService(const v1::ObjectMeta& meta, const std::string&, const std::string& url) override {
    std::lock_guard lock(mu_);
    taps_.push_back(meta.name + " " + url);
  }
  boost::asio::awaitable<Error> UnTapService(Context, v1::ObjectMeta meta, std::string,
                                             std::string url) override {
    std::lock_guard lock(mu_);
    untaps_.push_back(meta.name + " " + url);
    co_return Error();
  }

 private:
  mutable std::mutex mu_;
  Answer fixed_;
  std::deque<Answer> script_;
  std::atomic<bool> held_{false};
  std::atomic<int> lookups_{0};
  std::vector<std::string> taps_;
  std::vector<std::string> untaps_;
  std::optional<WallTime> last_deadline_;
};

inline Error TooManyRequests() {
  return error::MakeError(error::ErrorTooManyRequests, "slow down").ToError();
}

}  // namespace quarvel::router::testing
