/*
 * Pins the environment variables that configure the fetcher, builds a Config from them, and checks
 * what that Config reports, the specialize request it makes and the pod template it edits. Each
 * test keeps a FetcherEnv alive in the scope where it calls Config::Make, so the outcome rests on
 * the values given there. Requests and pod specs are compared as JSON. The last test joins the two
 * halves: the request built by NewSpecializeRequest has to reappear inside the command of the
 * container added to the pod.
 */
#include "pkg/fetcher/config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/executor/util/pod_spec_fields.h"
#include "test/support/scoped_env.h"

namespace quarvel::fetcher {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

// Must be a named local that is declared before Config::Make is called, because its members hold
// the variables only while it lives. An argument left out is passed on as nullopt, so a test names
// only the leading values it cares about.
struct FetcherEnv {
  explicit FetcherEnv(std::optional<std::string> min_cpu = std::nullopt,
                      std::optional<std::string> min_mem = std::nullopt,
                      std::optional<std::string> max_cpu = std::nullopt,
                      std::optional<std::string> max_mem = std::nullopt,
                      std::optional<std::string> image = std::nullopt,
                      std::optional<std::string> policy = std::nullopt)
      : a("FETCHER_MINCPU", min_cpu),
        b("FETCHER_MINMEM", min_mem),
        c("FETCHER_MAXCPU", max_cpu),
        d("FETCHER_MAXMEM", max_mem),
        e("FETCHER_IMAGE", image),
        f("FETCHER_IMAGE_PULL_POLICY", policy),
        g("OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt) {}
  // Declared in the order of the initializer list. The last one has no constructor argument and is
  // nullopt in every test.
  ScopedEnv a, b, c, d, e, f, g;
};

TEST(FetcherConfigTest, ReadsTheEnvironment) {
  {
    FetcherEnv env;
    Result<Config> c = Config::Make("/userfunc");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // With no quantities given, resources is an empty object rather than null.
    EXPECT_EQ(json::object(), c->resources());
    EXPECT_EQ(kDefaultFetcherImage, c->image());
    EXPECT_EQ("IfNotPresent", c->image_pull_policy());
    EXPECT_EQ("/userfunc", c->SharedMountPath());
  }
  {
    // The empty minimum memory counts as not given: "requests" ends up with cpu alone, and the
    // missing maximum cpu leaves "limits" with memory alone.
    FetcherEnv env("250m", "", std::nullopt, "1Gi", "reg/fetcher:1", "Always");
    Result<Config> c = Config::Make("/packages");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ((json{{"requests", {{"cpu", "250m"}}}, {"limits", {{"memory", "1Gi"}}}}), c->resources());
    EXPECT_EQ("reg/fetcher:1", c->image());
    EXPECT_EQ("Always", c->image_pull_policy());
  }
  {
    // A policy that is not recognised, here because of its lower-case first letter, falls back to
    // the default instead of failing Make.
    FetcherEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "never");
    EXPECT_EQ("IfNotPresent", Config::Make("/userfunc")->image_pull_policy());
  }
  {
    // Two bad quantities surround a good one. Make gathers the failures instead of stopping at the
    // first, so "lots" and "huge" each add one entry and "64Mi" adds none.
    FetcherEnv env("lots", "64Mi", std::nullopt, "huge");
    Result<Config> c = Config::Make("/userfunc");
    ASSERT_FALSE(c.ok());
    const std::string parse =
        "quantities must match the regular expression "
        "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
    EXPECT_EQ("2 errors occurred:\n\t* " + parse + "\n\t* " + parse + "\n", c.error().Text());
  }
}

// The uid, package reference and function name set here come back literally in the expected
// requests below.
v1::Function Fn() {
  v1::Function fn;
  fn.metadata.name = "hello";
  fn.metadata.namespace_ = "fns";
  fn.metadata.uid = "uid-1";
  fn.spec.package.package_ref.name = "pkg";
  fn.spec.package.package_ref.namespace_ = "fns";
  fn.spec.package.package_ref.resource_version = "42";
  fn.spec.package.function_name = "main.handler";
  return fn;
}

TEST(FetcherConfigTest, SpecializeRequestNamesTheTargetByEnvironment) {
  FetcherEnv env;
  Config c = *Config::Make("/userfunc");
  struct Case {
    int64_t version;
    std::string per_container;
    std::string want_file;
  };
  // Version 1 gives "user" even with "infinite", and version 2 gives "deployarchive". Version 3
  // depends on the container setting: "single" keeps "deployarchive", while "infinite" uses the
  // function's uid, so functions sharing a container get different files.
  for (const Case& k : {Case{1, "infinite", "user"}, Case{2, "", "deployarchive"},
                        Case{3, "single", "deployarchive"}, Case{3, "infinite", "uid-1"}}) {
    v1::Environment e;
    e.spec.version = k.version;
    e.spec.allowed_functions_per_container = k.per_container;
    e.spec.keep_archive = true;
    const json got = ToJson(c.NewSpecializeRequest(Fn(), e));
    EXPECT_EQ(k.want_file, got["FetchReq"]["filename"]) << k.version << k.per_container;
    // The load path is the mount path joined to the fetch file name, such as "/userfunc/uid-1", so
    // the two halves of the request must agree on one file.
    EXPECT_EQ("/userfunc/" + k.want_file, got["LoadReq"]["filepath"]);
    EXPECT_EQ(k.version, got["LoadReq"]["envVersion"]);
  }
  v1::Environment e;
  e.spec.version = 2;
  const json got = ToJson(c.NewSpecializeRequest(Fn(), e));
  // Comparing the whole document also fixes how unset fields are written: the lists and creation
  // timestamps appear as null and the URLs as empty strings, none of them left out.
  const json want = {
      {"FetchReq",
       {{"fetchType", 1},
        {"package",
         {{"name", "pkg"}, {"namespace", "fns"}, {"resourceVersion", "42"}, {"creationTimestamp", nullptr}}},
        {"url", ""},
        {"storagesvcurl", ""},
        {"filename", "deployarchive"},
        {"secretList", nullptr},
        {"configMapList", nullptr},
        {"keeparchive", false}}},
      {"LoadReq",
       {{"filepath", "/userfunc/deployarchive"},
        {"functionName", "main.handler"},
        {"url", ""},
        {"FunctionMetadata",
         {{"name", "hello"}, {"namespace", "fns"}, {"uid", "uid-1"}, {"creationTimestamp", nullptr}}},
        {"envVersion", 2}}}};
  EXPECT_EQ(want, got) << got.dump(1);
}

TEST(FetcherConfigTest, AddsTheFetcherBesideTheMainContainer) {
  FetcherEnv env;
  Config c = *Config::Make("/userfunc");
  // Two containers carry the main name: both get the mounts; one fetcher comes last.
  json spec = {
      {"containers",
       {{{"name", "env"}, {"image", "rt"}, {"volumeMounts", {{{"name", "own"}, {"mountPath", "/own"}}}}},
        {{"name", "side"}},
        {{"name", "env"}}}},
      {"volumes", {{{"name", "own"}, {"emptyDir", json::object()}}}}};
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(c.AddFetcherToPodSpec(spec, "env"));
  EXPECT_FALSE(executor::util::CheckPodSpecFields(spec)) << spec.dump(1);
  ASSERT_EQ(4u, spec["containers"].size());
  const json& fetcher = spec["containers"][3];
  EXPECT_EQ("fetcher", fetcher["name"]);
  EXPECT_EQ((json{"/fetcher", "-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}),
            fetcher["command"]);
  // Four mounts are added to each container named "env": the first had one already and reaches
  // five, the third had none and reaches four. The existing mount stays at index 0, so the shared
  // path is found at index 1.
  EXPECT_EQ(5u, spec["containers"][0]["volumeMounts"].size());
  EXPECT_EQ(4u, spec["containers"][2]["volumeMounts"].size());
  EXPECT_FALSE(spec["containers"][1].contains("volumeMounts"));
  EXPECT_EQ("/userfunc", spec["containers"][0]["volumeMounts"][1]["mountPath"]);
  EXPECT_EQ("/etc/podinfo", fetcher["volumeMounts"][3]["mountPath"]);
  std::vector<std::string> volumes;
  for (const json& v : spec["volumes"]) volumes.push_back(v["name"]);
  EXPECT_EQ((std::vector<std::string>{"own", "userfunc", "secrets", "configmaps", "podinfo"}), volumes);
  EXPECT_EQ("metadata.namespace", spec["volumes"][4]["downwardAPI"]["items"][1]["fieldRef"]["fieldPath"]);
  EXPECT_EQ(kFetcherServiceAccount, spec["serviceAccountName"]);
  // Thirty failures at one probe a second allow roughly half a minute of failed probes before the
  // threshold is reached.
  EXPECT_EQ((json{{"httpGet", {{"path", "/readiness-healthz"}, {"port", 8000}}},
                  {"initialDelaySeconds", 1},
                  {"periodSeconds", 1},
                  {"failureThreshold", 30}}),
            fetcher["readinessProbe"]);
  EXPECT_EQ(5, fetcher["livenessProbe"]["periodSeconds"]);
  EXPECT_FALSE(fetcher.contains("lifecycle"));  // no grace period, no pre-stop hook

  // A pod naming its own account keeps it; a grace period gives the fetcher a pre-stop sleep of it.
  json own = {{"containers", {{{"name", "env"}}}},
              {"serviceAccountName", "mine"},
              {"terminationGracePeriodSeconds", 45}};
  // This spec has no "volumes" or "volumeMounts", so the call has to create them. The number 45
  // must become the string "45", as command arguments are text.
  ASSERT_FALSE(c.AddFetcherToPodSpec(own, "env"));
  EXPECT_EQ("mine", own["serviceAccountName"]);
  EXPECT_EQ((json{"/bin/sleep", "45"}), own["containers"][1]["lifecycle"]["preStop"]["exec"]["command"]);

  // No main container: an error naming what is there, and the pod template untouched.
  json other = {{"containers", {{{"name", "a"}}, {{"name", "b"}}}}};
  // The copy is taken before the call, so the final comparison shows that the main container is
  // looked up before anything is changed.
  const json before = other;
  Error err = c.AddFetcherToPodSpec(other, "env");
  ASSERT_TRUE(err);
  EXPECT_EQ("could not find main container 'env' in given PodSpec. Found: [a b]", err.Text());
  EXPECT_EQ(before, other);
}

TEST(FetcherConfigTest, SpecializingFetcherCarriesTheRequest) {
  FetcherEnv env;
  Config c = *Config::Make("/userfunc");
  v1::Environment e;
  e.spec.version = 2;
  json spec = {{"containers", {{{"name", "hello"}}}}};
  ASSERT_FALSE(c.AddSpecializingFetcherToPodSpec(spec, "hello", Fn(), e));
  const json& command = spec["containers"][1]["command"];
  // The plain command has six entries. The startup flag, the request flag and the request itself
  // go in before the mount path, which moves from index 5 to index 8.
  ASSERT_EQ(9u, command.size());
  EXPECT_EQ("-specialize-on-startup", command[5]);
  EXPECT_EQ("-specialize-request", command[6]);
  // The request travels as one argument of JSON text. Parsing it before comparing keeps the check
  // independent of key order and spacing.
  EXPECT_EQ(ToJson(c.NewSpecializeRequest(Fn(), e)), json::parse(command[7].get<std::string>()));
  EXPECT_EQ("/userfunc", command[8]);
}

}  // namespace
}  // namespace quarvel::fetcher
