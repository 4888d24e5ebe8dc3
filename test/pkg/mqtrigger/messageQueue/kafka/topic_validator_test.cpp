#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/mqtrigger/validator/topic_validator.h"
#include "test/support/fresh_process.h"

namespace quarvel::mqtrigger::messagequeue::kafka {
namespace {

TEST(KafkaTopicTest, TopicNames) {
  const struct {
    std::string topic;
    bool valid;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a", false},  // both ends must be alphanumeric, so one character is too short
      {"ab", true},
      {"a.b_c-d", true},
      {"Orders.EU-2024_v1", true},
      {"-ab", false},
      {"ab-", false},
      {".ab", false},
      {"ab_", false},
      {"a b", false},
      {"a/b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"t\xc3\xa9st", false},
      {std::string(249, 'x'), true},
      {std::string(250, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTopicValid(c.topic), c.valid) << "topic '" << c.topic << "' (" << c.topic.size() << " bytes)";
  }
}

TEST(KafkaTopicTest, RegistrationAnswersForKafka) {
  test_support::InFreshProcess([] {
    EXPECT_FALSE(validator::IsValidMessageQueue("kafka", ""));
    RegisterTopicValidator();
    EXPECT_TRUE(validator::IsValidMessageQueue("kafka", ""));
    EXPECT_TRUE(validator::IsValidTopic("kafka", "orders", ""));
    EXPECT_FALSE(validator::IsValidTopic("kafka", "..", "quarvel"));
  });
  // A second registration ends the process.
  EXPECT_DEATH(
      {
        RegisterTopicValidator();
        RegisterTopicValidator();
      },
      "Message queue topic validator already register");
}

}  // namespace
}  // namespace quarvel::mqtrigger::messagequeue::kafka
