/*
 * Checks the Kubernetes protobuf codec from two sides: first as plain functions, then through the
 * simulator's HTTP API. Small helpers build wire bytes by hand, and those bytes nest from the
 * inside out into an enveloped object that DecodeProtobuf turns into JSON. A second test sends
 * JSON objects through EncodeProtobuf and back, and a third expects malformed bodies to fail with
 * status 400 and a telling message. The fixture tests then post and fetch objects to see which
 * form a reply takes, and when the server answers 415 or 406 instead.
 */
#include "tools/kubesim/apiserver/protobuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using ::testing::HasSubstr;

// Serves as request content type and as accepted type, and is compared whole with a reply's
// content type, so a reply with parameters appended would fail.
constexpr char kProtobuf[] = "application/vnd.kubernetes.protobuf";

// Hand-written wire data, so the field numbers are checked against the table and not only against the
// encoder's reading of it.
std::string Varint(uint64_t v) {
  // Seven bits go into each byte, lowest group first, and the top bit marks that more follow: 300
  // becomes 0xAC 0x02. Zero skips the loop and still yields one byte, which explicit zeros such as
  // Num(4, 0) rely on.
  std::string out;
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return out;
}
std::string Len(int field, const std::string& bytes) {
  // The key is the field number shifted left by three, with wire type 2 in the low bits: field 11
  // gives 0x5A. From field 16 on the key needs two bytes, so it goes through Varint as well.
  return Varint((uint64_t(field) << 3) | 2) + Varint(bytes.size()) + bytes;
}
// Wire type 0 leaves the low three bits clear: Num(1, 5) is 0x08 0x05.
std::string Num(int field, uint64_t v) { return Varint(uint64_t(field) << 3) + Varint(v); }
std::string Framed(const std::string& api_version, const std::string& kind, const std::string& raw) {
  // The explicit length 4 keeps the NUL that ends the magic; built from the literal alone, the
  // string would stop before it. In the envelope, field 1 holds the version and kind, and field 2
  // the object's own bytes.
  return std::string("k8s\0", 4) + Len(1, Len(1, api_version) + Len(2, kind)) + Len(2, raw);
}

TEST(ProtobufTest, DecodesHandWrittenWireData) {
  // ConfigMap{metadata{name "c", labels{a: b}}, data{k: v}, binaryData{b: "\x01\x02"}, immutable false}
  const std::string meta = Len(1, "c") + Len(11, Len(1, "a") + Len(2, "b"));
  // A map is a repeated entry message with the key in field 1 and the value in field 2. The bytes
  // 01 02 must come out as base64 "AQI=", while the value under data stays plain text.
  const std::string raw = Len(1, meta) + Len(2, Len(1, "k") + Len(2, "v")) +
                          Len(3, Len(1, "b") + Len(2, std::string("\x01\x02", 2))) + Num(4, 0);
  auto obj = DecodeProtobuf(Framed("v1", "ConfigMap", raw));
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  EXPECT_EQ(*obj,
            json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","labels":{"a":"b"}},
                                  "data":{"k":"v"},"binaryData":{"b":"AQI="},"immutable":false})"));

  // Deployment{spec{replicas 0, strategy{rollingUpdate{maxSurge "25%", maxUnavailable 1}}}}: an explicit
  // zero stays; IntOrString takes both forms; the zero creationTimestamp the sender always writes is unset;
  // packed and unpacked repeated numbers read alike (PodSpec.securityContext.supplementalGroups, field 4).
  const std::string strategy = Len(2, Len(2, Num(1, 1) + Len(3, "25%")) + Len(1, Num(1, 0) + Num(2, 1)));
  // Field 4 comes first as one packed run holding 5 and 6, then as a single number 7. The decoder
  // must append to what it has, not replace it, to arrive at [5,6,7].
  const std::string pod_spec = Len(14, Len(4, Varint(5) + Varint(6)) + Num(4, 7));
  // Strategy, field 4, is written before the template, field 3, so decoding must not depend on
  // ascending field numbers.
  const std::string dspec = Num(1, 0) + Len(4, strategy) + Len(3, Len(2, pod_spec));
  const std::string dmeta = Len(1, "d") + Len(8, "");
  auto d = DecodeProtobuf(Framed("apps/v1", "Deployment", Len(1, dmeta) + Len(2, dspec)));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // Comparing the whole metadata object shows the empty timestamp is left out: a null or a zero
  // date under that key would fail.
  EXPECT_EQ((*d)["metadata"], json::parse(R"({"name":"d"})"));
  EXPECT_EQ((*d)["spec"]["replicas"], 0);
  EXPECT_EQ((*d)["spec"]["strategy"]["rollingUpdate"],
            json::parse(R"({"maxSurge":"25%","maxUnavailable":1})"));
  EXPECT_EQ((*d)["spec"]["template"]["spec"]["securityContext"]["supplementalGroups"],
            json::parse("[5,6,7]"));
}

TEST(ProtobufTest, EncodesAndDecodesEveryKindOfValue) {
  // The objects hold values that are easily lost or altered: a zero maxUnavailable, an empty
  // secret value, an empty emptyDir, microseconds in eventTime and free-form JSON in a
  // ControllerRevision. The list's items carry no apiVersion or kind, and the decoder must not add
  // them.
  const json objects[] = {
      json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
        "metadata":{"name":"d","namespace":"ns","creationTimestamp":"2024-01-02T03:04:05Z","generation":2,
                    "labels":{"app":"d"},"ownerReferences":[{"apiVersion":"v1","kind":"X","name":"o","uid":"u",
                    "controller":true}],"finalizers":["a","b"]},
        "spec":{"replicas":3,"selector":{"matchLabels":{"app":"d"}},
                "strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":"25%","maxUnavailable":0}},
                "template":{"metadata":{"labels":{"app":"d"}},"spec":{"containers":[{"name":"c","image":"x",
                  "args":["-v","2"],"ports":[{"containerPort":8080,"protocol":"TCP"}],
                  "resources":{"limits":{"cpu":"500m","memory":"1Gi"}},
                  "readinessProbe":{"httpGet":{"path":"/","port":"http"},"periodSeconds":5}}],
                  "volumes":[{"name":"v","emptyDir":{}}]}}},
        "status":{"replicas":1,"conditions":[{"type":"Available","status":"True",
                  "lastTransitionTime":"2024-01-02T03:04:06Z"}]}})"),
      json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"type":"Opaque",
        "data":{"a":"Yg==","empty":""}})"),
      json::parse(R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":"e"},
        "eventTime":"2024-01-02T03:04:05.123456Z","reason":"Started"})"),
      json::parse(R"({"apiVersion":"apps/v1","kind":"ControllerRevision","metadata":{"name":"r"},
        "data":{"spec":{"x":[1,2]}},"revision":4})"),
      json::parse(R"({"apiVersion":"v1","kind":"ConfigMapList","metadata":{"resourceVersion":"7"},
        "items":[{"metadata":{"name":"a"},"data":{"k":"v"}},{"metadata":{"name":"b"}}]})"),
      json::parse(R"({"apiVersion":"v1","kind":"Status","metadata":{},"status":"Failure","message":"m",
        "reason":"NotFound","details":{"name":"n","kind":"secrets"},"code":404})"),
  };
  for (const json& obj : objects) {
    auto bytes = EncodeProtobuf(obj);
    ASSERT_TRUE(bytes.ok()) << obj["kind"] << ": " << bytes.error().Text();
    auto back = DecodeProtobuf(*bytes);
    ASSERT_TRUE(back.ok()) << obj["kind"] << ": " << back.error().Text();
    // Exact equality catches fields added as well as fields dropped.
    EXPECT_EQ(*back, obj) << obj["kind"];
  }
}

TEST(ProtobufTest, RefusesMalformedBodies) {
  // Twenty thousand brackets, none closed: the expected message is about depth, so the parser has
  // to stop at its limit before it meets the missing end.
  const std::string deep(20000, '[');
  // The short bodies are raw keys: 0x0A is field 1 with a length, and the 0x80 after it promises a
  // byte that never comes; 0x12 0x05 announces five bytes where two follow; 0x0B is field 1 with
  // wire type 3. "ab" is a separate literal because a hex escape would swallow those letters as
  // digits.
  const struct {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"no magic", "{}", "protobuf magic"},
      {"truncated varint", std::string("k8s\0", 4) + "\x0a\x80", "truncated"},
      {"length past the end", std::string("k8s\0", 4) + "\x12\x05" + "ab", "past the end"},
      {"group wire type", std::string("k8s\0", 4) + "\x0b", "wire type"},
      {"unknown kind", Framed("v1", "Nothing", ""), "no kind \"Nothing\""},
      {"invalid UTF-8", Framed("v1", "ConfigMap", Len(1, Len(1, "\xff\xfe"))), "UTF-8"},
      {"string as varint", Framed("v1", "ConfigMap", Len(1, Num(1, 5))), "length-delimited"},
      {"time past the year 9999", Framed("v1", "ConfigMap", Len(1, Len(8, Num(1, 1000000000000)))),
       "time out of range"},
      {"deep raw JSON", Framed("apps/v1", "ControllerRevision", Len(2, Len(1, deep))), "max depth"},
  };
  for (const auto& c : cases) {
    auto r = DecodeProtobuf(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(StatusCode(r.error()), 400) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.message)) << c.name;
  }
}

class ProtobufApiTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(ProtobufApiTest, CreatesFromProtobufAndAnswersInTheFormAsked) {
  // The secret's value travels as the raw byte "b" and shows up in JSON as base64 "Yg==".
  const std::string raw = Len(1, Len(1, "s")) + Len(2, Len(1, "a") + Len(2, "b")) + Len(3, "Opaque");
  Reply created = client().Do("POST", "/api/v1/namespaces/default/secrets", Framed("v1", "Secret", raw),
                              kProtobuf, "application/vnd.kubernetes.protobuf, application/json");
  ASSERT_EQ(created.status, 201) << created.body;
  // JSON wins here although protobuf is listed first among the accepted types.
  EXPECT_EQ(created.content_type, "application/json");
  EXPECT_EQ(created.Json()["data"], json::parse(R"({"a":"Yg=="})"));
  EXPECT_EQ(created.Json()["type"], "Opaque");

  // Protobuf only: the object, a list and an error come back in protobuf.
  Reply one = client().Do("GET", "/api/v1/namespaces/default/secrets/s", "", "", kProtobuf);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.content_type, kProtobuf);
  auto decoded = DecodeProtobuf(one.body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  // Both reads must give the same object, including whatever the server filled in, so nothing may
  // change the Secret between them.
  EXPECT_EQ(*decoded, client().Get("/api/v1/namespaces/default/secrets/s").Json());

  Reply list = client().Do("GET", "/api/v1/namespaces/default/secrets", "", "", kProtobuf);
  ASSERT_EQ(list.status, 200);
  // Decoding also proves the form of the reply, since a body without the protobuf magic is
  // refused.
  auto decoded_list = DecodeProtobuf(list.body);
  ASSERT_TRUE(decoded_list.ok()) << decoded_list.error().Text();
  EXPECT_EQ((*decoded_list)["kind"], "SecretList");
  ASSERT_EQ((*decoded_list)["items"].size(), 1u);
  EXPECT_EQ((*decoded_list)["items"][0]["metadata"]["name"], "s");

  Reply missing = client().Do("GET", "/api/v1/namespaces/default/secrets/nope", "", "", kProtobuf);
  ASSERT_EQ(missing.status, 404);
  auto status = DecodeProtobuf(missing.body);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ((*status)["reason"], "NotFound");
  EXPECT_EQ((*status)["code"], 404);

  // Watches stream JSON only.
  EXPECT_EQ(client().Do("GET", "/api/v1/namespaces/default/secrets?watch=1", "", "", kProtobuf).status, 406);
}

TEST_F(ProtobufApiTest, CustomKindsTakeJsonOnly) {
  // The kind is defined first, so that the 415 below is about the body's form and not about an
  // unknown resource.
  MustCreate("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", WidgetCrd(false, false));
  Reply r = client().Do("POST", "/apis/example.com/v1/namespaces/default/widgets",
                        Framed("example.com/v1", "Widget", Len(1, Len(1, "w"))), kProtobuf);
  EXPECT_EQ(r.status, 415) << r.body;
  // The object has to exist before the read, so that 406 speaks of the accepted form and not of a
  // missing widget.
  MustCreate("/apis/example.com/v1/namespaces/default/widgets",
             {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}});
  EXPECT_EQ(client().Do("GET", "/apis/example.com/v1/namespaces/default/widgets/w", "", "", kProtobuf).status,
            406);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
