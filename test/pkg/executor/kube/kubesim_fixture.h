// An in-process kubesim with a REST client of it, for the executor's tests against the Kubernetes API.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/kube/rest/client.h"
#include "test/support/test_paths.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::executor::testing {

class KubesimFixture : public ::testing::Test {
 protected:
  KubesimFixture() {
    pool_.Start();
    tools::kubesim::Options o;
    o.log = [](std::string_view) {};
    o.log_requests = false;
    o.load_dirs = {std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds"};
    sim_ = tools::kubesim::Server::Start(pool_.io_context(), o).value();
    http::ClientOptions co;
    co.proxy = nullptr;
    kube::RestConfig config;
    config.host = sim_->url();
    client_ = kube::RestClient::Make(
                  pool_.io_context().get_executor(), config,
                  {.transport = http::Client::Make(pool_.io_context().get_executor(), co).value()})
                  .value();
  }
  ~KubesimFixture() override {
    client_.reset();
    EXPECT_FALSE(sim_->Shutdown());
    pool_.Stop();
    pool_.Join();
  }

  // Runs a coroutine to its end on the pool (its result must be default-constructible: wrap Result in a
  // lambda that unpacks it).
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    auto f = boost::asio::co_spawn(pool_.io_context(), std::move(aw), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return f.get();
  }
  void Apply(const nlohmann::json& obj) {
    Error err = sim_->Apply(obj.dump());
    ASSERT_FALSE(err) << err.Text();
  }
  // The object, or null when it is gone.
  nlohmann::json GetObj(const kube::Resource& r, std::string ns, std::string name) {
    return Run([](kube::RestClientPtr c, const kube::Resource* res, std::string n,
                  std::string nm) -> boost::asio::awaitable<nlohmann::json> {
      Result<nlohmann::json> got = co_await c->Get(Context::Background(), *res, n, nm);
      if (!got.ok() && !kube::IsNotFound(got.error())) ADD_FAILURE() << got.error().Text();
      co_return got.ok() ? *got : nlohmann::json();
    }(client_, &r, std::move(ns), std::move(name)));
  }

  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::unique_ptr<tools::kubesim::Server> sim_;
  kube::RestClientPtr client_;
};

}  // namespace quarvel::executor::testing
