#include "lib/kube/workqueue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::kube::workqueue {
namespace {

using ::testing::ElementsAre;

// Takes every waiting item without blocking.
std::vector<std::string> Drain(Queue<std::string>& q) {
  std::vector<std::string> out;
  while (q.Len() > 0) {
    auto [item, shutdown] = q.Get();
    EXPECT_FALSE(shutdown);
    out.push_back(item);
  }
  return out;
}

TEST(QueueTest, DuplicatesCollapseAndOrderIsFirstAdded) {
  Queue<std::string> q("test");
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_THAT(Drain(q), ElementsAre("a", "b"));
  EXPECT_EQ(q.name(), "test");
}

TEST(QueueTest, AnItemAddedWhileProcessingIsQueuedAgainOnlyAfterDone) {
  Queue<std::string> q;
  q.Add("a");
  auto [item, shutdown] = q.Get();
  ASSERT_EQ(item, "a");
  q.Add("a");
  q.Add("a");
  q.Add("b");
  // "a" must not reach a second worker while the first still has it.
  EXPECT_THAT(Drain(q), ElementsAre("b"));
  q.Done("b");
  q.Done("a");
  EXPECT_THAT(Drain(q), ElementsAre("a"));  // once, however often it was added
  q.Done("a");
  EXPECT_EQ(q.Len(), 0u);
  // Done of an item that was not added again leaves nothing behind.
  q.Add("c");
  EXPECT_THAT(Drain(q), ElementsAre("c"));
  q.Done("c");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueTest, TryGetTakesLikeGetWithoutWaiting) {
  Queue<std::string> q;
  EXPECT_FALSE(q.TryGet().has_value());
  q.Add("a");
  auto got = q.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("a", got->item);
  q.Add("a");  // being processed: held back until Done
  EXPECT_FALSE(q.TryGet().has_value());
  q.Done("a");
  got = q.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("a", got->item);
  q.ShutDown();
  got = q.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->shutdown);
}

TEST(QueueTest, ShutDownWakesBlockedWorkersAfterTheWaitingItems) {
  Queue<std::string> q;
  auto blocked = std::async(std::launch::async, [&] { return q.Get(); });
  q.Add("first");
  EXPECT_EQ(blocked.get().item, "first");  // a blocked Get wakes for an Add

  auto waiting = std::async(std::launch::async, [&] { return q.Get(); });
  q.ShutDown();
  GetResult<std::string> woken = waiting.get();
  EXPECT_TRUE(woken.shutdown);
  EXPECT_TRUE(q.ShuttingDown());

  Queue<std::string> q2;
  q2.Add("left");
  q2.ShutDown();
  q2.Add("ignored");
  auto [item, shutdown] = q2.Get();
  EXPECT_EQ(item, "left");  // items waiting at shutdown are still handed out
  EXPECT_FALSE(shutdown);
  EXPECT_TRUE(q2.Get().shutdown);
}

TEST(QueueTest, ShutDownWithDrainWaitsForItemsBeingProcessed) {
  Queue<std::string> q;
  q.Add("a");
  ASSERT_EQ(q.Get().item, "a");
  std::atomic<bool> returned{false};
  std::thread drainer([&] {
    q.ShutDownWithDrain();
    returned = true;
  });
  while (!q.ShuttingDown()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  q.Done("a");
  drainer.join();
  EXPECT_TRUE(returned.load());
}

// Several workers and producers: no key is ever held by two workers at once, and every key is processed
// after its last addition.
TEST(QueueTest, WorkersNeverShareAKeyAndSeeEveryLastAddition) {
  Queue<int> q;
  constexpr int kKeys = 16;
  constexpr int kAddsPerProducer = 2000;
  std::mutex mu;
  std::map<int, int> in_flight;
  std::map<int, int> added;      // additions per key
  std::map<int, int> processed;  // additions per key seen done by a worker that started after them
  std::atomic<bool> overlap{false};

  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (true) {
        auto [key, shutdown] = q.Get();
        if (shutdown) return;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (in_flight[key]++ != 0) overlap = true;
          processed[key] = added[key];
        }
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> lock(mu);
          --in_flight[key];
        }
        q.Done(key);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kAddsPerProducer; ++i) {
        const int key = (i * 7 + p) % kKeys;
        {
          std::lock_guard<std::mutex> lock(mu);
          ++added[key];
        }
        q.Add(key);
      }
    });
  }
  for (auto& t : producers) t.join();
  q.ShutDownWithDrain();
  for (auto& t : workers) t.join();

  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(processed, added);
}

// Shared pointers are the same item when they point at the same object.
TEST(QueueTest, QueuesObjectsByIdentity) {
  Queue<std::shared_ptr<const std::string>> q;
  auto one = std::make_shared<const std::string>("env");
  auto other = std::make_shared<const std::string>("env");
  q.Add(one);
  q.Add(one);
  q.Add(other);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Get().item, one);
}

}  // namespace
}  // namespace quarvel::kube::workqueue
