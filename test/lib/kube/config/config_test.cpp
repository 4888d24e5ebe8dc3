#include "lib/kube/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/core/base64.h"

namespace quarvel::kube {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kubecfg-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kSecretToken = "s3cr3t-t0ken-value";

std::string Kubeconfig(const std::string& user_body, const std::string& cluster_extra = "",
                       const std::string& current = "dev") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
         "\n"
         "clusters:\n- name: c1\n  cluster:\n    server: https://10.0.0.1:6443\n" +
         cluster_extra +
         "contexts:\n- name: dev\n  context:\n    cluster: c1\n    user: u1\n    namespace: team-a\n"
         "users:\n- name: u1\n  user:\n" +
         user_body;
}

TEST(KubeconfigTest, LoadsEachKindOfUserAndCluster) {
  TempDir dir;
  std::string ca_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  std::string key_pem = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name, user, cluster_extra;
    std::function<void(const RestConfig&)> check;
  };
  std::vector<Case> cases = {
      {"token", std::string("    token: ") + kSecretToken + "\n", "",
       [](const RestConfig& c) {
         EXPECT_EQ(c.host, "https://10.0.0.1:6443");
         EXPECT_EQ(c.bearer_token, kSecretToken);
         EXPECT_EQ(c.ns, "team-a");
         EXPECT_FALSE(c.tls.insecure);
       }},
      {"token file relative to the kubeconfig", "    tokenFile: creds/token\n", "",
       [&](const RestConfig& c) {
         EXPECT_EQ(c.bearer_token_file, (fs::path(dir.path()) / "creds/token").string());
         EXPECT_EQ(c.bearer_token, "");
       }},
      {"inline cert, key and CA",
       "    client-certificate-data: " + Base64Encode(ca_pem) +
           "\n    client-key-data: " + Base64Encode(key_pem) + "\n",
       "    certificate-authority-data: " + Base64Encode(ca_pem) + "\n",
       [&](const RestConfig& c) {
         EXPECT_EQ(c.tls.ca_data, ca_pem);
         EXPECT_EQ(c.tls.cert_data, ca_pem);
         EXPECT_EQ(c.tls.key_data, key_pem);
       }},
      {"files relative to the kubeconfig", "    client-certificate: pki/c.crt\n    client-key: /abs/c.key\n",
       "    certificate-authority: pki/ca.crt\n",
       [&](const RestConfig& c) {
         EXPECT_EQ(c.tls.ca_file, (fs::path(dir.path()) / "pki/ca.crt").string());
         EXPECT_EQ(c.tls.cert_file, (fs::path(dir.path()) / "pki/c.crt").string());
         EXPECT_EQ(c.tls.key_file, "/abs/c.key");
       }},
      {"insecure", "    token: x\n", "    insecure-skip-tls-verify: true\n",
       [](const RestConfig& c) { EXPECT_TRUE(c.tls.insecure); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path =
        dir.Write("config-" + std::to_string(&tc - cases.data()), Kubeconfig(tc.user, tc.cluster_extra));
    auto cfg = LoadKubeconfigFiles(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    tc.check(*cfg);
  }
}

TEST(KubeconfigTest, ErrorsNameTheProblemAndNeverTheSecrets) {
  struct Case {
    std::string name, text, want;
  };
  std::string secret_user = std::string("    token: ") + kSecretToken +
                            "\n    client-key-data: " + Base64Encode(std::string("PRIVATE-KEY-BYTES")) + "\n";
  std::vector<Case> cases = {
      {"exec plugin",
       secret_user +
           "    exec:\n      command: get-token\n      apiVersion: client.authentication.k8s.io/v1\n",
       "kubeconfig user \"u1\" uses an exec credential plugin, which is not supported"},
      {"auth provider", secret_user + "    auth-provider:\n      name: oidc\n",
       "kubeconfig user \"u1\" uses the auth provider \"oidc\", which is not supported"},
      {"no current context", Kubeconfig(secret_user, "", "\"\""), "no current-context"},
      {"unknown current context", Kubeconfig(secret_user, "", "prod"), "context \"prod\" not found"},
      {"key without certificate", secret_user, "client certificate without its key"},
      {"bad base64",
       std::string("    token: ") + kSecretToken + "\n    client-certificate-data: not*base64!\n",
       "client-certificate-data is not valid base64"},
      {"malformed YAML", std::string("    token: ") + kSecretToken + "\n  - [\n", "invalid YAML at line"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text = tc.text.rfind("apiVersion", 0) == 0 ? tc.text : Kubeconfig(tc.text);
    auto cfg = ParseKubeconfig(text, "/tmp");
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().Text(), HasSubstr(tc.want));
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr(kSecretToken)));
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr("PRIVATE-KEY")));
  }
}

TEST(KubeconfigTest, ListMergesFirstOccurrenceAndSkipsMissingFiles) {
  TempDir a, b;
  std::string first = a.Write("config",
                              "current-context: one\n"
                              "clusters:\n- name: c\n  cluster:\n    server: https://first:1\n"
                              "users:\n- name: u\n  user:\n    tokenFile: tok\n"
                              "contexts:\n- name: one\n  context: {cluster: c, user: u}\n");
  std::string second = b.Write("config",
                               "current-context: two\n"
                               "clusters:\n- name: c\n  cluster:\n    server: https://second:2\n"
                               "- name: d\n  cluster:\n    server: https://d:3\n"
                               "contexts:\n- name: one\n  context: {cluster: d}\n"
                               "- name: two\n  context: {cluster: d, user: u, namespace: ns2}\n");
  std::string list = first + ":" + a.path() + "/missing:" + second;
  auto cfg = LoadKubeconfigFiles(list);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The first file's current-context, context, cluster and user win; paths resolve against their own file.
  EXPECT_EQ(cfg->host, "https://first:1");
  EXPECT_EQ(cfg->bearer_token_file, a.path() + "/tok");

  auto other = LoadKubeconfigFiles(second + ":" + first);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->host, "https://d:3");
  EXPECT_EQ(other->ns, "ns2");
  EXPECT_EQ(other->bearer_token_file, a.path() + "/tok");  // user "u" only in the first file

  EXPECT_FALSE(LoadKubeconfigFiles(a.path() + "/none:" + b.path() + "/none").ok());
}

TEST(LoadRestConfigTest, FollowsTheLookupOrder) {
  TempDir home, sa, other;
  home.Write(".kube/config", Kubeconfig("    token: home\n"));
  std::string explicit_path = other.Write("explicit", Kubeconfig("    token: explicit\n"));
  std::string listed = other.Write("listed", Kubeconfig("    token: listed\n"));
  sa.Write("token", "sa-token\n");
  sa.Write("ca.crt", "CA");
  sa.Write("namespace", "functions\n");
  std::map<std::string, std::string> cluster_env = {
      {"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}, {"HOME", home.path()}};
  struct Case {
    std::string name;
    std::string explicit_path;
    std::map<std::string, std::string> env;
    std::string want_host, want_token, want_token_file;
  };
  auto with = [&](std::map<std::string, std::string> extra) {
    auto e = cluster_env;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  std::vector<Case> cases = {
      {"explicit path first", explicit_path, with({{"KUBECONFIG", listed}}), "https://10.0.0.1:6443",
       "explicit", ""},
      {"in-cluster when KUBECONFIG is unset", "", cluster_env, "https://10.96.0.1:443", "",
       sa.path() + "/token"},
      {"KUBECONFIG set: no in-cluster", "", with({{"KUBECONFIG", listed}}), "https://10.0.0.1:6443", "listed",
       ""},
      {"empty KUBECONFIG: home file", "", with({{"KUBECONFIG", ""}}), "https://10.0.0.1:6443", "home", ""},
      {"not in a cluster: home file", "", {{"HOME", home.path()}}, "https://10.0.0.1:6443", "home", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadRestConfig({.kubeconfig = tc.explicit_path,
                               .in_cluster = {.account_dir = sa.path(), .env = nullptr},
                               .env = Env(tc.env)});
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->host, tc.want_host);
    EXPECT_EQ(cfg->bearer_token, tc.want_token);
    EXPECT_EQ(cfg->bearer_token_file, tc.want_token_file);
  }
}

TEST(InClusterConfigTest, ReadsTheServiceAccount) {
  TempDir sa;
  sa.Write("token", kSecretToken);
  sa.Write("ca.crt", "CA");
  sa.Write("namespace", "functions\n");
  auto cfg = InClusterConfig(
      {.account_dir = sa.path(),
       .env = Env({{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}})});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->host, "https://[fd00::1]:6443");
  EXPECT_EQ(cfg->tls.ca_file, sa.path() + "/ca.crt");
  EXPECT_EQ(cfg->ns, "functions");
  EXPECT_EQ(cfg->bearer_token, "");  // read through the file on use, so rotation is seen

  auto no_env = InClusterConfig({.account_dir = sa.path(), .env = Env({})});
  ASSERT_FALSE(no_env.ok());
  EXPECT_THAT(no_env.error().Text(), HasSubstr("KUBERNETES_SERVICE_HOST"));
  auto no_token =
      InClusterConfig({.account_dir = sa.path() + "/absent",
                       .env = Env({{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}})});
  ASSERT_FALSE(no_token.ok());
  EXPECT_THAT(no_token.error().Text(), HasSubstr("service account token"));
}

TEST(ClientRateLimitsTest, DefaultsAndPassThrough) {
  struct Case {
    std::optional<std::string> qps, burst;
    double want_qps;
    int want_burst;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 200, 500},
      {std::nullopt, "0", 200, 500},
      {"-5", "", 200, 500},
      {"abc", "12x", 200, 500},
      {"50", "-1", 50, -1},
      {"4294967295", "7", 4294967295.0, 7},
      {"4294967296", "7", 200, 7},
  };
  for (const Case& tc : cases) {
    std::map<std::string, std::string> env;
    if (tc.qps) env["KUBE_CLIENT_QPS"] = *tc.qps;
    if (tc.burst) env["KUBE_CLIENT_BURST"] = *tc.burst;
    RestConfig cfg;
    ApplyClientRateLimits(cfg, Env(env));
    EXPECT_EQ(cfg.qps, tc.want_qps) << tc.qps.value_or("unset");
    EXPECT_EQ(cfg.burst, tc.want_burst) << tc.burst.value_or("unset");
  }
}

}  // namespace
}  // namespace quarvel::kube
