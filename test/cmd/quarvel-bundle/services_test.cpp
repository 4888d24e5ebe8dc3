/*
 * Checks how the command line selects a service and what happens to that service's result.
 * Arguments go through the real parser, then StartRequestedService walks a service table with a
 * ServiceEnv built from the fixture's logger, group, pool and client factory. Some tests keep the
 * real table but swap its start functions, to watch the selection alone; others run the real
 * entries and read the error back twice, from the return value and from the log. The fixture's
 * in-memory sink is shared by all starts within one test, so a test that counts entries per start
 * clears it first. The last tests cover the choice of archive backend and its hand-over to the
 * storage entry.
 */
#include "cmd/quarvel-bundle/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/log/sink.h"
#include "pkg/crd/client_generator.h"

namespace quarvel::bundle {
namespace {

// Takes the options without a program name. If parsing fails, the expectation records the parser's
// own error text, and std::get then throws, so no test goes on with half-parsed arguments.
CommandLineArgs Args(const std::vector<std::string>& argv) {
  std::ostringstream out, err;
  auto parsed = SetupCommandLineArgs(argv, out, err);
  EXPECT_TRUE(std::holds_alternative<ParsedCommandLine>(parsed)) << err.str();
  return std::get<ParsedCommandLine>(parsed).args;
}

// A cluster client factory with a configuration and no clients (no entry under test makes API calls).
class FakeClients final : public crd::ClientGeneratorInterface {
 public:
  Result<kube::RestClientPtr> GetApiExtensionsClient() override { return None(); }
  Result<kube::RestClientPtr> GetKedaClient() override { return None(); }
  Result<kube::RestClientPtr> GetKubernetesClient() override { return None(); }
  Result<kube::RestClientPtr> GetMetricsClient() override { return None(); }
  Result<generated::ClientsetPtr> GetQuarvelClient() override { return None(); }
  Result<kube::RestConfig> GetRestConfig() override { return kube::RestConfig{}; }

 private:
  // This text comes back in the errors expected from the router and executor entries, which shows
  // that they got as far as asking for a client.
  static Error None() { return New("no clients in this test"); }
};

// The sink is created by its member initializer, before the constructor body runs, so the body can
// put it into the logger's configuration. Test and logger then share the one sink.
class StartRequestedServiceTest : public ::testing::Test {
 protected:
  StartRequestedServiceTest() {
    log::Config config = log::ProductionConfig();
    config.sink = sink_;
    // The tests count log entries, so no entry may be dropped by sampling.
    config.sampling.reset();
    logger_ = log::New(config);
  }

  Error Start(const CommandLineArgs& args, const std::vector<ServiceRow>& services) {
    const ServiceEnv env{Context::Background(), args, logger_, *group_, io_, &clients_};
    return StartRequestedService(env, services);
  }

  std::vector<nlohmann::json> Logged() const {
    std::vector<nlohmann::json> entries;
    // The parse throws on anything that is not JSON, so a malformed log entry fails the test
    // instead of being skipped.
    for (const std::string& e : sink_->Entries()) entries.push_back(nlohmann::json::parse(e));
    return entries;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
  utils::manager::GroupManagerPtr group_ = utils::manager::New();
  IoPool io_;
  FakeClients clients_;
};

// The real table with every entry replaced by one that notes which service was started.
std::vector<ServiceRow> Recording(std::vector<std::string>& started) {
  // Options and row order stay those of the real table; only the start functions change, so the
  // selection under test is the real one.
  std::vector<ServiceRow> rows = DefaultServices();
  for (ServiceRow& row : rows) {
    // The option is copied into the lambda because the lambda outlives this loop round. The list
    // is held by reference, so it must outlive the returned rows.
    row.start = [&started, option = row.option](const ServiceEnv&) {
      started.push_back(option);
      return Error();
    };
  }
  return rows;
}

TEST_F(StartRequestedServiceTest, FirstGivenOptionInServiceOrderWins) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: nothing starts
  };
  // Nearly every pair gives the later service first: "-mqt -timer" must start timer, so the order
  // of the table decides and not the order of the arguments. Each pair ties two neighbours, which
  // together fix the chain from routerPort down to storageServicePort. The last two rows start
  // nothing: options that select no service, and a service option that follows a plain word.
  const Case cases[] = {
      {{}, ""},
      {{"-webhookPort=9443", "-routerPort=8888"}, "webhookPort"},
      {{"-routerPort=8888", "-canaryConfig"}, "canaryConfig"},
      {{"-executorPort=8888", "-routerPort=1"}, "routerPort"},
      {{"-kubewatcher", "-executorPort=8888"}, "executorPort"},
      {{"-timer", "-kubewatcher"}, "kubewatcher"},
      {{"-mqt", "-timer"}, "timer"},
      {{"-mqt_keda", "-mqt"}, "mqt"},
      {{"-builderMgr", "-mqt_keda"}, "mqt_keda"},
      {{"-logger", "-builderMgr"}, "builderMgr"},
      {{"-storageServicePort=8000", "-logger"}, "logger"},
      {{"-storageServicePort=65535"}, "storageServicePort"},
      {{"-version=false", "-executorUrl=http://x", "-storageType=local"}, ""},
      {{"run", "-executorPort=8888"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> started;
    // An Error converts to true when it holds a failure, so this expects success, also for the
    // rows where nothing starts.
    EXPECT_FALSE(Start(Args(c.args), Recording(started)));
    EXPECT_EQ(started, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }
}

TEST_F(StartRequestedServiceTest, FailedEntryIsLoggedAndReturned) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string error;
  };
  // These run the real entries, so each row pins the message of its table row and the error of its
  // start function, down to the trailing colon and space of the canary message.
  const Case cases[] = {
      {{"-canaryConfig"},
       "canary config server exited with error: ",
       "canary config manager is not built yet"},
      {{"-routerPort=8888"}, "router exited", "error making the quarvel client: no clients in this test"},
      {{"-executorPort=8888"}, "executor exited", "error making the quarvel client: no clients in this test"},
      {{"-kubewatcher"}, "kubewatcher exited", "kubernetes watch trigger is not built yet"},
      {{"-timer"}, "timer exited", "timer trigger is not built yet"},
      {{"-mqt"}, "message queue manager exited", "message queue trigger is not built yet"},
      {{"-mqt_keda"}, "mqt scaler manager exited", "keda scaler manager is not built yet"},
      {{"-builderMgr"}, "builder manager exited", "builder manager is not built yet"},
      {{"-logger"}, "logger exited", "log-link service is not built yet"},
      {{"-storageServicePort=8000"}, "storage service exited", "storage service is not built yet"},
  };
  for (const Case& c : cases) {
    // The sink keeps entries from earlier rounds; without this the count of one below would fail
    // from the second case on.
    sink_->Clear();
    Error err = Start(Args(c.args), DefaultServices());
    EXPECT_EQ(err.Text(), c.error);
    const std::vector<nlohmann::json> logged = Logged();
    ASSERT_EQ(logged.size(), 1u) << c.message;
    EXPECT_EQ(logged[0]["level"], "error");
    EXPECT_EQ(logged[0]["msg"], c.message);
    EXPECT_EQ(logged[0]["error"], c.error);
  }
}

TEST_F(StartRequestedServiceTest, WebhookWithoutServingCertificateFailsAndIsLogged) {
  char dir_template[] = "/tmp/quarvel-bundle-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // setenv may invalidate the pointer getenv returned, so the value is copied first. Afterwards
  // the pointer only tells whether the variable was set at all.
  const char* old_tmpdir = getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", dir.c_str(), 1);

  sink_->Clear();
  Error err = Start(Args({"-webhookPort=19443"}), DefaultServices());
  // The new directory is empty, so no certificate can be found, and the error has to name the full
  // path beneath TMPDIR.
  const std::string cert = dir + "/k8s-webhook-server/serving-certs/tls.crt";
  EXPECT_NE(err.Text().find(cert), std::string::npos) << err.Text();
  const std::vector<nlohmann::json> logged = Logged();
  // The webhook may log other entries before it fails, so the checks look at the last entry
  // instead of expecting exactly one.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["level"], "error");
  EXPECT_EQ(logged.back()["msg"], "webhook server exited:");
  EXPECT_EQ(logged.back()["error"], err.Text());

  // The environment belongs to the whole test process. A variable that was unset is removed again,
  // not left as an empty string.
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  rmdir(dir.c_str());
}

// A service that returns without an error was stopped (SIGTERM ends the process context): not a failure.
TEST_F(StartRequestedServiceTest, ACleanReturnIsNotLoggedAsAnError) {
  std::vector<ServiceRow> rows = DefaultServices();
  for (ServiceRow& row : rows) row.start = [](const ServiceEnv&) { return Error(); };

  // No clearing between rounds: the sink has to be empty after each of them.
  for (const char* option : {"-routerPort=8888", "-webhookPort=9443"}) {
    SCOPED_TRACE(option);
    EXPECT_FALSE(Start(Args({option}), rows));
    EXPECT_TRUE(sink_->Entries().empty());
  }
}

TEST(ChooseArchiveBackendTest, ExactTypesOnly) {
  EXPECT_EQ(ChooseArchiveBackend("s3")->kind, ArchiveBackend::Kind::kS3);
  const std::optional<ArchiveBackend> local = ChooseArchiveBackend("local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind, ArchiveBackend::Kind::kLocal);
  EXPECT_EQ(local->root, "/quarvel");
  // Case and blanks count: "S3" and "local " are as unknown as "gcs", and an unknown type gives an
  // empty optional, not a default backend.
  for (const char* other : {"", "S3", "Local", "local ", "gcs"}) {
    EXPECT_FALSE(ChooseArchiveBackend(other)) << other;
  }
}

TEST_F(StartRequestedServiceTest, StorageEntryGetsTheChosenBackend) {
  // Two levels keep two failures apart: an empty outer optional means the entry was never called,
  // an empty inner one that it was called without a backend.
  std::optional<std::optional<ArchiveBackend>> got;
  const StorageEntry storage = [&got](const ServiceEnv&, const std::optional<ArchiveBackend>& backend) {
    got = backend;
    return Error();
  };
  const CommandLineArgs args = Args({"-storageServicePort=8000", "-storageType=local"});
  const ServiceEnv env{Context::Background(), args, logger_, *group_, io_};
  EXPECT_FALSE(StartStorageService(env, storage));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->root, "/quarvel");
}

}  // namespace
}  // namespace quarvel::bundle
