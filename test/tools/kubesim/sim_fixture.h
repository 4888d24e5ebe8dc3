// An in-process kubesim on loopback and a small blocking HTTP/1.1 client to drive it: plain requests, and
// watch streams read event by event.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/io_pool.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::tools::kubesim::testing {

using nlohmann::json;

// Collection paths in the default namespace that several tests write to.
inline const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";
inline const std::string kDeployments = "/apis/apps/v1/namespaces/default/deployments";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

// One request per connection; reads give up after two seconds.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& content_type = "application/json", const std::string& accept = "");
  Reply Get(const std::string& target) { return Do("GET", target); }
  Reply Post(const std::string& target, const json& body) { return Do("POST", target, body.dump()); }
  Reply Put(const std::string& target, const json& body) { return Do("PUT", target, body.dump()); }
  Reply Patch(const std::string& target, const json& body, const std::string& type) {
    return Do("PATCH", target, body.dump(), type);
  }
  Reply Delete(const std::string& target, const json& body = nullptr) {
    return Do("DELETE", target, body.is_null() ? "" : body.dump());
  }

  // A watch stream: the response head is read at once; events one at a time.
  class Stream {
   public:
    Stream(boost::asio::io_context& io, uint16_t port, const std::string& target);
    int status() const { return status_; }
    // The next event, or nullopt when the stream ended or nothing came within `wait`.
    std::optional<json> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // True once the server ended the response (last chunk seen), waiting up to `wait` for it.
    bool Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

   private:
    bool Fill(std::chrono::milliseconds wait);
    boost::asio::ip::tcp::socket socket_;
    int status_ = 0;
    std::string raw_;      // bytes read, not yet decoded
    std::string decoded_;  // body bytes decoded from chunks, not yet returned
    bool ended_ = false;
  };
  std::unique_ptr<Stream> Watch(const std::string& target) {
    return std::make_unique<Stream>(io_, port_, target);
  }

 private:
  boost::asio::io_context io_;
  uint16_t port_;
};

class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  // (Re)starts the server with these options (log lines collected, fake clock).
  void StartSim(Options options = {});
  void StopSim();

  Client& client() { return *client_; }
  Server& sim() { return *sim_; }

  // POST of a minimal object; returns the created object (fails the test otherwise).
  json MustCreate(const std::string& collection, const json& obj);
  // The Custom resource definition of a namespaced kind "Widget" (widgets.example.com) served in v1 (and
  // v1beta1), with optional status and scale subresources.
  static json WidgetCrd(bool status, bool scale);

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<Server> sim_;
  std::unique_ptr<Client> client_;
};

}  // namespace quarvel::tools::kubesim::testing
