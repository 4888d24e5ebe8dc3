/*
 * Checks how a service's resource is put together from a given name, environment variables and
 * built-in SDK attributes, and how two resources merge. The table test builds one resource per row
 * from a fake environment, then compares chosen attributes as text along with whatever error was
 * reported meanwhile. A separate test pins the schema URL rule of merging.
 */
#include "lib/otel/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/lib/otel/error_capture.h"

namespace quarvel::otel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a missing key into "<absent>", so a table row can demand absence with the same string
// comparison it uses for values.
std::string Text(const Resource& r, std::string_view key) {
  const AttributeValue* v = FindAttribute(r.attributes(), key);
  return v ? AttributeValueText(*v) : "<absent>";
}

TEST(MakeServiceResourceTest, MergesEnvironmentUnderTheGivenName) {
  struct Case {
    std::string name;
    std::string given;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, std::string> expected;
    // Text that the captured errors must contain; empty means that nothing may be reported at all.
    std::string reported;
  };
  const Case cases[] = {
      {"given name wins over both variables",
       "Quarvel-Router",
       {{"OTEL_SERVICE_NAME", "from-env"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr,team=core"}},
       {{"service.name", "Quarvel-Router"}, {"team", "core"}},
       ""},
      {"OTEL_SERVICE_NAME beats the attribute list",
       "",
       {{"OTEL_SERVICE_NAME", "from-env"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr"}},
       {{"service.name", "from-env"}},
       ""},
      {"values are %-decoded and trimmed",
       "svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", " k8s.namespace.name = a%2Cb%3Dc , region=eu-west ,"}},
       {{"k8s.namespace.name", "a,b=c"}, {"region", "eu-west"}},
       ""},
      {"a malformed list is ignored whole",
       "svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", "team=core,broken"}},
       {{"service.name", "svc"}, {"team", "<absent>"}},
       "OTEL_RESOURCE_ATTRIBUTES"},
      {"a bad escape is malformed",
       "svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", "team=%zz"}},
       {{"team", "<absent>"}},
       "OTEL_RESOURCE_ATTRIBUTES"},
      {"the SDK describes itself",
       "svc",
       {},
       {{"telemetry.sdk.name", "quarvel"}, {"telemetry.sdk.language", "cpp"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before the resource is built, because a malformed variable is reported on
    // the side and not through the return value.
    testing::ErrorCapture errors;
    Resource r = MakeServiceResource(c.given, MapEnv(c.env));
    for (const auto& [key, value] : c.expected) EXPECT_EQ(Text(r, key), value) << key;
    if (c.reported.empty()) {
      EXPECT_TRUE(errors.texts().empty()) << errors.joined();
    } else {
      EXPECT_THAT(errors.joined(), HasSubstr(c.reported));
    }
  }
}

TEST(MakeServiceResourceTest, UnnamedServiceFallsBackToTheProgramName) {
  EXPECT_THAT(Text(MakeServiceResource("", MapEnv({})), "service.name"), StartsWith("unknown_service:"));
}

TEST(ResourceTest, MergeRefusesConflictingSchemaUrls) {
  Resource a(Attributes{{"k", "a"}}, "https://example.com/schemas/1.0.0");
  Resource b(Attributes{{"k", "b"}}, "https://example.com/schemas/2.0.0");
  EXPECT_FALSE(Resource::Merge(a, b).ok());
  // The second resource has no schema URL here, so nothing conflicts: the merge keeps a's URL
  // while the later value "b" replaces "a" under the shared key.
  Result<Resource> merged = Resource::Merge(a, Resource(Attributes{{"k", "b"}}));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(Text(*merged, "k"), "b");
  EXPECT_EQ(merged->schema_url(), a.schema_url());
}

}  // namespace
}  // namespace quarvel::otel
