#include "pkg/mqtrigger/validator/topic_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"
#include "test/support/fresh_process.h"

namespace quarvel::mqtrigger::validator {
namespace {

// The registry as the process has it after start-up, plus one more queue type whose rule accepts only
// "ok", to show that the registered rule (not a built-in one) decides.
class TopicValidatorRegistryTest : public ::testing::Test {
 protected:
  TopicValidatorRegistryTest() {
    registry_.Register("kafka", messagequeue::kafka::IsTopicValid);
    registry_.Register("fake", [](std::string_view topic) { return topic == "ok"; });
  }

  TopicValidatorRegistry registry_;
};

TEST_F(TopicValidatorRegistryTest, IsValidTopic) {
  const struct {
    std::string type, topic, kind;
    bool valid;
  } cases[] = {
      {"kafka", "", "keda", true},  // KEDA triggers' topics are never checked
      {"kafka", "", "", false},
      {"kafka", "", "quarvel", false},
      {"kafka", "orders", "", true},
      {"kafka", "..", "KEDA", false},     // only the exact lower-case kind is KEDA
      {"rabbitmq", "orders", "", false},  // a KEDA type, but no rule is registered for it
      {"rabbitmq", "orders", "keda", true},
      {"no-such-queue", "", "keda", true},
      {"fake", "ok", "quarvel", true},
      {"fake", "orders", "quarvel", false},
      {"Kafka", "orders", "", false},  // types are compared exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_.IsValidTopic(c.type, c.topic, c.kind), c.valid)
        << "type '" << c.type << "' topic '" << c.topic << "' kind '" << c.kind << "'";
  }
}

TEST_F(TopicValidatorRegistryTest, IsValidMessageQueue) {
  const struct {
    std::string type, kind;
    bool valid;
  } cases[] = {
      {"kafka", "keda", true},
      {"aws-sqs-queue", "keda", true},
      {"aws-kinesis-stream", "keda", true},
      {"gcp-pubsub", "keda", true},
      {"stan", "keda", true},
      {"rabbitmq", "keda", true},
      {"redis", "keda", true},
      {"nats-jetstream", "keda", true},
      {"sqs", "keda", false},
      {"fake", "keda", false},  // registered, but not a KEDA scaler type
      {"kafka", "", true},
      {"kafka", "KEDA", true},  // not the KEDA kind: the registered rule counts
      {"aws-sqs-queue", "KEDA", false},
      {"rabbitmq", "", false},
      {"fake", "quarvel", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_.IsValidMessageQueue(c.type, c.kind), c.valid)
        << "type '" << c.type << "' kind '" << c.kind << "'";
  }
}

TEST_F(TopicValidatorRegistryTest, WrongRegistrationsEndTheProcess) {
  EXPECT_DEATH(registry_.Register("kafka", messagequeue::kafka::IsTopicValid),
               "Message queue topic validator already register");
  EXPECT_DEATH(registry_.Register("other", TopicValidator()), "Nil message queue topic validator");
}

TEST(DefaultTopicValidatorRegistryTest, StartsEmptyAndKeepsRegistrations) {
  test_support::InFreshProcess([] {
    EXPECT_FALSE(IsValidMessageQueue("kafka", ""));
    EXPECT_TRUE(IsValidMessageQueue("kafka", "keda"));
    messagequeue::kafka::RegisterTopicValidator();
    EXPECT_TRUE(IsValidMessageQueue("kafka", ""));
    EXPECT_FALSE(IsValidTopic("kafka", "", ""));
    EXPECT_TRUE(IsValidTopic("kafka", "orders", ""));
  });
}

}  // namespace
}  // namespace quarvel::mqtrigger::validator
