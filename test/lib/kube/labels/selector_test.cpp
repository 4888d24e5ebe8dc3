/*
 * Checks the two selector languages, one over label sets and one over fields of a JSON object,
 * along with the conversion of a structured JSON label selector into the first. The tables send
 * text through Parse, then compare the canonical text from String and the outcome of Matches.
 * Label selectors are also parsed again from their canonical text and must compare equal, so
 * printing and parsing have to change together. Rejected input is checked by a fragment of the
 * error text, which makes the wording part of the contract.
 */
#include "lib/kube/labels/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/kube/labels/field_selector.h"
#include "lib/kube/labels/label_selector.h"

namespace quarvel::kube {
namespace {

using testing::HasSubstr;

// The three sets differ on purpose. kWeb has a numeric value for the ordering operators, kDb has a
// key with an empty value to separate "exists" from "equals something", and kNone shows which
// requirements a missing key satisfies.
const labels::Set kWeb = {{"app", "web"}, {"env", "prod"}, {"replicas", "3"}};
const labels::Set kDb = {{"app", "db"}, {"canary", ""}};
const labels::Set kNone = {};

// The flags are the expected Matches results against kWeb, kDb and kNone, in that order.
struct LabelCase {
  std::string text;
  std::string canonical;
  bool web, db, none;
};

// Requirements are joined by "and" and printed sorted by key, with the values of a set sorted and
// duplicates dropped: "app in (web,web)" prints "app in (web)". A missing key satisfies !=, notin
// and !key but fails =, in, exists, > and <. For example "app!=web" matches kNone, while "env="
// does not match kDb, which has no env. The comparison is strict, so replicas<3 fails for the
// value 3. The words in and notin are also accepted as plain values inside parentheses.
TEST(LabelSelector, ParsesPrintsAndMatches) {
  const LabelCase cases[] = {
      {"", "", true, true, true},
      {"  ", "", true, true, true},
      {"app=web", "app=web", true, false, false},
      {"app == web", "app==web", true, false, false},
      {"app!=web", "app!=web", false, true, true},
      {"env=", "env=", false, false, false},
      {"canary=", "canary=", false, true, false},
      {"env,app=web", "app=web,env", true, false, false},
      {"!env", "!env", false, true, true},
      {"canary", "canary", false, true, false},
      {"app in (web, db)", "app in (db,web)", true, true, false},
      {"app in (web,web)", "app in (web)", true, false, false},
      {"app notin (web)", "app notin (web)", false, true, true},
      {"env in ()", "env in ()", false, false, false},
      {"x in (in,notin)", "x in (in,notin)", false, false, false},
      {"replicas>2", "replicas>2", true, false, false},
      {"replicas<3", "replicas<3", false, false, false},
      {"app>2", "app>2", false, false, false},  // a label that is not a number never compares
      {"zone notin (a),example.com/tier=front,app", "app,example.com/tier=front,zone notin (a)", false, false,
       false},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = labels::Selector::Parse(c.text);
    ASSERT_TRUE(sel.ok()) << sel.error().Text();
    EXPECT_EQ(sel->String(), c.canonical);
    EXPECT_EQ(sel->Matches(kWeb), c.web);
    EXPECT_EQ(sel->Matches(kDb), c.db);
    EXPECT_EQ(sel->Matches(kNone), c.none);
    // The canonical text reads back as the same selector.
    auto again = labels::Selector::Parse(sel->String());
    ASSERT_TRUE(again.ok());
    // Compares the selectors themselves, not just their text, so a difference that printing hides
    // would still show.
    EXPECT_EQ(*again, *sel);
  }
}

TEST(LabelSelector, RejectsMalformedText) {
  // The second member is a fragment of the expected message. Text that ends too early is reported
  // as found '', as in "app in (a". A space ends an identifier, so "bad key=x" is refused at
  // 'key', where an operator was due. After "!app" only a comma or the end may follow, so
  // "!app=web" fails too.
  const std::pair<std::string, std::string> cases[] = {
      {"app=web,", "identifier after ','"},
      {",app", "found ',', expected: '!' or identifier"},
      {"!app=web", "expected: ',' or 'end of string'"},
      {"app=web=x", "found '=', expected: ',' or 'end of string'"},
      {"app in web", "found 'web', expected: '('"},
      {"app in (a b)", "expected: ',' or ')'"},
      {"app in (a", "found '', expected: ',' or ')'"},
      {"app web", "found 'web'"},
      {"replicas>x", "for 'Gt', 'Lt' operators, the value must be an integer"},
      {"bad key=x", "found 'key'"},
      {"-app=x", "key: Invalid value: \"-app\": name part must consist of alphanumeric characters"},
      {"a/b/c=x", "a qualified name must consist of"},
      {"app=-web", "values[0]: Invalid value: \"-web\": a valid label must be an empty string"},
      {"Example.com/app=x", "prefix part a lowercase RFC 1123 subdomain"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto sel = labels::Selector::Parse(text);
    // The streamed sel->String() is evaluated only when the assertion fails, which is when a
    // selector exists to print.
    ASSERT_FALSE(sel.ok()) << sel->String();
    EXPECT_THAT(sel.error().Text(), HasSubstr(want));
  }
}

// Key order holds however a selector is built: from a set given as tier then app, or by adding
// "env", which lands between the two. The values qa, dev, qa come out as (dev,qa).
TEST(LabelSelector, FromSetAndAddKeepKeyOrder) {
  auto sel = labels::Selector::FromSet({{"tier", "front"}, {"app", "web"}});
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->String(), "app=web,tier=front");
  auto r = labels::Requirement::Make("env", labels::Operator::kNotIn, {"qa", "dev", "qa"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sel->Add(*r).String(), "app=web,env notin (dev,qa),tier=front");
  EXPECT_FALSE(labels::Selector::FromSet({{"app", "has space"}}).ok());
  // The operator fixes how many values are allowed: kIn needs at least one and kExists takes none.
  // The parser still accepts the text "env in ()", as the first table shows.
  EXPECT_FALSE(labels::Requirement::Make("app", labels::Operator::kIn, {}).ok());
  EXPECT_FALSE(labels::Requirement::Make("app", labels::Operator::kExists, {"x"}).ok());
}

// The message is compared whole, including its double spaces and the regular expression, so even a
// change of punctuation fails here.
TEST(LabelSelector, RefusalsUseTheApiServerWording) {
  auto sel = labels::Selector::Parse("app=bad_value_");
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(
      sel.error().Text(),
      "unable to parse requirement: values[0]: Invalid value: \"bad_value_\": a valid label must be an empty "
      "string or consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
      "alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for validation is "
      "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')");
  // 64 characters is one more than the limit of 63.
  auto long_value = labels::Selector::Parse("app=" + std::string(64, 'a'));
  ASSERT_FALSE(long_value.ok());
  EXPECT_THAT(long_value.error().Text(), HasSubstr("must be no more than 63 characters"));
}

// A field selector follows a dotted path into the JSON and compares the value as text, so false
// matches "false" and 2 matches "2". A path that leads nowhere counts as empty text:
// "spec.missing=" and "spec.missing!=x" both match. Unlike label selectors, "==" is printed back
// as "=".
TEST(FieldSelector, ParsesAndMatchesJson) {
  const nlohmann::json pod = {
      {"metadata", {{"name", "web-1"}, {"namespace", "prod"}}},
      {"spec", {{"nodeName", "node,a"}, {"hostNetwork", false}}},
      {"status", {{"phase", "Running"}, {"replicas", 2}}},
  };
  struct Case {
    std::string text;
    bool match;
    std::string canonical;
  };
  // The C++ literals double each backslash: "node\\,a" is the text node\,a, whose escaped comma
  // belongs to the value instead of starting a new requirement. String puts the escapes back, so
  // its output can be parsed again.
  const Case cases[] = {
      {"", true, ""},
      {"metadata.name=web-1", true, "metadata.name=web-1"},
      {"metadata.name==web-1", true, "metadata.name=web-1"},
      {"metadata.name!=web-1", false, "metadata.name!=web-1"},
      {"metadata.name=web-1,status.phase=Running", true, "metadata.name=web-1,status.phase=Running"},
      {"metadata.name=web-1,status.phase=Pending", false, "metadata.name=web-1,status.phase=Pending"},
      {"spec.nodeName=node\\,a", true, "spec.nodeName=node\\,a"},
      {"spec.hostNetwork=false", true, "spec.hostNetwork=false"},
      {"status.replicas=2", true, "status.replicas=2"},
      {"spec.missing=", true, "spec.missing="},
      {"spec.missing!=x", true, "spec.missing!=x"},
      {"spec=x", false, "spec=x"},  // objects have no text value
      {"metadata.name=a\\=b\\\\", false, "metadata.name=a\\=b\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = fields::Selector::Parse(c.text);
    ASSERT_TRUE(sel.ok()) << sel.error().Text();
    EXPECT_EQ(sel->Matches(pod), c.match);
    EXPECT_EQ(sel->String(), c.canonical);
  }
  auto sel = fields::Selector::Parse("metadata.name=a\\=b\\\\,type!=Normal");
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->RequiresExactMatch("metadata.name"), "a=b\\");
  EXPECT_EQ(sel->RequiresExactMatch("type"), std::nullopt);
  EXPECT_THAT(sel->Fields(), testing::ElementsAre("metadata.name", "type"));
}

TEST(FieldSelector, RejectsMalformedText) {
  // A value may contain '=', ',' or a backslash only when escaped. "a=b\\" ends in a lone
  // backslash with nothing to escape, and "a=b\\x" escapes a character that needs none; each has
  // its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"metadata.name", "can't understand 'metadata.name'"},
      {"=x", "field name is empty"},
      {"a=b=c", "unescaped '='"},
      {"a=b\\", "trailing"},
      {"a=b\\x", "invalid escape sequence"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto sel = fields::Selector::Parse(text);
    ASSERT_FALSE(sel.ok());
    EXPECT_THAT(sel.error().Text(), HasSubstr(want));
  }
}

// matchLabels entries become equality requirements and matchExpressions entries use the named
// operators, all merged into one list sorted by key. The "!" does not affect the order: "!gone"
// sorts as gone, between app and tier. A wrong JSON type at any of the levels tried here is an
// error instead of being skipped, and so are In without values and a malformed key.
TEST(LabelSelectorTest, ObjectsBecomeSelectorsAndMalformedOnesAreErrors) {
  struct Case {
    const char* object;
    const char* text;   // the selector's text; nullptr: an error
    const char* error;  // part of the error's text
  };
  const Case cases[] = {
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"matchLabels": {"b": "2", "a": "1"}})", "a=1,b=2", ""},
      {R"({"matchLabels": {"app": "web"}, "matchExpressions": [{"key": "tier", "operator": "In",
          "values": ["x", "y"]}, {"key": "gone", "operator": "DoesNotExist"}]})",
       "app=web,!gone,tier in (x,y)", ""},
      {R"({"matchExpressions": [{"key": "t", "operator": "NotIn", "values": ["a"]},
          {"key": "e", "operator": "Exists"}]})",
       "e,t notin (a)", ""},
      {"[]", nullptr, "must be an object"},
      {R"({"matchLabels": ["a"]})", nullptr, "matchLabels must be an object"},
      {R"({"matchLabels": {"a": 1}})", nullptr, "must be a string"},
      {R"({"matchExpressions": {"key": "a"}})", nullptr, "matchExpressions must be an array"},
      {R"({"matchExpressions": [{"key": "a", "operator": "Like"}]})", nullptr,
       "not a valid label selector operator"},
      {R"({"matchExpressions": [{"key": "a", "operator": "In", "values": [1]}]})", nullptr,
       "must be strings"},
      {R"({"matchExpressions": [{"key": "a", "operator": "In"}]})", nullptr, ""},
      {R"({"matchLabels": {"bad key!": "x"}})", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // json::parse throws on broken JSON, so the table's objects must be valid JSON even where they
    // are bad selectors.
    auto sel = labels::FromLabelSelector(nlohmann::json::parse(c.object));
    // A null text marks a case that must fail.
    if (c.text) {
      ASSERT_TRUE(sel.ok()) << sel.error().Text();
      EXPECT_EQ(sel->String(), c.text);
    } else {
      ASSERT_FALSE(sel.ok()) << sel->String();
      EXPECT_THAT(sel.error().Text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace quarvel::kube
