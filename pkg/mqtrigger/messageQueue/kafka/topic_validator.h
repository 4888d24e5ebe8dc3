// Kafka's rule for topic names, and its registration with the topic-validator registry.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarvel::mqtrigger::messagequeue::kafka {

// The longest topic name a broker accepts, in bytes.
inline constexpr std::size_t kMaxTopicLength = 249;

// True when `topic` is a topic name a broker accepts: 2 to 249 bytes of [a-zA-Z0-9._-], starting and
// ending with a letter or digit (so neither "." nor ".." passes).
bool IsTopicValid(std::string_view topic);

// Registers IsTopicValid under the queue type "kafka" with the process-wide topic-validator registry.
// Call once, during process start-up, before any service runs; a second call ends the process.
void RegisterTopicValidator();

}  // namespace quarvel::mqtrigger::messagequeue::kafka
