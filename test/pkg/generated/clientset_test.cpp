// The typed clientset against an in-process kubesim that serves the system's CRDs.
#include "pkg/generated/clientset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "test/lib/kube/rest/run.h"
#include "test/support/kubesim.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::generated {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Gives each test its own simulated API server and a typed clientset connected to it, so objects
// created in one test are not seen by another. The clientset runs on the executor of io_, and
// tests reach it through Run.
class ClientsetTest : public ::testing::Test {
 protected:
  ClientsetTest() {
    auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    // EXPECT is used because the ASSERT macros of GoogleTest cannot be used in a constructor.
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    auto c = Clientset::Make(io_.executor(), *cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    clients_ = *c;
  }
  // Releases this reference to the clientset while io_ and sim_, which it was built on, still
  // exist.
  ~ClientsetTest() override { clients_.reset(); }

  // Hands a coroutine to io_ and returns its result, which lets the tests read as a plain sequence
  // of calls.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }

  // Leaves the namespace, apiVersion and kind unset, since the tests check that they are filled in
  // on creation. The app label equals the name, which is what lets a selector such as "app=hello"
  // pick out one function.
  static v1::Function NewFunction(const std::string& name) {
    v1::Function fn;
    fn.metadata.name = name;
    fn.metadata.labels = {{"app", name}};
    fn.spec.environment = {.namespace_ = "default", .name = "nodejs"};
    fn.spec.package.package_ref = {.namespace_ = "default", .name = name + "-pkg"};
    fn.spec.invoke_strategy.strategy_type = v1::StrategyTypeExecution;
    fn.spec.invoke_strategy.execution_strategy.executor_type = v1::ExecutorTypePoolmgr;
    fn.spec.concurrency = 5;
    return fn;
  }

  // The literal includes a zero byte and other non-text bytes, so comparing it after a round trip
  // shows that binary content survives JSON.
  static v1::Package NewPackage(const std::string& name) {
    v1::Package pkg;
    pkg.metadata.name = name;
    pkg.spec.environment = {.namespace_ = "default", .name = "nodejs"};
    pkg.spec.source.type = v1::ArchiveTypeLiteral;
    pkg.spec.source.literal = {0x50, 0x4b, 0x03, 0x04, 0x00, 0xff};
    pkg.spec.build_command = "./build.sh";
    pkg.status.build_status = v1::BuildStatusPending;
    // A fixed time makes two calls give equal records. The watch test compares a created package
    // with a freshly built one and would fail if this read the clock.
    pkg.status.last_update_timestamp = WallTime(std::chrono::seconds(1714557600));
    return pkg;
  }

  // Declaration order matters: the server and the I/O thread must exist before the constructor
  // body builds the clientset, and they are destroyed after it.
  test_support::Kubesim sim_;
  kube::testing::IoThread io_;
  ClientsetPtr clients_;
  Context ctx_ = Context::Background();
};

TEST(V1TraitsTest, EveryKindIsServedUnderItsPlural) {
  // The tuple's values serve only to carry their types. The fold runs the check once for each
  // kind, so a kind added to KindTypes is covered without a change here.
  std::apply(
      [](auto... kinds) {
        auto check = [](auto kind) {
          using T = decltype(kind);
          const kube::Resource& r = V1Traits<T>::resource();
          EXPECT_EQ(r.GroupVersion(), v1::ApiVersion);
          EXPECT_EQ(r.resource, v1::KindTraits<T>::kPlural);
          EXPECT_EQ(r.kind, v1::KindTraits<T>::kKind);
        };
        (check(kinds), ...);
      },
      v1::KindTypes());
}

TEST_F(ClientsetTest, FunctionCrudConflictAndErrors) {
  const FunctionClient functions = clients_->CoreV1().Functions("default");
  // No apiVersion or kind set: the client fills them in.
  Result<v1::Function> created = Run(functions.Create(ctx_, NewFunction("hello")));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->api_version, "quarvel.io/v1");
  EXPECT_EQ(created->kind, "Function");
  EXPECT_FALSE(created->metadata.uid.empty());
  EXPECT_EQ(created->metadata.namespace_, "default");
  // The spec is compared as JSON with a fresh record, so a field lost or altered on the way to the
  // server and back shows up.
  EXPECT_EQ(v1::ToJson(created->spec), v1::ToJson(NewFunction("hello").spec));
  EXPECT_TRUE(kube::IsAlreadyExists(Run(functions.Create(ctx_, NewFunction("hello"))).error()));

  Result<v1::Function> got = Run(functions.Get(ctx_, "hello"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(v1::ToJson(*got), v1::ToJson(*created));

  // Copying what was read brings its resource version along, which the server uses to detect that
  // someone else wrote in between.
  v1::Function change = *got;
  change.spec.concurrency = 9;
  Result<v1::Function> updated = Run(functions.Update(ctx_, change));
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ(updated->spec.concurrency, 9);
  EXPECT_NE(updated->metadata.resource_version, got->metadata.resource_version);

  // `change` still carries the resource version the update replaced.
  const Error stale = Run(functions.Update(ctx_, change)).error();
  ASSERT_TRUE(kube::IsConflict(stale)) << stale.Text();
  EXPECT_EQ(kube::AsStatus(stale)->code(), 409);

  Result<v1::Function> patched =
      Run(functions.Patch(ctx_, "hello", kube::PatchType::kJsonMerge,
                          R"({"spec":{"InvokeStrategy":{"ExecutionStrategy":{"MaxScale":4}}}})"));
  ASSERT_TRUE(patched.ok()) << patched.error().Text();
  EXPECT_EQ(patched->spec.invoke_strategy.execution_strategy.max_scale, 4);
  // A merge patch changes only the fields it names, so the concurrency of 9 from the update has to
  // survive. The patch carries no resource version and therefore cannot conflict.
  EXPECT_EQ(patched->spec.concurrency, 9);

  // A second function is needed so that the selector has something to leave out and a page of one
  // has something left over.
  ASSERT_TRUE(Run(functions.Create(ctx_, NewFunction("other"))).ok());
  Result<v1::FunctionList> selected = Run(functions.List(ctx_, {.label_selector = "app=hello"}));
  ASSERT_TRUE(selected.ok()) << selected.error().Text();
  ASSERT_EQ(selected->items.size(), 1u);
  EXPECT_EQ(selected->items[0].metadata.name, "hello");
  EXPECT_FALSE(selected->metadata.resource_version.empty());
  Result<v1::FunctionList> page = Run(functions.List(ctx_, {.limit = 1}));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->items.size(), 1u);
  // Two functions exist and the limit is one, so a continue token must come back.
  EXPECT_FALSE(page->metadata.continue_.empty());

  EXPECT_FALSE(Run(functions.Delete(ctx_, "hello")));
  EXPECT_TRUE(kube::IsNotFound(Run(functions.Get(ctx_, "hello")).error()));
  EXPECT_TRUE(kube::IsNotFound(Run(functions.Delete(ctx_, "hello"))));
  // Another namespace sees none of them.
  Result<v1::FunctionList> elsewhere = Run(clients_->CoreV1().Functions("other-ns").List(ctx_));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().Text();
  // "other" still exists in "default" at this point, so an empty list here shows that the
  // namespace is respected.
  EXPECT_TRUE(elsewhere->items.empty());
}

TEST_F(ClientsetTest, PackageWatchDeliversTypedEvents) {
  const PackageClient packages = clients_->CoreV1().Packages("default");
  Result<v1::PackageList> initial = Run(packages.List(ctx_));
  ASSERT_TRUE(initial.ok()) << initial.error().Text();
  // The watch starts at the version of the list and is opened before any write, so the events that
  // follow can be neither missed nor repeated.
  auto watch = Run(packages.Watch(ctx_, {.resource_version = initial->metadata.resource_version}));
  ASSERT_TRUE(watch.ok()) << watch.error().Text();

  // Packages are written whole, status included (the kind has no status subresource).
  Result<v1::Package> created = Run(packages.Create(ctx_, NewPackage("hello-pkg")));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(v1::ToJson(created->spec), v1::ToJson(NewPackage("hello-pkg").spec));
  EXPECT_EQ(v1::ToJson(created->status), v1::ToJson(NewPackage("hello-pkg").status));
  v1::Package built = *created;
  built.status.build_status = v1::BuildStatusSucceeded;
  built.status.build_log = "done\n";
  ASSERT_TRUE(Run(packages.Update(ctx_, built)).ok());
  // Served without a status subresource: status is written with the object.
  EXPECT_TRUE(kube::IsNotFound(Run(packages.UpdateStatus(ctx_, built)).error()));
  ASSERT_FALSE(Run(packages.Delete(ctx_, "hello-pkg")));

  // Events are read only after all the writes are done, so the watch has to hold them in order.
  // The rejected UpdateStatus must leave no trace: an event from it would take the place of
  // DELETED as the third.
  std::vector<std::pair<std::string, std::string>> events;
  for (int i = 0; i < 3; ++i) {
    auto event = Run((*watch)->Next());
    ASSERT_TRUE(event.ok()) << event.error().Text();
    // Next reports a failure through the Result and the lack of an event through an empty
    // optional, hence the two checks and the double dereference below.
    ASSERT_TRUE(event->has_value());
    const WatchEvent<v1::Package>& e = **event;
    EXPECT_EQ(e.object.spec.source.literal, NewPackage("").spec.source.literal);
    events.emplace_back(e.type, e.object.status.build_status);
  }
  // The DELETED event carries the last stored state, so its status is "succeeded" rather than
  // "pending".
  EXPECT_THAT(events, ::testing::ElementsAre(std::pair<std::string, std::string>{"ADDED", "pending"},
                                             std::pair<std::string, std::string>{"MODIFIED", "succeeded"},
                                             std::pair<std::string, std::string>{"DELETED", "succeeded"}));
}

TEST_F(ClientsetTest, ObjectsThatDoNotDecodeNameTheKind) {
  // Opened before the bad object is written, so that object arrives as an ADDED event.
  auto watch = Run(clients_->CoreV1().Functions("default").Watch(ctx_));
  ASSERT_TRUE(watch.ok()) << watch.error().Text();
  // Written through the JSON API: the server keeps what the typed record cannot hold.
  Json bad = v1::ToJson(NewFunction("bad"));
  // The raw client is given JSON as it stands, so the type fields that the typed client would fill
  // in are set by hand.
  bad["apiVersion"] = "quarvel.io/v1";
  bad["kind"] = "Function";
  bad["spec"]["concurrency"] = "lots";
  ASSERT_TRUE(Run(clients_->rest()->Create(ctx_, kube::resources::kFunctions, "default", bad)).ok());

  // Shared by the three checks below: get, list and watch must each report the same field path and
  // the type that was found.
  const auto field = HasSubstr("spec.concurrency: expected a 64-bit integer, got string");
  const Error get = Run(clients_->CoreV1().Functions("default").Get(ctx_, "bad")).error();
  EXPECT_THAT(get.Text(), AllOf(HasSubstr("Function that does not decode (default/bad)"), field));
  // One undecodable item fails the whole list instead of being dropped, and the message gives the
  // namespace rather than the item's name.
  const Error list = Run(clients_->CoreV1().Functions("default").List(ctx_)).error();
  EXPECT_THAT(list.Text(),
              AllOf(HasSubstr("FunctionList that does not decode (of namespace default)"), field));
  auto event = Run((*watch)->Next());
  EXPECT_THAT(event.error().Text(),
              AllOf(HasSubstr("Function that does not decode (default/bad in watch event ADDED)"), field));
}

}  // namespace
}  // namespace quarvel::generated
