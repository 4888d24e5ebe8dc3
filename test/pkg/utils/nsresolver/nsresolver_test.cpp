/*
 * Checks how the set of watched namespaces is built from configuration or environment variables,
 * extended at run time and copied out to callers. The default namespace and the comma-separated
 * resource list form the initial set, with "default" used when both yield nothing. The function
 * and builder namespaces stay outside it: options add them to a returned copy, and the mapping
 * methods use them as replacements for "default". AddNamespace changes the set itself and may race
 * with readers. Several tests read the resolver's JSON log entries from a memory sink.
 */
#include "pkg/utils/nsresolver/nsresolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/sink.h"
#include "test/support/fresh_process.h"
#include "test/support/scoped_env.h"

namespace quarvel::utils::nsresolver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ::quarvel::test_support::ScopedEnv;

// Returns the names in the map's iteration order, which the expected lists below write out as
// sorted. It also checks on each call that key and value are equal.
std::vector<std::string> Keys(const Namespaces& namespaces) {
  std::vector<std::string> keys;
  for (const auto& [ns, value] : namespaces) {
    EXPECT_EQ(ns, value) << "a namespace maps to itself";
    keys.push_back(ns);
  }
  return keys;
}

class NamespaceResolverTest : public ::testing::Test {
 protected:
  NamespaceResolverTest() {
    log::Config config = log::ProductionConfig();
    // The start-up entry and the one written by QuarvelNSWithOptions are at debug level, so the
    // level has to admit them.
    config.level = log::Level::kDebug;
    // Sampling may drop repeated messages, which would spoil the exact entry counts, above all in
    // the test that logs the same message 200 times.
    config.sampling.reset();
    config.sink = sink_;
    logger_ = log::New(config);
  }

  // Every entry written so far, parsed.
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> entries;
    for (const std::string& line : sink_->Entries()) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
};

// Names are split at commas only and not trimmed: "a, b " gives "a" and " b ", and the latter
// sorts first because a space precedes letters. A name that is both the default and in the list
// appears once, so "x" with "y,x" gives x and y.
TEST(GetNamespacesTest, InitialSetFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> default_ns;
    std::optional<std::string> resource_ns;
    std::vector<std::string> want;
  } const cases[] = {
      {"nothing set", std::nullopt, std::nullopt, {"default"}},
      {"both empty", "", "", {"default"}},
      {"empty pieces are dropped", std::nullopt, "a,,b", {"a", "b"}},
      {"only commas", std::nullopt, ",,", {"default"}},
      {"white space is kept", std::nullopt, "a, b ", {" b ", "a"}},
      {"only the default namespace", "x", std::nullopt, {"x"}},
      {"default namespace and list", "x", "y,x", {"x", "y"}},
      {"a single name", std::nullopt, "team", {"team"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv default_ns("QUARVEL_DEFAULT_NAMESPACE", c.default_ns);
    ScopedEnv resource_ns("QUARVEL_RESOURCE_NAMESPACES", c.resource_ns);
    EXPECT_EQ(Keys(GetNamespaces()), c.want);
    // The free function and a resolver configured from the environment must agree on the same
    // variables.
    const NamespaceResolver resolver(NamespaceConfigFromEnv(), log::Logger());
    EXPECT_EQ(Keys(resolver.QuarvelResourceNS()), c.want);
  }
}

TEST_F(NamespaceResolverTest, StartUpEntryNamesTheConfiguredAndWatchedNamespaces) {
  const NamespaceResolver resolver({.function_namespace = "fn",
                                    .builder_namespace = "",
                                    .default_namespace = "dflt",
                                    .resource_namespaces = "b,a"},
                                   logger_);
  const std::vector<nlohmann::json> entries = Entries();
  // Construction writes exactly one entry. An unset builder namespace is logged as an empty
  // string, not left out.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "debug");
  EXPECT_EQ(entries[0]["msg"], "namespaces");
  EXPECT_EQ(entries[0]["function_namespace"], "fn");
  EXPECT_EQ(entries[0]["builder_namespace"], "");
  EXPECT_EQ(entries[0]["default_namespace"], "dflt");
  // The default namespace joins the watched list, while "fn" does not, although it is configured.
  EXPECT_EQ(entries[0]["quarvel_resource_namespace"], nlohmann::json({"a", "b", "dflt"}));
}

TEST_F(NamespaceResolverTest, OptionsAddOnlyConfiguredNamespaces) {
  // With nothing configured, the three options have no name to add and only the fallback "default"
  // remains; no empty key may appear.
  const NamespaceResolver nothing_set({}, logger_);
  EXPECT_THAT(Keys(nothing_set.QuarvelNSWithOptions({WithFunctionNs(), WithBuilderNs(), WithDefaultNs()})),
              ElementsAre("default"));

  const NamespaceResolver resolver({.function_namespace = "fn",
                                    .builder_namespace = "bld",
                                    .default_namespace = "",
                                    .resource_namespaces = "w"},
                                   logger_);
  struct Case {
    const char* name;
    // An initializer_list does not own its elements. Here their arrays live as long as `cases`,
    // because the array is initialised directly from the braces. Moving the cases into a
    // std::vector would leave these lists dangling.
    std::initializer_list<Option> options;
    std::vector<std::string> want;
  } const cases[] = {
      {"no options", {}, {"w"}},
      {"function", {WithFunctionNs()}, {"fn", "w"}},
      {"builder", {WithBuilderNs()}, {"bld", "w"}},
      {"unset default adds nothing", {WithDefaultNs()}, {"w"}},
      {"all", {WithFunctionNs(), WithBuilderNs(), WithDefaultNs()}, {"bld", "fn", "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(resolver.QuarvelNSWithOptions(c.options)), c.want);
  }
  // The configured namespaces never leak into the watched set itself.
  EXPECT_THAT(Keys(resolver.QuarvelResourceNS()), ElementsAre("w"));

  // The newest entry must come from the "all" case, so the QuarvelResourceNS call just above must
  // not log anything of its own.
  const nlohmann::json last = Entries().back();
  EXPECT_EQ(last["level"], "debug");
  EXPECT_EQ(last["msg"], "quarvel resource namespaces");
  EXPECT_EQ(last["namespaces"], nlohmann::json({"bld", "fn", "w"}));
}

// GetFunctionNS and GetBuilderNS replace only the exact name "default", and only when their own
// namespace is configured; "Default", "team" and the empty name pass through unchanged.
TEST(NamespaceMappingTest, DefaultMapsToTheConfiguredNamespaces) {
  struct Case {
    const char* name;
    std::string function_ns, builder_ns, default_ns;
    std::string given;
    std::string function, builder, resolved;
  } const cases[] = {
      {"nothing configured", "", "", "", "default", "default", "default", ""},
      {"function only", "fn", "", "", "default", "fn", "default", ""},
      {"builder only", "", "bld", "dflt", "default", "default", "bld", "dflt"},
      {"both", "fn", "bld", "dflt", "default", "fn", "bld", "default"},
      {"capital letter is another namespace", "fn", "bld", "", "Default", "Default", "Default", "Default"},
      {"other namespace", "fn", "bld", "dflt", "team", "team", "team", "team"},
      {"other namespace without builder", "fn", "", "dflt", "team", "team", "team", "dflt"},
      {"empty namespace", "fn", "bld", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NamespaceResolver resolver({.function_namespace = c.function_ns,
                                      .builder_namespace = c.builder_ns,
                                      .default_namespace = c.default_ns,
                                      .resource_namespaces = ""},
                                     log::Logger());
    EXPECT_EQ(resolver.GetFunctionNS(c.given), c.function);
    EXPECT_EQ(resolver.GetBuilderNS(c.given), c.builder);
    // This follows a different rule: the given name is kept only when both the function and
    // builder namespaces are set, and otherwise the configured default is returned, even if empty.
    // With "fn", no builder and "dflt", the name "team" resolves to "dflt", although the two
    // lookups above leave it as "team".
    EXPECT_EQ(resolver.ResolveNamespace(c.given), c.resolved);
  }
}

TEST_F(NamespaceResolverTest, AddNamespaceLogsOnlyNewNamespaces) {
  NamespaceResolver resolver({.function_namespace = "fn", .resource_namespaces = "a"}, logger_);
  // Drops the start-up entry, so that the sink shows only what AddNamespace writes.
  sink_->Clear();

  EXPECT_FALSE(resolver.AddNamespace("a"));
  EXPECT_THAT(sink_->Entries(), IsEmpty());

  EXPECT_TRUE(resolver.AddNamespace("b"));
  std::vector<nlohmann::json> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["msg"], "dynamically added namespace to resolver");
  EXPECT_EQ(entries[0]["namespace"], "b");

  sink_->Clear();
  // A repeated name returns false and stays silent, whether it came from the configuration or from
  // an earlier call.
  EXPECT_FALSE(resolver.AddNamespace("b"));
  EXPECT_THAT(sink_->Entries(), IsEmpty());

  // A configured namespace is not watched until it is added, and then only once.
  EXPECT_TRUE(resolver.AddNamespace("fn"));
  EXPECT_FALSE(resolver.AddNamespace("fn"));

  EXPECT_THAT(Keys(resolver.QuarvelResourceNS()), ElementsAre("a", "b", "fn"));
  // "fn" is now in the watched set and also added by the option, yet it is listed once.
  EXPECT_THAT(Keys(resolver.QuarvelNSWithOptions({WithFunctionNs()})), ElementsAre("a", "b", "fn"));
}

// Writers race to add the same names in the same order while readers copy the set: every name is added
// (and logged) exactly once, and every copy a reader takes is whole: the initial namespace plus the names
// added so far, which with this order are always the first ones.
TEST_F(NamespaceResolverTest, ReadersCopyWhileWritersAdd) {
  constexpr int kNames = 200;
  NamespaceResolver resolver({.resource_namespaces = "seed"}, logger_);
  sink_->Clear();
  const auto name = [](int i) { return "ns-" + std::to_string(i); };

  // One slot per writer, and likewise one string per reader below, so the threads share no result
  // and need no lock. The main thread reads them after the joins.
  std::vector<int> added(2, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kNames; ++i) added[w] += resolver.AddNamespace(name(i)) ? 1 : 0;
    });
  }
  std::vector<std::string> reader_faults(3);
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      size_t last_size = 0;
      for (int round = 0; round < 300; ++round) {
        // No default namespace is configured, so the option adds nothing and both calls must show
        // the same set. This puts both copying paths under the race.
        const Namespaces seen =
            r == 0 ? resolver.QuarvelResourceNS() : resolver.QuarvelNSWithOptions({WithDefaultNs()});
        if (seen.size() < last_size) reader_faults[r] = "the set shrank";
        if (!seen.contains("seed")) reader_faults[r] = "the initial namespace is missing";
        for (const auto& [ns, value] : seen) {
          if (ns != value) reader_faults[r] = "a namespace does not map to itself";
        }
        // A copy of size n holds "seed" and n - 1 names, which must be the lowest ones: size 4
        // means ns-0, ns-1 and ns-2. This holds because a writer reaches ns-i only after the names
        // before it are in the set. Writing the bound as i + 1 avoids unsigned wrap-around for an
        // empty copy.
        for (size_t i = 0; i + 1 < seen.size(); ++i) {
          if (!seen.contains(name(static_cast<int>(i)))) reader_faults[r] = "a copy is not whole";
        }
        last_size = seen.size();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (const std::string& fault : reader_faults) EXPECT_EQ(fault, "");
  // How the 200 successes divide between the writers depends on timing; only their sum is fixed.
  EXPECT_EQ(added[0] + added[1], kNames);
  const Namespaces final_set = resolver.QuarvelResourceNS();
  EXPECT_EQ(final_set.size(), static_cast<size_t>(kNames + 1));
  int logged = 0;
  for (const nlohmann::json& entry : Entries()) {
    if (entry["msg"] == "dynamically added namespace to resolver") ++logged;
  }
  EXPECT_EQ(logged, kNames);
}

TEST(DefaultNSResolverTest, BuiltOnceFromTheEnvironment) {
  // The default resolver is built on first use and then kept, so an earlier call in the same
  // process would have fixed its settings before these variables were set. The separate process
  // also keeps "late" out of other tests.
  test_support::InFreshProcess([] {
    ScopedEnv function_ns("QUARVEL_FUNCTION_NAMESPACE", "fn");
    ScopedEnv builder_ns("QUARVEL_BUILDER_NAMESPACE", "bld");
    ScopedEnv default_ns("QUARVEL_DEFAULT_NAMESPACE", "dflt");
    ScopedEnv resource_ns("QUARVEL_RESOURCE_NAMESPACES", "a,b");

    NamespaceResolver& resolver = DefaultNSResolver();
    EXPECT_EQ(resolver.FunctionNamespace(), "fn");
    EXPECT_EQ(resolver.BuilderNamespace(), "bld");
    EXPECT_EQ(resolver.DefaultNamespace(), "dflt");
    EXPECT_THAT(Keys(resolver.QuarvelResourceNS()), ElementsAre("a", "b", "dflt"));

    // Later changes of the environment do not rebuild it, and what is added stays visible to every caller.
    ScopedEnv changed("QUARVEL_RESOURCE_NAMESPACES", "c");
    EXPECT_EQ(&DefaultNSResolver(), &resolver);
    EXPECT_TRUE(resolver.AddNamespace("late"));
    // "late" was added through the first reference and is seen through a new call, while "c" from
    // the changed variable is absent.
    EXPECT_THAT(Keys(DefaultNSResolver().QuarvelResourceNS()), ElementsAre("a", "b", "dflt", "late"));
  });
}

}  // namespace
}  // namespace quarvel::utils::nsresolver
