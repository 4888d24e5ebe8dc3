// Which message-queue types triggers may name, and which topic names each type accepts.
//
// Each queue implementation registers one topic rule for its type while the process starts; admission of
// MessageQueueTriggers asks here. Triggers of the "keda" kind are consumed by KEDA's connectors, not by
// us, so for them the answer comes from the fixed set of KEDA scaler types and every topic is accepted.
//
// Registration happens only during process start-up, before any service runs; from then on the registry
// is only read, which is why the readers take no lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/core/thread_annotations.h"

namespace quarvel::mqtrigger::validator {

// Answers true when `topic` is an acceptable topic name for one queue type.
using TopicValidator = std::function<bool(std::string_view topic)>;

// The trigger kind whose triggers are served through KEDA; compared exactly, case included.
inline constexpr std::string_view kKedaKind = "keda";

class TopicValidatorRegistry final {
 public:
  TopicValidatorRegistry() = default;
  TopicValidatorRegistry(const TopicValidatorRegistry&) = delete;
  TopicValidatorRegistry& operator=(const TopicValidatorRegistry&) = delete;

  // Stores `validator` under `mq_type`. An empty validator, or a type that already has one, is a bug in
  // the start-up code and ends the process ("Nil message queue topic validator", "Message queue topic
  // validator already register").
  void Register(std::string mq_type, TopicValidator validator);

  // True for the KEDA kind whatever the type and topic; otherwise the registered rule's answer, false
  // when the type has none.
  bool IsValidTopic(std::string_view mq_type, std::string_view topic, std::string_view mqt_kind) const;

  // For the KEDA kind, whether the type is a KEDA scaler type; otherwise whether a rule is registered.
  bool IsValidMessageQueue(std::string_view mq_type, std::string_view mqt_kind) const;

 private:
  mutable Mutex lock_;
  std::map<std::string, TopicValidator, std::less<>> topic_validators_ GUARDED_BY(lock_);
};

// The process-wide registry.
TopicValidatorRegistry& DefaultRegistry();

// The process-wide registry's operations.
void Register(std::string mq_type, TopicValidator validator);
bool IsValidTopic(std::string_view mq_type, std::string_view topic, std::string_view mqt_kind);
bool IsValidMessageQueue(std::string_view mq_type, std::string_view mqt_kind);

// Whether `mq_type` is one of the KEDA scaler types.
bool IsKedaMessageQueueType(std::string_view mq_type);

}  // namespace quarvel::mqtrigger::validator
