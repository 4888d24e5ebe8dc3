/*
 * Checks the utility helpers mostly with tables that pair an input with the expected result: typed
 * environment readers, name and URL builders, pod state checks, API group lookup and the back-off
 * sequence. The environment tests change real process variables, so each row sets or clears its
 * variable before reading, and the test clears it when done. The back-off tests instead drive one
 * object step by step, so there the number and order of calls decide what is expected.
 */
#include "pkg/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/utils/backoff.h"

namespace quarvel::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kVar[] = "QUARVEL_UTILS_TEST_VAR";

// Keeps unset apart from empty: nullopt removes the variable, while "" sets it to an empty value.
// The readers must report the same error for both.
void SetVar(const std::optional<std::string>& value) {
  if (value) {
    // The final 1 lets setenv overwrite the value left by the previous row; with 0 the first value
    // would stick.
    setenv(kVar, value->c_str(), 1);
  } else {
    unsetenv(kVar);
  }
}

TEST(EnvTest, TypedReaders) {
  enum Reader { kString, kUInt, kInt };
  struct Case {
    Reader reader;
    std::optional<std::string> value;  // nullopt: unset
    std::string want;                  // the value read, as text
    std::string error;
  };
  const std::string empty = "environment variable QUARVEL_UTILS_TEST_VAR empty";
  // The unsigned reader stops at the 32-bit maximum, 4294967295, while the signed one goes up to
  // the 64-bit maximum. A leading plus also separates them: "+5" is a syntax error for kUInt but
  // reads as 5 for kInt.
  const Case cases[] = {
      {kString, "abc", "abc", ""},
      {kString, " padded ", " padded ", ""},
      {kString, "", "", empty},
      {kString, std::nullopt, "", empty},
      {kUInt, "0", "0", ""},
      {kUInt, "4294967295", "4294967295", ""},
      {kUInt, "4294967296", "", R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {kUInt, "-1", "", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {kUInt, " 5", "", R"(strconv.ParseUint: parsing " 5": invalid syntax)"},
      {kUInt, "+5", "", R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {kUInt, "", "", empty},
      {kUInt, std::nullopt, "", empty},
      {kInt, "+5", "5", ""},
      {kInt, "-5", "-5", ""},
      {kInt, "9223372036854775807", "9223372036854775807", ""},
      {kInt, "9223372036854775808", "",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {kInt, "5s", "", R"(strconv.ParseInt: parsing "5s": invalid syntax)"},
      {kInt, "", "", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetVar(c.value);
    // Both start out blank and only one is assigned, so the two checks after the switch also prove
    // that a failed read yields no value and a successful one no error.
    std::string got;
    Error err;
    switch (c.reader) {
      case kString: {
        auto r = GetStringValueFromEnv(kVar);
        // The casts to void give both branches one type, since a string assignment and an Error
        // assignment could not otherwise share a conditional expression.
        r.ok() ? void(got = *r) : void(err = r.error());
        break;
      }
      case kUInt: {
        auto r = GetUIntValueFromEnv(kVar);
        r.ok() ? void(got = std::to_string(*r)) : void(err = r.error());
        break;
      }
      case kInt: {
        auto r = GetIntValueFromEnv(kVar);
        r.ok() ? void(got = std::to_string(*r)) : void(err = r.error());
        break;
      }
    }
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(got, c.want);
  }
  unsetenv(kVar);
}

TEST(EnvTest, OwnerReferencesAreOffOnlyForATrueSetting) {
  // Six exact spellings switch the references off. Near misses such as "tRuE", "yes" or " true"
  // with its leading space leave them on, just like an unset variable.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", false},    {"t", false},    {"T", false},    {"true", false},
      {"TRUE", false},      {"True", false}, {"0", true},     {"false", true}, {"yes", true},
      {"", true},           {"tRuE", true},  {" true", true},
  };
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value) {
      setenv("DISABLE_OWNER_REFERENCES", value->c_str(), 1);
    } else {
      unsetenv("DISABLE_OWNER_REFERENCES");
    }
    EXPECT_EQ(IsOwnerReferencesEnabled(), enabled);
  }
  unsetenv("DISABLE_OWNER_REFERENCES");
}

TEST(NamesTest, ImagePullPolicy) {
  // Matching is case-sensitive, and text that is not recognised, the empty string included, falls
  // back to IfNotPresent.
  const std::pair<std::string, std::string> cases[] = {
      {"Never", "Never"},        {"Always", "Always"}, {"always", "IfNotPresent"},
      {"NEVER", "IfNotPresent"}, {"", "IfNotPresent"}, {"IfNotPresent", "IfNotPresent"},
  };
  for (const auto& [text, policy] : cases) {
    EXPECT_EQ(ToString(GetImagePullPolicy(text)), policy) << text;
  }
}

TEST(NamesTest, FunctionRouteAndIstioName) {
  // Only the exact namespace "default" is dropped from the path. An empty namespace still gets its
  // segment, which gives the double slash.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"hello", "default", "/quarvel-function/hello"},
      {"hello", "team-a", "/quarvel-function/team-a/hello"},
      {"hello", "", "/quarvel-function//hello"},
      {"hello", "Default", "/quarvel-function/Default/hello"},
  };
  for (const auto& [name, ns, url] : cases) {
    EXPECT_EQ(UrlForFunction(name, ns), url) << ns;
  }
  EXPECT_EQ(GetFunctionIstioServiceName("hello", "team-a"), "istio-hello-team-a");
}

TEST(PodTest, IsReadyPod) {
  // Ready takes a non-empty podIP, no deletion timestamp and no listed container that is unready.
  // An absent or empty container list passes, a container without a ready field counts as unready,
  // and a null deletionTimestamp counts as not being deleted.
  const std::pair<const char*, bool> cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"status":{"podIP":"10.0.0.5"}})", true},
      {R"({"status":{"podIP":"10.0.0.5","containerStatuses":[]}})", true},
      {R"({"status":{"podIP":"10.0.0.5","containerStatuses":[{"ready":true},{"ready":true}]}})", true},
      {R"({"status":{"podIP":"10.0.0.5","containerStatuses":[{"ready":true},{"ready":false}]}})", false},
      {R"({"status":{"podIP":"10.0.0.5","containerStatuses":[{"name":"fetcher"}]}})", false},
      {R"({"status":{"podIP":"","containerStatuses":[{"ready":true}]}})", false},
      {R"({"status":{"containerStatuses":[{"ready":true}]}})", false},
      {R"({"metadata":{"deletionTimestamp":"2024-05-01T10:00:00Z"},
           "status":{"podIP":"10.0.0.5","containerStatuses":[{"ready":true}]}})",
       false},
      {R"({"metadata":{"deletionTimestamp":null},"status":{"podIP":"10.0.0.5"}})", true},
  };
  for (const auto& [pod, ready] : cases) {
    EXPECT_EQ(IsReadyPod(nlohmann::json::parse(pod)), ready) << pod;
  }
}

TEST(PodTest, IsPodTerminated) {
  // An empty or missing phase counts as terminated, whereas the literal phase "Unknown" does not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"status":{"phase":"Pending"}})", false},
      {R"({"status":{"phase":"Running"}})", false},
      {R"({"status":{"phase":"Unknown"}})", false},
      {R"({"status":{"phase":"Succeeded"}})", true},
      {R"({"status":{"phase":"Failed"}})", true},
      {R"({"status":{"phase":""}})", true},
      {R"({"status":{}})", true},
  };
  for (const auto& [pod, terminated] : cases) {
    EXPECT_EQ(IsPodTerminated(nlohmann::json::parse(pod)), terminated) << pod;
  }
}

TEST(DiscoveryTest, MetricsAPIVersion) {
  const APIGroup apps{"apps", {{"apps/v1", "v1"}}};
  // Both the exact group name and v1beta1 are needed: the group with v1 alone fails, and so does
  // v1beta1 under custom.metrics.k8s.io.
  const std::pair<std::vector<APIGroup>, bool> cases[] = {
      {{}, false},
      {{apps, {"metrics.k8s.io", {{"metrics.k8s.io/v1beta1", "v1beta1"}}}}, true},
      {{{"metrics.k8s.io", {{"metrics.k8s.io/v1", "v1"}, {"metrics.k8s.io/v1beta1", "v1beta1"}}}}, true},
      {{{"metrics.k8s.io", {{"metrics.k8s.io/v1", "v1"}}}}, false},
      {{{"custom.metrics.k8s.io", {{"custom.metrics.k8s.io/v1beta1", "v1beta1"}}}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SupportedMetricsAPIVersionAvailable(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(BackOffTest, DefaultSequenceEndsAtTheIntervalLimit) {
  BackOff b = NewDefaultBackOff();
  // Reading the current duration does not advance the sequence: it is still 500 ms here, and the
  // first GetNext returns 500 * 1.5 = 750 ms.
  EXPECT_EQ(b.GetCurrentBackoffDuration(), milliseconds(500));
  EXPECT_TRUE(b.NextExists());
  EXPECT_EQ(b.GetNext(), milliseconds(750));
  EXPECT_EQ(b.GetNext(), milliseconds(1125));
  // Seven calls after the two above make nine, so the duration is 500 ms times 1.5 to the ninth
  // power.
  for (int i = 3; i <= 9; ++i) b.GetNext();
  // 19221679687.5 ns: the half nanosecond is dropped, and the next step builds on the cut value.
  EXPECT_EQ(b.GetCurrentBackoffDuration(), nanoseconds(19221679687));
  EXPECT_EQ(b.GetNext(), nanoseconds(28832519530));
  // Five more calls make fifteen, or about 218947 ms. Bounds are used from here on instead of
  // exact nanoseconds.
  for (int i = 11; i <= 15; ++i) b.GetNext();
  EXPECT_GT(b.GetCurrentBackoffDuration(), milliseconds(218900));
  EXPECT_LT(b.GetCurrentBackoffDuration(), milliseconds(219000));
  // NextExists is still true at about 219 s, although the step it permits leads to about 328 s. It
  // turns false only once that step has been taken.
  EXPECT_TRUE(b.NextExists());
  Duration last = b.GetNext();
  EXPECT_GT(last, milliseconds(328400));
  EXPECT_LT(last, milliseconds(328500));
  EXPECT_EQ(b.GetCurrentBackoffDuration(), last);
  EXPECT_FALSE(b.NextExists());
}

TEST(BackOffTest, CountLimitEndsASequenceThatStaysSmall) {
  // A factor of 1.0 keeps each step at 10 ms, far below 300 s, so the count of 3 has to end the
  // sequence. NextExists remains true after the third call and turns false after the fourth.
  BackOff b(milliseconds(10), seconds(300), 1.0, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.GetNext(), milliseconds(10));
    EXPECT_TRUE(b.NextExists());
  }
  b.GetNext();
  EXPECT_FALSE(b.NextExists());
}

}  // namespace
}  // namespace quarvel::utils
