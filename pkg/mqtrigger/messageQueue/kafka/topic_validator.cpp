/*
 * Checks topic names against Kafka's naming rule and hands that check to the process-wide registry
 * under the key "kafka".
 */
#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"

#include "pkg/mqtrigger/validator/topic_validator.h"

namespace quarvel::mqtrigger::messagequeue::kafka {
namespace {

// ASCII ranges are spelled out, so the answer does not depend on the locale and a char with a
// negative value is simply refused.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsTopicValid(std::string_view topic) {
  if (topic.empty() || topic == "." || topic == ".." || topic.size() > kMaxTopicLength) return false;
  // ^[a-zA-Z0-9][a-zA-Z0-9\-\._]*[a-zA-Z0-9]$, matched by hand: it runs on every admission.
  if (topic.size() < 2 || !IsAlnum(topic.front()) || !IsAlnum(topic.back())) return false;
  for (char c : topic) {
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

void RegisterTopicValidator() { validator::Register("kafka", IsTopicValid); }

}  // namespace quarvel::mqtrigger::messagequeue::kafka
