/*
 * Runs scripted sequences of calls against the pool cache and checks both the answers and the
 * counters of the group they touch. A get either receives a pod, is told by an error to specialise
 * one or that a limit is reached, or waits in the group's queue until a set or a release hands it
 * a slot. The calls run as coroutines on the fixture's background thread, while the test thread
 * plays the steps in order and polls futures and group snapshots. Separate tests cover the listing
 * of idle pods and the text dump.
 */
#include "pkg/executor/fscache/pool_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/error/error.h"

namespace quarvel::executor::fscache {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Errors print this key as 'U_1_1': UID, resource version and generation joined by underscores.
const crd::CacheKeyURG kKey{"U", "1", 1};

// "pod <address>", "err <code> <text>", or "canceled".
std::string Describe(const Result<FuncSvcPtr>& r) {
  if (r.ok()) return "pod " + (*r)->address;
  if (const error::Error* coded = error::AsCoded(r.error())) {
    return "err " + std::to_string(coded->code) + " " + coded->message;
  }
  return r.error().Text();
}

// The context is taken by value so that it lives in the coroutine frame for as long as the call
// may wait. The pool is a bare pointer and must outlive the call.
asio::awaitable<std::string> DescribeGet(PoolCache* pool, Context ctx, int64_t rpp, int64_t conc) {
  Result<FuncSvcPtr> got = co_await pool->GetSvcValue(std::move(ctx), kKey, rpp, conc);
  co_return Describe(got);
}

// One step of a sequence on one function version.
struct Step {
  std::string op;    // get, set, avail, fail, cpu, delete, deleted, waiter, state, cancel
  std::string arg;   // address, waiter index, or CPU quantity
  int64_t rpp = 1;   // requests per pod (get, set)
  int64_t conc = 0;  // concurrency (get), pods retained (set)
  std::string want;  // get: Describe() or "queued"; waiter: Describe(); state: see StateText
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class PoolCacheTest : public ::testing::TestWithParam<Case> {
 protected:
  // The work guard keeps run() from returning while no call is in progress, so one thread serves
  // all steps of the case.
  PoolCacheTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~PoolCacheTest() override {
    // Cancelling comes first because a call still in the queue could keep run() going, and the
    // join would then never finish. Only after the join may the pool and the context be destroyed.
    for (auto& cancel : cancels_) cancel();
    work_.reset();
    thread_.join();
  }

  // "waiting=N queue=N [deleted] addr=active ..." or "none".
  std::string StateText() {
    // Group gives an empty result when the key has no group, which is how a test sees that a group
    // was removed.
    auto view = pool_.Group(kKey);
    if (!view) return "none";
    std::string s =
        "waiting=" + std::to_string(view->svc_waiting) + " queue=" + std::to_string(view->queue_len);
    if (view->deleted) s += " deleted";
    for (const auto& [addr, pod] : view->pods) s += " " + addr + "=" + std::to_string(pod.active_requests);
    return s;
  }

  FuncSvcPtr Pod(const std::string& address) {
    auto svc = std::make_shared<FuncSvc>();
    svc->address = address;
    auto meta = std::make_shared<v1::ObjectMeta>();
    meta->name = "fn";
    svc->function = meta;
    return svc;
  }

  // Steps depend on the state left by earlier ones, so a fatal assertion leaves the function and
  // skips the rest of the case. The trace names the step's index, counted from zero.
  void Run(const Case& c) {
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + s.op + " " + s.arg);
      if (s.op == "get") {
        // Taken before the call starts, so growth of the queue can be put down to this call.
        // Without a group the queue counts as empty.
        const int64_t queued_before = pool_.Group(kKey) ? pool_.Group(kKey)->queue_len : 0;
        auto [ctx, cancel] = WithCancel(Context::Background());
        // Kept for every call, answered or not, so that the destructor can end whatever is left.
        cancels_.push_back(cancel);
        auto fut = asio::co_spawn(io_, DescribeGet(&pool_, ctx, s.rpp, s.conc), asio::use_future);
        // Either answered at once, or queued (the group's queue grows).
        const auto deadline = std::chrono::steady_clock::now() + seconds(5);
        bool queued = false;
        // The one-millisecond wait also paces the polling. A call that neither answers nor queues
        // within five seconds fails the case instead of hanging it.
        while (fut.wait_for(milliseconds(1)) != std::future_status::ready) {
          auto view = pool_.Group(kKey);
          if (view && view->queue_len > queued_before) {
            queued = true;
            break;
          }
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
        if (queued) {
          EXPECT_EQ("queued", s.want);
          // Both vectors grow together, so index N in a "waiter" or "cancel" step means the N-th
          // queued call, from zero, and not the N-th get.
          waiters_.push_back(std::move(fut));
          waiter_cancels_.push_back(cancel);
        } else {
          EXPECT_EQ(s.want, fut.get());
        }
      } else if (s.op == "set") {
        // In a set step the conc field is the number of idle pods to retain, not a concurrency
        // limit. The CPU limit is fixed at 1, the figure the "cpu" steps are measured against.
        pool_.SetSvcValue(kKey, s.arg, Pod(s.arg), kube::Quantity::MustParse("1"), s.rpp, s.conc);
      } else if (s.op == "setlimit0") {
        // A default Quantity is zero, which the pool takes as having no CPU limit.
        pool_.SetSvcValue(kKey, s.arg, Pod(s.arg), kube::Quantity(), s.rpp, s.conc);
      } else if (s.op == "avail") {
        pool_.MarkAvailable(kKey, s.arg);
      } else if (s.op == "fail") {
        pool_.MarkSpecializationFailure(kKey);
      } else if (s.op == "cpu") {
        // The argument holds address and quantity, so "a 1500m" sets the usage of pod a to one and
        // a half CPUs.
        const auto space = s.arg.find(' ');
        pool_.SetCPUUtilization(kKey, s.arg.substr(0, space),
                                kube::Quantity::MustParse(s.arg.substr(space + 1)));
      } else if (s.op == "delete") {
        EXPECT_FALSE(pool_.DeleteValue(kKey, s.arg));
      } else if (s.op == "deleted") {
        // Resource version and generation differ from kKey on purpose: the UID alone decides which
        // groups are marked.
        pool_.MarkFuncDeleted(crd::CacheKeyURG{kKey.uid, "other", 7});
      } else if (s.op == "cancel") {
        waiter_cancels_.at(std::stoul(s.arg))();
      } else if (s.op == "waiter") {
        auto& fut = waiters_.at(std::stoul(s.arg));
        if (s.want == "pending") {
          // Pending can only be shown for a limited time; twenty milliseconds is how long a wrong
          // hand-off has to show itself.
          EXPECT_NE(std::future_status::ready, fut.wait_for(milliseconds(20)));
        } else {
          // Asserting readiness first keeps get() from blocking forever on a call that was not
          // answered.
          ASSERT_EQ(std::future_status::ready, fut.wait_for(seconds(5)));
          EXPECT_EQ(s.want, fut.get());
        }
      } else if (s.op == "state") {
        EXPECT_EQ(s.want, StateText());
      } else {
        FAIL() << "unknown op " << s.op;
      }
    }
  }

  // The order matters: the thread uses io_ as soon as it starts, so io_ and the guard come before
  // it. The pool may follow because no call is spawned until a step runs.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  PoolCache pool_{log::Logger()};
  std::vector<CancelFunc> cancels_;
  std::vector<std::future<std::string>> waiters_;
  std::vector<CancelFunc> waiter_cancels_;
};

TEST_P(PoolCacheTest, Sequence) { Run(GetParam()); }

// The very first call for a group gets the wording with "Name"; later calls that must also
// specialise a pod get the one below. Both carry code 2.
const char kNotFoundFirst[] = "err 2 function Name 'U_1_1' not found";
const char kNotFound[] = "err 2 function 'U_1_1' not found";

// The waiting count covers queued callers as well as those specialising. In
// TwoPodsTwoSlotsQueueAndHandOff two pods of two slots admit four calls: two specialise, two
// queue, the fifth is refused. Setting pod a settles one specialising call and gives its second
// slot to the first waiter, so waiting drops from 4 to 2 and a=2. A failure lowers the count only
// while it exceeds the queue length. Usage equal to the CPU limit still serves: with a limit of 1,
// 1500m blocks the pod and 1 does not.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PoolCacheTest,
    ::testing::Values(Case{"FirstAndSecondCallSpecialise",
                           {{"get", "", 1, 500, kNotFoundFirst},
                            {"state", "", 0, 0, "waiting=1 queue=0"},
                            {"get", "", 1, 500, kNotFound},
                            {"state", "", 0, 0, "waiting=2 queue=0"}}},
                      Case{"ConcurrencyOneRefusesSecondCall",
                           {{"get", "", 1, 1, kNotFoundFirst},
                            {"get", "", 1, 1, "err 10 function 'U_1_1' concurrency '1' limit reached."},
                            {"state", "", 0, 0, "waiting=1 queue=0"}}},
                      Case{"TwoPodsTwoSlotsQueueAndHandOff",
                           {{"get", "", 2, 2, kNotFoundFirst},
                            {"get", "", 2, 2, kNotFound},
                            {"get", "", 2, 2, "queued"},
                            {"get", "", 2, 2, "queued"},
                            {"get", "", 2, 2, "err 10 function 'U_1_1' concurrency '2' limit reached."},
                            {"set", "a", 2, 0, ""},
                            {"waiter", "0", 0, 0, "pod a"},
                            {"waiter", "1", 0, 0, "pending"},
                            {"state", "", 0, 0, "waiting=2 queue=1 a=2"},
                            {"set", "b", 2, 0, ""},
                            {"waiter", "1", 0, 0, "pod b"},
                            {"state", "", 0, 0, "waiting=0 queue=0 a=2 b=2"}}},
                      Case{"FreeSlotIsTakenAndReleased",
                           {{"get", "", 2, 0, kNotFoundFirst},
                            {"set", "a", 2, 0, ""},
                            {"get", "", 2, 0, "pod a"},
                            {"get", "", 2, 0, "err 2 function 'U_1_1' all functions are busy"},
                            {"avail", "a"},
                            {"avail", "a"},
                            {"avail", "a"},
                            {"state", "", 0, 0, "waiting=1 queue=0 a=0"}}},
                      Case{"PodOverItsCpuLimitIsNotTaken",
                           {{"get", "", 2, 5, kNotFoundFirst},
                            {"set", "a", 2, 0, ""},
                            {"avail", "a"},
                            {"cpu", "a 1500m"},
                            {"get", "", 2, 5, kNotFound},
                            {"cpu", "a 1"},
                            {"get", "", 2, 5, "pod a"}}},
                      // No CPU limit is no limit: the pod keeps serving whatever it uses.
                      Case{"ZeroCpuLimitIsNoLimit",
                           {{"get", "", 2, 5, kNotFoundFirst},
                            {"setlimit0", "a", 2, 0, ""},
                            {"get", "", 2, 5, "pod a"},
                            {"avail", "a"},
                            {"avail", "a"},
                            {"cpu", "a 3"},
                            {"get", "", 2, 5, "pod a"}}},
                      // A slot freed on a pod goes to a queued caller at once instead of leaving it waiting
                      // for a specialisation that is not coming.
                      Case{"FreedSlotGoesToQueuedCaller",
                           {{"get", "", 2, 1, kNotFoundFirst},
                            {"set", "a", 2, 0, ""},
                            {"cpu", "a 2"},
                            {"get", "", 2, 1, "queued"},
                            {"cpu", "a 500m"},
                            {"avail", "a"},
                            {"waiter", "0", 0, 0, "pod a"},
                            {"state", "", 0, 0, "waiting=0 queue=0 a=1"}}},
                      Case{"CallerThatLeftIsNotCounted",
                           {{"get", "", 2, 2, kNotFoundFirst},
                            {"get", "", 2, 2, kNotFound},
                            {"get", "", 2, 2, "queued"},
                            {"cancel", "0"},
                            {"waiter", "0", 0, 0, "context canceled"},
                            {"set", "a", 2, 0, ""},
                            {"state", "", 0, 0, "waiting=1 queue=0 a=1"}}},
                      Case{"FailureWithOnlyQueuedCallersChangesNothing",
                           {{"get", "", 2, 2, kNotFoundFirst},
                            {"get", "", 2, 2, kNotFound},
                            {"get", "", 2, 2, "queued"},
                            {"fail"},
                            {"state", "", 0, 0, "waiting=2 queue=1"},
                            {"fail"},
                            {"state", "", 0, 0, "waiting=1 queue=1"},
                            {"fail"},
                            {"state", "", 0, 0, "waiting=1 queue=1"},
                            {"cancel", "0"},
                            {"waiter", "0", 0, 0, "context canceled"}}},
                      Case{"AvailableBelowZeroIsRefused",
                           {{"set", "a", 1, 0, ""},
                            {"avail", "a"},
                            {"avail", "a"},
                            {"state", "", 0, 0, "waiting=0 queue=0 a=0"}}},
                      Case{"DeletedGroupGoesWithItsLastPod",
                           {{"set", "a", 1, 0, ""},
                            {"set", "b", 1, 0, ""},
                            {"deleted"},
                            {"get", "", 1, 0, "err 2 function 'U_1_1' all functions are busy"},
                            {"delete", "a"},
                            {"state", "", 0, 0, "waiting=1 queue=0 deleted b=1"},
                            {"delete", "b"},
                            {"state", "", 0, 0, "none"}}},
                      Case{"DeletedGroupWithoutPodsGoesAtOnce",
                           {{"cpu", "a 1"}, {"deleted"}, {"state", "", 0, 0, "none"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Sorted because the tests do not depend on the order of the list.
std::vector<std::string> Addresses(const std::vector<FuncSvcPtr>& svcs) {
  std::vector<std::string> out;
  for (const auto& s : svcs) out.push_back(s->address);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PoolCacheListTest, OlderGenerationsAndDeletedFunctionsRetainNothing) {
  PoolCache pool{log::Logger()};
  // The first two keys share a UID and differ in generation, so the second supersedes the first;
  // the third is an unrelated function.
  const crd::CacheKeyURG old_gen{"U", "1", 1}, new_gen{"U", "2", 2}, other{"V", "1", 1};
  auto pod = [](std::string address) {
    auto svc = std::make_shared<FuncSvc>();
    svc->address = std::move(address);
    return svc;
  };
  // The last argument asks to retain one idle pod. The old generation gets the same figure as the
  // new one, which shows that the figure is ignored once a newer generation exists.
  for (const char* a : {"o1", "o2"})
    pool.SetSvcValue(old_gen, a, pod(a), kube::Quantity::MustParse("1"), 1, 1);
  for (const char* a : {"n1", "n2", "n3"})
    pool.SetSvcValue(new_gen, a, pod(a), kube::Quantity::MustParse("1"), 1, 1);
  // Retaining zero makes this pod available for removal as soon as it is idle.
  pool.SetSvcValue(other, "v1", pod("v1"), kube::Quantity::MustParse("1"), 1, 0);
  // Every pod holds its specialising call: nothing is idle.
  EXPECT_TRUE(pool.ListAvailableValue().empty());
  for (const char* a : {"o1", "o2"}) pool.MarkAvailable(old_gen, a);
  for (const char* a : {"n1", "n2", "n3"}) pool.MarkAvailable(new_gen, a);
  pool.MarkAvailable(other, "v1");
  // The old generation offers both idle pods, the newest keeps one of its three, V retains none.
  auto got = Addresses(pool.ListAvailableValue());
  // Six pods are idle and one is held back. With o1 present once and two pods of the new
  // generation, the other two can only be o2 and v1.
  EXPECT_EQ(5u, got.size());
  EXPECT_EQ(1, std::count(got.begin(), got.end(), "o1"));
  // Counted by first letter because the test leaves open which of the three is retained.
  EXPECT_EQ(2, std::count_if(got.begin(), got.end(), [](const std::string& a) { return a[0] == 'n'; }));
  pool.MarkFuncDeleted(new_gen);
  // Deleting the function ends its retention, so the third pod is offered too. The five listed
  // earlier appear again, since listing does not take them out of the pool.
  EXPECT_EQ(6u, pool.ListAvailableValue().size());
}

TEST(PoolCacheListTest, DumpWritesOneLinePerGroupAndPod) {
  PoolCache pool{log::Logger()};
  auto svc = std::make_shared<FuncSvc>();
  auto meta = std::make_shared<v1::ObjectMeta>();
  meta->name = "hello";
  svc->function = meta;
  pool.SetSvcValue(kKey, "10.0.0.1:8888", svc, kube::Quantity::MustParse("500m"), 1, 0);
  std::ostringstream out;
  // A false Error is success. The line shows one active request although no get was made, because
  // a pod enters the pool holding its specialising call, and zero CPU usage because none was
  // reported.
  EXPECT_FALSE(pool.LogFnSvcGroup(out));
  EXPECT_EQ(
      "svc_waiting:0\tqueue_len:0\tfunction_name:hello\tfn_svc_address:10.0.0.1:8888\tactive_req:1\t"
      "current_cpu_usage:0\tcpu_limit:500m\n",
      out.str());
}

}  // namespace
}  // namespace quarvel::executor::fscache
