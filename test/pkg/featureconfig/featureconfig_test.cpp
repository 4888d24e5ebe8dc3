/*
 * Loads feature configuration from a file of base64-encoded YAML and checks the decoded values,
 * the defaults and the exact error texts. Each test writes into its own temporary directory and
 * passes the path to the loader along with a logger that records into memory. The recorded entries
 * are part of the contract: a missing file yields an empty configuration and one warning, while
 * the other outcomes in the table log nothing and speak through the returned result.
 */
#include "pkg/featureconfig/featureconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/base64.h"
#include "lib/log/sink.h"

namespace quarvel::featureconfig {
namespace {

namespace fs = std::filesystem;

class FeatureConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this string, so dir_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "featureconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<log::MemorySink>();
    log::Config config = log::ProductionConfig();
    // The lowest level and no sampling make the sink keep what is logged, so an empty sink really
    // means that nothing was written.
    config.level = log::Level::kDebug;
    config.sampling.reset();
    config.sink = sink_;
    logger_ = log::New(config);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = (dir_ / "config.yaml").string();
    // Truncates, so a second call in the same test replaces the whole file under the same path.
    // The temporary stream is closed before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  fs::path dir_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_;
};

// A missing file differs from an empty one: here the login path stays empty, whereas an empty file
// gets the default /auth/login.
TEST_F(FeatureConfigTest, MissingFileGivesEmptyConfigAndWarns) {
  const std::string path = (dir_ / "absent.yaml").string();
  Result<FeatureConfig> config = GetFeatureConfig(logger_, path);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(*config, FeatureConfig{});  // authentication off, no Prometheus, empty login path

  const std::vector<std::string> entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  const nlohmann::json entry = nlohmann::json::parse(entries[0]);
  EXPECT_EQ(entry["level"], "warn");
  EXPECT_EQ(entry["msg"], "using empty feature config as file not found");
  EXPECT_EQ(entry["configPath"], path);
}

struct Case {
  std::string name;
  std::string content;  // written to the file as it is
  std::optional<FeatureConfig> want;
  std::string want_error;  // exact text, or the start of it when it ends with "..."
};

std::string B64(std::string_view yaml) { return Base64Encode(yaml); }

// Every 8 characters a line break, as `base64` wraps its output (at 76).
std::string Wrapped(std::string_view text) {
  std::string out;
  // substr clips at the end, so 20 characters become lines of 8, 8 and 4, each closed by a line
  // break.
  for (size_t i = 0; i < text.size(); i += 8) out.append(text.substr(i, 8)).append("\n");
  return out;
}

// The arguments are swapped against the struct, whose first member is canary, so that cases about
// authentication alone can leave canary out.
FeatureConfig WithAuth(AuthFeatureConfig auth, CanaryFeatureConfig canary = {}) { return {canary, auth}; }

TEST_F(FeatureConfigTest, ReadsDecodesAndValidatesTheFile) {
  // The plain YAML case fails at byte 6 because "canary" fills bytes 0 to 5 and the colon is not
  // in the base64 alphabet. In the alias case each level repeats the one before it ten times: a
  // holds 10 scalars, b 100, and so on to 1000000 for f. A few short lines thus pass the limit of
  // 100000 nodes, which has to count aliases as expanded.
  const std::vector<Case> cases = {
      {"canary only gets the default login path",
       B64("canary:\n  prometheusSvc: http://prometheus.monitoring:9090\n"),
       WithAuth({false, "/auth/login", 0, ""}, {false, "http://prometheus.monitoring:9090"}), ""},
      {"every key",
       B64("canary:\n  enabled: true\nauth:\n  enabled: true\n  authUriPath: /login\n"
           "  jwtExpiryTime: 3600\n  jwtIssuer: quarvel\n"),
       WithAuth({true, "/login", 3600, "quarvel"}, {true, ""}), ""},
      {"keys in any case, unknown keys ignored",
       B64("AUTH: {ENABLED: true, JwtExpiryTIME: 60, future: [1, 2]}\nsomethingElse: x\n"),
       WithAuth({true, "/auth/login", 60, ""}), ""},
      {"base64 wrapped over lines", Wrapped(B64("auth:\n  jwtIssuer: issuer-with-a-long-name\n")),
       WithAuth({false, "/auth/login", 0, "issuer-with-a-long-name"}), ""},
      {"empty file", "", WithAuth({false, "/auth/login", 0, ""}), ""},
      {"null values leave the defaults", B64("auth:\n  jwtExpiryTime: ~\ncanary:\n"),
       WithAuth({false, "/auth/login", 0, ""}), ""},
      {"plain YAML is not base64", "canary:\n  enabled: true\n", std::nullopt,
       "error b64 decoding the config : illegal base64 data at input byte 6"},
      {"a duration text is not a number of seconds", B64("auth:\n  jwtExpiryTime: 1h\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal string into field auth.jwtExpiryTime of type int64"},
      {"a fraction of a second", B64("auth:\n  jwtExpiryTime: 1.5\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal number into field auth.jwtExpiryTime of type int64"},
      {"beyond 64 bits", B64("auth:\n  jwtExpiryTime: 99999999999999999999\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal number into field auth.jwtExpiryTime of type int64"},
      {"a quoted switch is text", B64("auth:\n  enabled: \"true\"\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal string into field auth.enabled of type bool"},
      {"a section that is not a map", B64("canary: [a]\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal array into field canary of type "
       "CanaryFeatureConfig"},
      {"a document that is not a map", B64("- 1\n"), std::nullopt,
       "error unmarshalling YAML config cannot unmarshal array into field (root) of type FeatureConfig"},
      {"broken YAML", B64("auth: {enabled: true\n"), std::nullopt,
       "error unmarshalling YAML config yaml: line ..."},
      {"alias bomb",
       B64("a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
           "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
           "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"),
       std::nullopt, "error unmarshalling YAML config yaml: document has more than 100000 nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path and one sink, so the check after the loop covers every row
    // together.
    Result<FeatureConfig> got = GetFeatureConfig(logger_, Write(c.content));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else if (c.want_error.ends_with("...")) {
      ASSERT_FALSE(got.ok());
      // Cuts the three dots off, leaving "yaml: line " as the prefix, so the test does not depend
      // on the parser's position and wording.
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want_error.substr(0, c.want_error.size() - 3)));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
  EXPECT_TRUE(sink_->Entries().empty()) << "only a missing file is logged";
}

TEST_F(FeatureConfigTest, UnreadableFileIsAnError) {
  const std::string path = (dir_ / "config.yaml").string();
  // A directory in place of the file exists, so it does not count as missing, and reading it fails
  // even for root, whom permission bits would not stop.
  fs::create_directory(path);
  Result<FeatureConfig> got = GetFeatureConfig(logger_, path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "error reading YAML file " + path + ": read " + path + ": is a directory");
}

// Nothing is cached by path: after the rewrite the same call returns 20 instead of 10, so callers
// see an edited file on their next call.
TEST_F(FeatureConfigTest, EachCallReadsTheFileAgain) {
  const std::string path = Write(B64("auth:\n  jwtExpiryTime: 10\n"));
  ASSERT_EQ(GetFeatureConfig(logger_, path)->auth.jwt_expiry_time, 10);
  Write(B64("auth:\n  jwtExpiryTime: 20\n"));
  EXPECT_EQ(GetFeatureConfig(logger_, path)->auth.jwt_expiry_time, 20);
}

}  // namespace
}  // namespace quarvel::featureconfig
