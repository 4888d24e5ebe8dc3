/*
 * Runs ClientGenerator against an injected environment and an injected loader, so that no real
 * cluster or process environment is involved, except in the last test, which uses the default
 * loader on a temporary file. The fixture's loader counts its runs and returns whatever
 * load_result_ holds at that moment. From the counts the tests tell when a configuration was
 * loaded afresh and when the kept one was used. The clients themselves are built but send no
 * request here.
 */
#include "pkg/crd/client_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "test/lib/kube/rest/run.h"

namespace quarvel::crd {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// The returned function owns its map, so it stays valid after the caller's map is gone. A name
// missing from the map gives nullopt, which differs from a variable that is set to an empty text.
kube::EnvLookup Lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class ClientGeneratorTest : public ::testing::Test {
 protected:
  // A generator whose loader counts its runs and gives `load_result`.
  std::unique_ptr<ClientGenerator> Generator(Env env = {}) {
    ClientGeneratorOptions options;
    options.kubeconfig = "/etc/quarvel/kubeconfig";
    options.env = Lookup(std::move(env));
    // The loader reads load_result_ on each run, not when the generator is made, so a test can
    // switch between success and failure in between. It holds the fixture's pointer, so a
    // generator must not outlive the fixture.
    options.load = [this](const kube::LoadOptions& o) -> Result<kube::RestConfig> {
      ++loads_;
      seen_kubeconfig_ = o.kubeconfig;
      return load_result_;
    };
    return std::make_unique<ClientGenerator>(io_.executor(), std::move(options));
  }

  static kube::RestConfig Cluster() {
    kube::RestConfig c;
    c.host = "https://10.0.0.1:6443";
    c.bearer_token = "t";
    return c;
  }

  kube::testing::IoThread io_;
  // Atomic because the concurrent test may enter the loader from several threads.
  std::atomic<int> loads_ = 0;
  std::string seen_kubeconfig_;
  Result<kube::RestConfig> load_result_ = Cluster();
};

TEST_F(ClientGeneratorTest, ClientRateLimitsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> qps, burst;
    double want_qps;
    int want_burst;
  };
  // Unset, empty, zero and unparsable values fall back to 200 and 500. In the last row 4294967296
  // is one more than 32 unsigned bits can hold, so the rate falls back to 200, while a burst below
  // the int range is clamped to the smallest int. A negative burst is kept as it is.
  const Case cases[] = {
      {std::nullopt, "0", 200, 500},
      {std::nullopt, std::nullopt, 200, 500},
      {"", "", 200, 500},
      {"-5", "abc", 200, 500},
      {"abc", "12x", 200, 500},
      {"50", "7", 50, 7},
      {"+50", "+7", 200, 7},  // no sign for the unsigned rate; the signed burst takes one
      {"4294967295", "-1", 4294967295.0, -1},
      {"4294967296", "-3000000000", 200, std::numeric_limits<int>::min()},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.qps) env["KUBE_CLIENT_QPS"] = *c.qps;
    if (c.burst) env["KUBE_CLIENT_BURST"] = *c.burst;
    // Each case needs its own generator, as a generator keeps its first good configuration and
    // would not look at the changed environment.
    Result<kube::RestConfig> config = Generator(env)->GetRestConfig();
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_EQ(config->qps, c.want_qps) << c.qps.value_or("<unset>");
    EXPECT_EQ(config->burst, c.want_burst) << c.burst.value_or("<unset>");
    EXPECT_EQ(config->host, Cluster().host);
  }
}

// The burst of -1 is no error for the configuration, just for the clients built from it. Since the
// five client failures and the final GetRestConfig share one load, a failed client does not throw
// the kept configuration away.
TEST_F(ClientGeneratorTest, NegativeBurstReachesTheClientConstructor) {
  auto generator = Generator({{"KUBE_CLIENT_BURST", "-1"}});
  const std::string want = "burst must be at least 1 when a QPS limit is set (burst -1)";
  EXPECT_EQ(generator->GetKubernetesClient().error().Text(), want);
  EXPECT_EQ(generator->GetApiExtensionsClient().error().Text(), want);
  EXPECT_EQ(generator->GetKedaClient().error().Text(), want);
  EXPECT_EQ(generator->GetMetricsClient().error().Text(), want);
  EXPECT_EQ(generator->GetQuarvelClient().error().Text(), want);
  EXPECT_EQ(generator->GetRestConfig()->burst, -1);
  EXPECT_EQ(loads_, 1);
}

TEST_F(ClientGeneratorTest, OneLoadServesEveryClient) {
  auto generator = Generator();
  Result<kube::RestClientPtr> a = generator->GetKubernetesClient();
  Result<kube::RestClientPtr> b = generator->GetKubernetesClient();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // clients are not kept
  EXPECT_EQ((*a)->config().host, Cluster().host);
  EXPECT_EQ((*b)->config().host, Cluster().host);
  Result<generated::ClientsetPtr> quarvel = generator->GetQuarvelClient();
  ASSERT_TRUE(quarvel.ok()) << quarvel.error().Text();
  // Cluster() sets no rate, so the 200 comes from the generator's default for the unset variable.
  EXPECT_EQ((*quarvel)->rest()->config().qps, 200);
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(seen_kubeconfig_, "/etc/quarvel/kubeconfig");
}

TEST_F(ClientGeneratorTest, ConcurrentFirstCallsBuildOneConfiguration) {
  auto generator = Generator();
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += generator->GetRestConfig().ok() ? 1 : 0; });
  }
  // The joins come first, so both counters are final when they are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(loads_, 1);
}

TEST_F(ClientGeneratorTest, LoaderFailureIsReturnedUnchangedAndNotKept) {
  const Error no_config = New("invalid configuration: no configuration has been provided");
  load_result_ = no_config;
  auto generator = Generator();
  EXPECT_EQ(generator->GetRestConfig().error(), no_config);
  EXPECT_EQ(generator->GetKubernetesClient().error(), no_config);
  EXPECT_EQ(generator->GetApiExtensionsClient().error(), no_config);
  EXPECT_EQ(generator->GetKedaClient().error(), no_config);
  EXPECT_EQ(generator->GetMetricsClient().error(), no_config);
  EXPECT_EQ(generator->GetQuarvelClient().error(), no_config);
  // Six getters were called and none found a kept configuration, so each ran the loader again.
  EXPECT_EQ(loads_, 6);

  load_result_ = Cluster();
  EXPECT_TRUE(generator->GetKubernetesClient().ok());
  // The seventh load succeeded and was kept. From here on a failing loader goes unnoticed, and the
  // count stays at 7.
  load_result_ = no_config;
  EXPECT_TRUE(generator->GetKubernetesClient().ok());
  EXPECT_EQ(loads_, 7);
}

// The default loader with the kubeconfig option: that file alone, whatever KUBECONFIG says.
TEST(ClientGeneratorLoadTest, KubeconfigOptionNamesTheFile) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const fs::path file = fs::temp_directory_path() / ("crd-kubeconfig-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the generator reads it.
  std::ofstream(file) << R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster: {server: "https://192.0.2.7:6443", insecure-skip-tls-verify: true}
users:
- name: u
  user: {token: secret}
contexts:
- name: x
  context: {cluster: c, user: u, namespace: team-a}
current-context: x
)";
  kube::testing::IoThread io;
  ClientGenerator generator(io.executor(),
                            {.kubeconfig = file.string(), .env = Lookup({{"KUBECONFIG", "/nonexistent"}})});
  Result<kube::RestConfig> config = generator.GetRestConfig();
  // Removed before the assertions, so that a failed one does not leave the file behind. The
  // configuration has been loaded by then.
  fs::remove(file);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->host, "https://192.0.2.7:6443");
  EXPECT_EQ(config->ns, "team-a");
  EXPECT_EQ(config->qps, 200);
  EXPECT_EQ(config->burst, 500);

  // Without the option, KUBECONFIG unset and no pod environment: nothing to load.
  ClientGenerator nowhere(io.executor(), {.env = Lookup({{"HOME", "/nonexistent"}})});
  EXPECT_FALSE(nowhere.GetRestConfig().ok());
}

}  // namespace
}  // namespace quarvel::crd
