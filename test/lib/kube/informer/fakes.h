// Test doubles for informers: a lister-watcher whose lists are scripted and whose watches the test feeds
// event by event, and a handler that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/kube/informer/informer.h"

namespace quarvel::kube::testing {

using nlohmann::json;
namespace asio = boost::asio;

inline json Obj(const std::string& ns, const std::string& name, const std::string& rv,
                json labels = json::object()) {
  json meta = {{"name", name}, {"resourceVersion", rv}, {"labels", std::move(labels)}};
  if (!ns.empty()) meta["namespace"] = ns;
  return {{"metadata", std::move(meta)}};
}

inline json List(const std::string& rv, std::vector<json> items, const std::string& cont = "") {
  json meta = {{"resourceVersion", rv}};
  if (!cont.empty()) meta["continue"] = cont;
  return {{"kind", "List"}, {"metadata", std::move(meta)}, {"items", std::move(items)}};
}

inline Error StatusErr(int code, const std::string& reason, const std::string& message) {
  return Error(std::make_shared<StatusError>(code, reason, message, ""));
}

// Runs `fn` when it goes out of scope: stops what a test started also when an assertion returns early.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

// One watch the informer opened: the test sends it events, ends it or breaks it.
class FakeWatch {
 public:
  FakeWatch(asio::any_io_executor ex, ListOptions opts)
      : pipe_(std::make_shared<Pipe>(ex)), opts_(std::move(opts)) {}

  const ListOptions& options() const { return opts_; }

  void Send(const std::string& type, const json& obj) {
    Raw(json{{"type", type}, {"object", obj}}.dump() + "\n");
  }
  void SendStatus(int code, const std::string& reason, const std::string& message) {
    Send("ERROR", {{"kind", "Status"},
                   {"status", "Failure"},
                   {"code", code},
                   {"reason", reason},
                   {"message", message}});
  }
  void Raw(std::string bytes) { Push({}, std::move(bytes)); }
  // The server ends the stream normally.
  void End() { Push(asio::error::eof, {}); }
  // The connection breaks.
  void Break() { Push(asio::error::connection_reset, {}); }

  std::unique_ptr<WatchStream> Stream(Context ctx) {
    http::Response resp;
    resp.status = 200;
    resp.body = http::Body(std::make_unique<Source>(pipe_), std::nullopt);
    return std::make_unique<WatchStream>(std::move(resp), std::move(ctx));
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  struct Pipe {
    explicit Pipe(asio::any_io_executor ex) : channel(ex, 1024) {}
    Channel channel;
  };

  class Source final : public http::BodySource {
   public:
    explicit Source(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
    asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
      while (pending_.empty()) {
        if (end_) co_return end_.Text() == "eof" ? Result<size_t>(size_t{0}) : Result<size_t>(end_);
        auto [ec, chunk] = co_await pipe_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
          end_ = New("eof");
        } else if (ec) {
          co_return New("read: " + ec.message());
        } else {
          pending_ = std::move(chunk);
        }
      }
      size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.data(), n, buf.data());
      pending_.erase(0, n);
      co_return n;
    }

   private:
    std::shared_ptr<Pipe> pipe_;
    std::string pending_;
    Error end_;
  };

  void Push(boost::system::error_code ec, std::string bytes) {
    ASSERT_TRUE(pipe_->channel.try_send(ec, std::move(bytes)));
  }

  std::shared_ptr<Pipe> pipe_;
  ListOptions opts_;
};

class FakeListerWatcher final : public ListerWatcher {
 public:
  explicit FakeListerWatcher(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The answers of the next lists, in order; a list with none left fails.
  void PushList(Result<json> answer) {
    std::lock_guard lock(mu_);
    lists_.push_back(std::move(answer));
  }
  // The next watch fails with this instead of opening.
  void FailNextWatch(Error err) {
    std::lock_guard lock(mu_);
    watch_errors_.push_back(std::move(err));
  }

  // The options of the lists asked for so far.
  std::vector<ListOptions> ListCalls() const {
    std::lock_guard lock(mu_);
    return list_calls_;
  }
  size_t WatchCalls() const {
    std::lock_guard lock(mu_);
    return watch_calls_;
  }
  // Waits (at most five seconds) until `n` lists were asked for.
  bool WaitLists(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return list_calls_.size() >= n; });
  }
  // The n-th watch opened (from 0), waiting for it at most five seconds; null if it does not come.
  std::shared_ptr<FakeWatch> WaitWatch(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return watches_.size() > n; });
    return watches_.size() > n ? watches_[n] : nullptr;
  }

  asio::awaitable<Result<json>> List(Context, ListOptions opts) override {
    std::lock_guard lock(mu_);
    list_calls_.push_back(opts);
    cv_.notify_all();
    if (lists_.empty()) co_return New("no list scripted");
    Result<json> answer = std::move(lists_.front());
    lists_.pop_front();
    co_return answer;
  }

  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(Context ctx, ListOptions opts) override {
    std::lock_guard lock(mu_);
    ++watch_calls_;
    cv_.notify_all();
    if (!watch_errors_.empty()) {
      Error err = watch_errors_.front();
      watch_errors_.pop_front();
      co_return err;
    }
    auto w = std::make_shared<FakeWatch>(ex_, opts);
    watches_.push_back(w);
    co_return w->Stream(std::move(ctx));
  }

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<json>> lists_;
  std::deque<Error> watch_errors_;
  std::vector<ListOptions> list_calls_;
  size_t watch_calls_ = 0;
  std::vector<std::shared_ptr<FakeWatch>> watches_;
};

// Records handler calls as text: "add ns/a 1 initial", "add ns/a 1", "update ns/a 1->2", "delete ns/a 2",
// "tombstone ns/a 2" (the last resourceVersion known).
class Recorder {
 public:
  ResourceEventHandlerFuncs Funcs() {
    return {
        .add_func =
            [this](const ObjectPtr& o, bool initial) {
              Record("add " + Key(o) + " " + Rv(o) + (initial ? " initial" : ""), o, o);
            },
        .update_func =
            [this](const ObjectPtr& a, const ObjectPtr& b) {
              Record("update " + Key(b) + " " + Rv(a) + "->" + Rv(b), a, b);
            },
        .delete_func =
            [this](const DeleteEvent& e) {
              if (const auto* t = std::get_if<DeletedFinalStateUnknown>(&e)) {
                Record("tombstone " + t->key + " " + Rv(t->obj), t->obj, t->obj);
              } else {
                const ObjectPtr& o = std::get<ObjectPtr>(e);
                Record("delete " + Key(o) + " " + Rv(o), o, o);
              }
            },
    };
  }

  // The events so far once there are at least `n` (waiting at most five seconds for them).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // For each update: whether old and new were the same object.
  std::vector<bool> SameObject() {
    std::lock_guard lock(mu_);
    return same_;
  }

  static std::string Key(const ObjectPtr& o) { return MetaNamespaceKeyFunc(o->raw).value_or("?"); }
  static std::string Rv(const ObjectPtr& o) {
    return o->raw["metadata"].value("resourceVersion", std::string("?"));
  }

 private:
  void Record(std::string text, const ObjectPtr& a, const ObjectPtr& b) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(text));
    same_.push_back(a == b);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<bool> same_;
};

}  // namespace quarvel::kube::testing
