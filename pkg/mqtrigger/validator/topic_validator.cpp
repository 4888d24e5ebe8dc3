/*
 * Keeps one topic rule per queue type in a mutex-guarded map and answers from it whether a type
 * may be named and whether a topic suits it. The "keda" kind bypasses the map: its topics are
 * accepted unseen and its types are looked up in a fixed list. The free functions forward to one
 * shared registry. For other kinds a type must be registered before it is asked about, or both
 * answers are false.
 */
#include "pkg/mqtrigger/validator/topic_validator.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel::mqtrigger::validator {
namespace {

constexpr std::array<std::string_view, 8> kKedaMqTypes = {
    "kafka",    "aws-sqs-queue", "aws-kinesis-stream", "gcp-pubsub", "stan",
    "rabbitmq", "redis",         "nats-jetstream",
};

// A wrong registration can only come from our own start-up code; carrying on would leave admission with a
// rule other than the one the queue implementation meant, so stop loudly instead.
[[noreturn]] void Die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void TopicValidatorRegistry::Register(std::string mq_type, TopicValidator validator) {
  MutexLock guard(lock_);
  if (!validator) Die("Nil message queue topic validator");
  // Checked by hand because emplace would keep the old rule for a duplicate type and drop the new
  // one without a word.
  if (topic_validators_.contains(mq_type)) Die("Message queue topic validator already register");
  topic_validators_.emplace(std::move(mq_type), std::move(validator));
}

bool TopicValidatorRegistry::IsValidTopic(std::string_view mq_type, std::string_view topic,
                                          std::string_view mqt_kind) const {
  if (mqt_kind == kKedaKind) return true;
  // The rule is copied out under the lock and called after its release, so a slow rule holds up no
  // other caller and one that calls back into the registry does not deadlock.
  TopicValidator validator;
  {
    MutexLock guard(lock_);
    const auto it = topic_validators_.find(mq_type);
    if (it == topic_validators_.end()) return false;
    validator = it->second;
  }
  return validator(topic);
}

bool TopicValidatorRegistry::IsValidMessageQueue(std::string_view mq_type, std::string_view mqt_kind) const {
  if (mqt_kind == kKedaKind) return IsKedaMessageQueueType(mq_type);
  MutexLock guard(lock_);
  return topic_validators_.find(mq_type) != topic_validators_.end();
}

bool IsKedaMessageQueueType(std::string_view mq_type) {
  for (std::string_view keda_type : kKedaMqTypes) {
    if (keda_type == mq_type) return true;
  }
  return false;
}

TopicValidatorRegistry& DefaultRegistry() {
  // Built on first use, which the language makes thread-safe; staying on the heap keeps it usable
  // by code that runs during exit.
  static TopicValidatorRegistry* registry = new TopicValidatorRegistry();  // never destroyed
  return *registry;
}

void Register(std::string mq_type, TopicValidator validator) {
  DefaultRegistry().Register(std::move(mq_type), std::move(validator));
}

bool IsValidTopic(std::string_view mq_type, std::string_view topic, std::string_view mqt_kind) {
  return DefaultRegistry().IsValidTopic(mq_type, topic, mqt_kind);
}

bool IsValidMessageQueue(std::string_view mq_type, std::string_view mqt_kind) {
  return DefaultRegistry().IsValidMessageQueue(mq_type, mqt_kind);
}

}  // namespace quarvel::mqtrigger::validator
