// The reflector and informer against a scripted lister-watcher: list then watch, resuming, relists with
// tombstones, back-off, bookmarks, resync, late handlers, decode failures, slow handlers, shutdown.
#include "lib/kube/informer/informer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "lib/core/io_pool.h"
#include "lib/log/sink.h"
#include "test/lib/kube/informer/fakes.h"

namespace quarvel::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::List;
using testing::Obj;
using testing::Recorder;

// Puts a SharedIndexInformer between a FakeListerWatcher and a FakeClock, so that a test decides
// what each list answers, which watch events arrive and when a pending timer fires. Answers are
// queued on lw_ before the informer runs, since a list with none left fails. Make builds the
// informer so that handlers can be added before the first list, RunInformer then starts it on a
// thread, and Start does both in one go. Events reach the handlers on other threads, so tests wait
// on a Recorder or on lw_ before they compare results.
class InformerTest : public ::testing::Test {
 protected:
  InformerTest() { pool_.Start(); }
  // Release comes first because Stop joins a Run that waits for its handlers: one still blocked on
  // release_ would keep the join from ending. The pool stops last, since the informer and its
  // watches use its executor.
  ~InformerTest() override {
    Release();
    Stop();
    pool_.Stop();
    pool_.Join();
  }

  // Makes the informer (with the handlers added so far) and runs it on a thread of its own.
  void Start(InformerOptions opts = {}) {
    Make(std::move(opts));
    RunInformer();
  }
  // Sets the clock and both back-off bounds whatever the test passed. A page_size of exactly 500
  // becomes 0, so lists are not paged unless a test picks another size, as the paging test does
  // with 2.
  void Make(InformerOptions opts = {}) {
    opts.clock = clock_;
    opts.backoff_initial = 1s;
    opts.backoff_max = 4s;
    if (!opts.logger) opts.logger = log::Logger();
    if (opts.page_size == 500) opts.page_size = 0;
    informer_ = std::make_shared<SharedIndexInformer>(pool_.io_context().get_executor(), lw_,
                                                      resources::kPods, std::move(opts));
  }
  void RunInformer() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread holds its own references to the informer and the context, so it does not depend
    // on members a test may assign again.
    thread_ = std::thread([informer = informer_, ctx = ctx] { informer->Run(ctx); });
  }
  // May run twice in a test, once in the body and again in the destructor: after the first join
  // the thread is no longer joinable. The check on cancel_ covers a test that ended before
  // RunInformer.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Synced() {
    // This context is not built on clock_, so the five seconds pass without a test having to
    // advance the fake clock.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    return WaitForCacheSync(ctx, {[this] { return informer_->HasSynced(); }});
  }
  // Lets the back-off pending now pass, exactly.
  void PassBackoff(Duration d) {
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(d);
  }
  // Gives the cache as text such as "ns/a 11". Tests that expect several objects compare without
  // regard to order.
  std::vector<std::string> StoredRvs() {
    std::vector<std::string> out;
    for (const auto& o : informer_->GetIndexer()->List())
      out.push_back(Recorder::Key(o) + " " + Recorder::Rv(o));
    return out;
  }

  // A recorder that outlives the informer (whose handler threads call it until Run returns).
  Recorder& Rec() { return recorders_.emplace_back(); }
  void Release() {
    // The latch starts at 1 and must not be counted below zero, so the exchange lets just the
    // first of several calls count it down.
    if (!released_.exchange(true)) release_.count_down();
  }

  // Declared first: handlers may use them until the informer below has stopped.
  std::deque<Recorder> recorders_;
  std::latch release_{1};
  std::atomic<bool> released_{false};
  // Has no lock: the blocking handler appends to it, and the test reads it after joining the
  // thread of Run, which returns once the handlers are drained.
  std::vector<std::string> slow_seen_;
  std::atomic<int> decodes_{0};

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  IoPool pool_{IoPool::Options{.io_threads = 1, .blocking_threads = 1}};
  // Takes the executor from pool_, which therefore has to be declared above it.
  std::shared_ptr<testing::FakeListerWatcher> lw_ =
      std::make_shared<testing::FakeListerWatcher>(pool_.io_context().get_executor());
  SharedIndexInformerPtr informer_;
  CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(InformerTest, ListsThenWatchesAndResumesFromTheLastResourceVersion) {
  lw_->PushList(List("10", {Obj("ns", "a", "1"), Obj("ns", "b", "2")}));
  Recorder& rec = Rec();
  Make();
  // AddEventHandler returns an Error that converts to true on failure, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(informer_->AddEventHandler(rec.Funcs()));
  EXPECT_FALSE(informer_->HasSynced());
  RunInformer();
  ASSERT_TRUE(Synced());
  EXPECT_THAT(rec.WaitFor(2), UnorderedElementsAre("add ns/a 1 initial", "add ns/b 2 initial"));
  EXPECT_EQ(informer_->LastSyncResourceVersion(), "10");

  auto w0 = lw_->WaitWatch(0);
  ASSERT_TRUE(w0);
  // The watch starts from the version of the list itself, 10, and not from the highest version
  // among its items, 2.
  EXPECT_EQ(w0->options().resource_version, "10");
  EXPECT_TRUE(w0->options().allow_watch_bookmarks);
  EXPECT_GE(w0->options().timeout_seconds, 300);
  EXPECT_LE(w0->options().timeout_seconds, 600);

  w0->Send("MODIFIED", Obj("ns", "a", "11"));
  w0->Send("ADDED", Obj("ns", "c", "12"));
  w0->Send("DELETED", Obj("ns", "b", "13"));
  // A bookmark carries a version and no object. No handler hears of it, so the recorder expects 2
  // initial adds and 3 changes, but the version to resume from moves from 13 to 20.
  w0->Send("BOOKMARK", {{"metadata", {{"resourceVersion", "20"}}}});
  // The two initial adds may come in either order, so they are matched by wildcards here; the
  // watch events must keep the order they were sent in.
  EXPECT_THAT(rec.WaitFor(5),
              ElementsAre(::testing::_, ::testing::_, "update ns/a 1->11", "add ns/c 12", "delete ns/b 13"));
  EXPECT_THAT(StoredRvs(), UnorderedElementsAre("ns/a 11", "ns/c 12"));

  // A watch the server ends is opened again from the bookmark's version, without a list.
  w0->End();
  // The second watch comes without the fake clock being moved, so a normal end of the stream must
  // not wait for a back-off.
  auto w1 = lw_->WaitWatch(1);
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->options().resource_version, "20");
  EXPECT_EQ(informer_->LastSyncResourceVersion(), "20");
  EXPECT_EQ(lw_->ListCalls().size(), 1u);
  // Objects come with kind and apiVersion even when the list items lacked them.
  auto a = informer_->GetIndexer()->GetByKey("ns/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->raw["kind"], "Pod");
  EXPECT_EQ(a->raw["apiVersion"], "v1");
}

// Every way the watch can go wrong ends in a relist after the back-off; the relist reports what changed
// meanwhile, deletes as tombstones carrying the last state known.
TEST_F(InformerTest, RelistAfterGoneOrBrokenWatchSynthesisesTombstones) {
  enum class Failure { kGoneEvent, kGoneAnswer, kBroken, kOtherErrorEvent };
  for (Failure failure :
       {Failure::kGoneEvent, Failure::kGoneAnswer, Failure::kBroken, Failure::kOtherErrorEvent}) {
    SCOPED_TRACE(static_cast<int>(failure));
    // A new lister-watcher for each failure starts the list count and the watch indexes from zero
    // again.
    lw_ = std::make_shared<testing::FakeListerWatcher>(pool_.io_context().get_executor());
    lw_->PushList(List("10", {Obj("ns", "a", "1"), Obj("ns", "b", "2"), Obj("ns", "c", "3")}));
    // Against the first list, a is unchanged, b went from 2 to 25, c is gone and d is new, so one
    // relist covers each kind of difference.
    lw_->PushList(List("30", {Obj("ns", "a", "1"), Obj("ns", "b", "25"), Obj("ns", "d", "26")}));
    Recorder& rec = Rec();
    Make();
    ASSERT_FALSE(informer_->AddEventHandler(rec.Funcs()));
    // Has to be queued before the informer runs, because the first watch is asked for as soon as
    // the list is done.
    if (failure == Failure::kGoneAnswer) lw_->FailNextWatch(testing::StatusErr(410, "Expired", "too old"));
    RunInformer();
    ASSERT_TRUE(Synced());
    rec.WaitFor(3);
    if (failure != Failure::kGoneAnswer) {
      auto w = lw_->WaitWatch(0);
      ASSERT_TRUE(w);
      switch (failure) {
        case Failure::kGoneEvent:
          // Here the watch opens and the 410 arrives inside the stream as an ERROR event, whereas
          // kGoneAnswer makes the Watch call itself fail.
          w->SendStatus(410, "Expired", "too old resource version: 10 (20)");
          break;
        case Failure::kOtherErrorEvent:
          w->SendStatus(500, "InternalError", "etcd is away");
          break;
        default:
          w->Break();
      }
    }
    // Not before the back-off has passed.
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(999ms);
    EXPECT_EQ(lw_->ListCalls().size(), 1u);
    clock_->Advance(1ms);
    ASSERT_TRUE(lw_->WaitLists(2));

    // Seven events are the 3 initial adds plus 4 from the relist. The tombstone must come first,
    // then the listed objects in list order; the unchanged a is still reported, as "1->1".
    auto events = rec.WaitFor(7);
    EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.end()),
                ElementsAre("tombstone ns/c 3", "update ns/a 1->1", "update ns/b 2->25", "add ns/d 26"));
    EXPECT_THAT(StoredRvs(), UnorderedElementsAre("ns/a 1", "ns/b 25", "ns/d 26"));
    // A watch that fails to open is not stored by the fake. After kGoneAnswer the first stored
    // watch is thus the one that follows the relist, while in the other cases that is the second.
    auto w = lw_->WaitWatch(failure == Failure::kGoneAnswer ? 0 : 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options().resource_version, "30");
    // Must come before the next turn: RunInformer assigns thread_, and assigning to a std::thread
    // that is still joinable ends the program.
    Stop();
  }
}

TEST_F(InformerTest, FailingListsBackOffExponentiallyUpToTheCap) {
  // Four failures and then a success: the waits double from 1s to 2s and 4s, and the fourth stays
  // at the 4s cap.
  for (int i = 0; i < 4; ++i) lw_->PushList(New("connection refused"));
  lw_->PushList(List("5", {Obj("ns", "a", "1")}));
  Start();
  for (Duration wait : {1s, 2s, 4s, 4s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(clock_->WaitForTimers(1));
    // Read once the timer is pending, when the failed list has already been counted. In the first
    // round it is 1, stays 1 after 999ms and becomes 2 at the full second.
    const size_t before = lw_->ListCalls().size();
    clock_->Advance(wait - 1ms);
    EXPECT_EQ(lw_->ListCalls().size(), before);
    clock_->Advance(1ms);
    ASSERT_TRUE(lw_->WaitLists(before + 1));
  }
  ASSERT_TRUE(Synced());
  EXPECT_THAT(StoredRvs(), ElementsAre("ns/a 1"));
}

TEST_F(InformerTest, ListsInPagesAndStartsOverWholeWhenTheContinueTokenExpires) {
  lw_->PushList(List("7", {Obj("ns", "a", "1"), Obj("ns", "b", "2")}, "t1"));
  // The answer to the second page. The informer then lists again with neither limit nor token, and
  // without a back-off, since the test never moves the clock.
  lw_->PushList(testing::StatusErr(410, "Expired", "continue token expired"));
  lw_->PushList(List("9", {Obj("ns", "a", "1"), Obj("ns", "b", "2"), Obj("ns", "c", "3")}));
  Start({.page_size = 2});
  ASSERT_TRUE(Synced());
  auto calls = lw_->ListCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].limit, 2);
  EXPECT_EQ(calls[0].continue_token, "");
  EXPECT_EQ(calls[1].limit, 2);
  EXPECT_EQ(calls[1].continue_token, "t1");
  EXPECT_EQ(calls[2].limit, 0);
  EXPECT_EQ(calls[2].continue_token, "");
  EXPECT_THAT(StoredRvs(), UnorderedElementsAre("ns/a 1", "ns/b 2", "ns/c 3"));
  // The version is that of the complete list; the 7 of the abandoned first page must not survive.
  EXPECT_EQ(informer_->LastSyncResourceVersion(), "9");
}

TEST_F(InformerTest, ResyncGoesOnlyToHandlersWithAPeriod) {
  lw_->PushList(List("10", {Obj("ns", "a", "1"), Obj("ns", "b", "2")}));
  Recorder& with = Rec();
  Recorder& without = Rec();
  Make();
  ASSERT_FALSE(informer_->AddEventHandler(with.Funcs(), 30s));
  ASSERT_FALSE(informer_->AddEventHandler(without.Funcs()));
  RunInformer();
  ASSERT_TRUE(Synced());
  with.WaitFor(2);
  // With the watch open and no failure pending, the timer waited for is the resync timer.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(29s);
  clock_->Advance(1s);
  auto events = with.WaitFor(4);
  EXPECT_THAT(std::vector<std::string>(events.begin() + 2, events.end()),
              UnorderedElementsAre("update ns/a 1->1", "update ns/b 2->2"));
  // The Recorder passes one object twice for an add, so the first two entries are true by
  // construction. The last two show that a resync hands over the cached object as both old and
  // new.
  EXPECT_THAT(with.SameObject(), ElementsAre(true, true, true, true));
  clock_->Advance(30s);
  EXPECT_EQ(with.WaitFor(6).size(), 6u);

  // An event both get marks where the second handler's record must end: no resync before it.
  auto w = lw_->WaitWatch(0);
  ASSERT_TRUE(w);
  w->Send("ADDED", Obj("ns", "c", "11"));
  EXPECT_THAT(without.WaitFor(3),
              UnorderedElementsAre("add ns/a 1 initial", "add ns/b 2 initial", "add ns/c 11"));
}

TEST_F(InformerTest, LateHandlerFirstGetsTheCacheThenEvents) {
  lw_->PushList(List("10", {Obj("ns", "a", "1")}));
  Start();
  ASSERT_TRUE(Synced());
  auto w = lw_->WaitWatch(0);
  ASSERT_TRUE(w);
  Recorder& early = Rec();
  ASSERT_FALSE(informer_->AddEventHandler(early.Funcs()));
  EXPECT_THAT(early.WaitFor(1), ElementsAre("add ns/a 1 initial"));
  w->Send("ADDED", Obj("ns", "b", "11"));
  // Makes sure b has gone through before the next handler is added, so that the late one gets it
  // as part of the initial replay.
  early.WaitFor(2);

  Recorder& late = Rec();
  ASSERT_FALSE(informer_->AddEventHandler(late.Funcs()));
  w->Send("MODIFIED", Obj("ns", "a", "12"));
  auto events = late.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
              UnorderedElementsAre("add ns/a 1 initial", "add ns/b 11 initial"));
  EXPECT_EQ(events[2], "update ns/a 1->12");

  Stop();
  EXPECT_TRUE(informer_->IsStopped());
  // The functions point to a temporary Recorder that is gone after this statement, which works
  // because a stopped informer refuses the handler and does not call it.
  Error err = informer_->AddEventHandler(Recorder().Funcs());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("stopped"));
}

// What the decode hook below produces; generation holds the resourceVersion as a number, so the
// test can tell which version was decoded.
struct Typed {
  std::string name;
  int generation;
};

TEST_F(InformerTest, ObjectsThatFailToDecodeAreLoggedAndSkipped) {
  // The label is the mark by which the decode hook rejects an object.
  auto bad = [](const std::string& name, const std::string& rv) {
    return Obj("ns", name, rv, {{"bad", "true"}});
  };
  lw_->PushList(List("10", {Obj("ns", "a", "1"), bad("b", "2")}));
  auto sink = std::make_shared<log::MemorySink>();
  log::Config lc = log::ProductionConfig();
  lc.sink = sink;
  Recorder& rec = Rec();
  Make({.decode = [this](const json& raw) -> Result<std::shared_ptr<const void>> {
          ++decodes_;
          if (raw["metadata"]["labels"].contains("bad")) return New("bad object");
          return std::shared_ptr<const void>(std::make_shared<Typed>(Typed{
              raw["metadata"]["name"], std::stoi(raw["metadata"]["resourceVersion"].get<std::string>())}));
        },
        .logger = log::New(lc)});
  ASSERT_FALSE(informer_->AddEventHandler(rec.Funcs()));
  RunInformer();
  ASSERT_TRUE(Synced());
  auto w = lw_->WaitWatch(0);
  ASSERT_TRUE(w);
  w->Send("ADDED", bad("c", "11"));
  // Sent after the bad object, to show that the watch goes on past it: this must be the handler's
  // second event.
  w->Send("MODIFIED", Obj("ns", "a", "12"));
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("add ns/a 1 initial", "update ns/a 1->12"));
  EXPECT_THAT(informer_->GetIndexer()->ListKeys(), ElementsAre("ns/a"));
  auto a = informer_->GetIndexer()->GetByKey("ns/a");
  ASSERT_TRUE(a && a->As<Typed>());
  EXPECT_EQ(a->As<Typed>()->generation, 12);
  // Lookups do not decode again.
  (void)informer_->Lister().ByNamespace("ns").Get("a");
  // Two from the list (a and b) and two from the watch (c and the new a); failed decodes count
  // too.
  EXPECT_EQ(decodes_.load(), 4);
  std::vector<std::string> skipped;
  for (const auto& e : sink->Entries()) {
    if (e.find("could not be decoded") != std::string::npos) skipped.push_back(e);
  }
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_THAT(skipped[0], HasSubstr("ns/b"));
  EXPECT_THAT(skipped[1], HasSubstr("ns/c"));
}

// The decode hook reads the whole document; the cache, the handlers and the listers get what the transform
// left of it, on lists and watch events alike.
TEST_F(InformerTest, TransformTrimsWhatTheCacheKeepsAfterDecode) {
  auto big = [](const std::string& name, const std::string& rv) {
    json o = Obj("ns", name, rv, {{"app", "web"}});
    o["metadata"]["uid"] = "uid-" + name;
    o["metadata"]["managedFields"] = json::array({{{"manager", "kubectl"}}});
    o["spec"] = {{"replicas", 3}};
    return o;
  };
  lw_->PushList(List("10", {big("a", "1")}));
  std::vector<ObjectPtr> seen;
  Recorder& rec = Rec();
  ResourceEventHandlerFuncs funcs = rec.Funcs();
  // The object is stored before the recorder's function runs. That one records under a mutex, so
  // once WaitFor(2) returns, both entries of seen are there to read without a lock.
  funcs.add_func = [&seen, add = funcs.add_func](const ObjectPtr& obj, bool initial) {
    seen.push_back(obj);
    add(obj, initial);
  };
  Make({.decode = [](const json& raw) -> Result<std::shared_ptr<const void>> {
          // Fails if the transform ran first: the object would then be skipped and its add would
          // never arrive.
          if (!raw.contains("spec")) return New("decoded a trimmed document");
          return std::shared_ptr<const void>(std::make_shared<int>(raw["spec"]["replicas"].get<int>()));
        },
        .transform = KeepOnlyMetadata()});
  ASSERT_FALSE(informer_->AddEventHandler(std::move(funcs)));
  RunInformer();
  ASSERT_TRUE(Synced());
  auto w = lw_->WaitWatch(0);
  ASSERT_TRUE(w);
  w->Send("ADDED", big("b", "11"));
  // The recorder reads the resourceVersion from the document, which no longer has one.
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("add ns/a ? initial", "add ns/b ?"));

  const json kept = {{"metadata", {{"name", "b"}, {"namespace", "ns"}, {"labels", {{"app", "web"}}}}}};
  ObjectPtr b = informer_->GetIndexer()->GetByKey("ns/b");
  ASSERT_TRUE(b && b->As<int>());
  // Compares the whole document, so uid, managedFields, resourceVersion and spec must all be gone,
  // while the decoded value below still has the 3 taken from spec.
  EXPECT_EQ(b->raw, kept);
  EXPECT_EQ(*b->As<int>(), 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]->raw.contains("spec"));
  EXPECT_EQ(seen[1]->raw, kept);
  Result<labels::Selector> web = labels::Selector::Parse("app=web");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(informer_->Lister().ByNamespace("ns").List(*web).size(), 2u);
}

// A handler that blocks holds up neither the watch nor the other handlers, and Run returns only after
// it has had every event queued for it.
TEST_F(InformerTest, BlockedHandlerDelaysOnlyItselfAndIsDrainedOnStop) {
  // An empty list syncs at once, so each of the 50 adds comes through the watch.
  lw_->PushList(List("10", {}));
  Recorder& fast = Rec();
  Make();
  ASSERT_FALSE(informer_->AddEventHandler({.add_func = [&](const ObjectPtr& o, bool) {
    release_.wait();
    slow_seen_.push_back(Recorder::Key(o));
  }}));
  ASSERT_FALSE(informer_->AddEventHandler(fast.Funcs()));
  RunInformer();
  ASSERT_TRUE(Synced());
  auto w = lw_->WaitWatch(0);
  ASSERT_TRUE(w);
  for (int i = 0; i < 50; ++i) w->Send("ADDED", Obj("ns", "p" + std::to_string(i), std::to_string(11 + i)));
  EXPECT_EQ(fast.WaitFor(50).size(), 50u);
  EXPECT_EQ(informer_->GetIndexer()->Size(), 50u);

  // Does not use Stop, which would join before the handler is released and wait forever.
  // Cancelling first means the 50 held events are delivered while the informer is already
  // stopping.
  cancel_();
  Release();
  thread_.join();
  ASSERT_EQ(slow_seen_.size(), 50u);
  EXPECT_EQ(slow_seen_.front(), "ns/p0");
  EXPECT_EQ(slow_seen_.back(), "ns/p49");
}

TEST_F(InformerTest, WaitForCacheSyncGivesUpWhenTheContextEnds) {
  Start();  // no list scripted: never syncs
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the wait; the result is false either way. The thread uses
  // cancel by reference, so it is joined before the test ends.
  std::thread canceller([&cancel = cancel] { cancel(); });
  EXPECT_FALSE(WaitForCacheSync(ctx, {[this] { return informer_->HasSynced(); }}));
  canceller.join();
  EXPECT_FALSE(informer_->HasSynced());
}

// The pause between checks runs on the context's clock: with a fake one, nothing is checked again until it
// moves.
TEST(WaitForCacheSyncTest, ChecksAgainAsTheContextsClockMoves) {
  auto clock = std::make_shared<FakeClock>();
  const Context ctx = BackgroundWithClock(clock);
  std::atomic<int> checks{0};
  auto synced =
      std::async(std::launch::async, [&] { return WaitForCacheSync(ctx, {[&] { return ++checks >= 3; }}); });
  // A pending timer means the check before it is finished, so the count can be compared exactly: 1
  // now, 2 after 10ms, 3 after 20ms.
  ASSERT_TRUE(clock->WaitForTimers(1, 5s));
  EXPECT_EQ(checks.load(), 1);
  clock->Advance(10ms);
  ASSERT_TRUE(clock->WaitForTimers(1, 5s));
  EXPECT_EQ(checks.load(), 2);
  clock->Advance(10ms);
  ASSERT_EQ(synced.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(synced.get());
  EXPECT_EQ(checks.load(), 3);
}

}  // namespace
}  // namespace quarvel::kube
