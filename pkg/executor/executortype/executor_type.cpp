/*
 * Defines the virtual destructor through which concrete executor types are destroyed.
 */
#include "pkg/executor/executortype/executor_type.h"

namespace quarvel::executor::executortype {

ExecutorType::~ExecutorType() = default;

}  // namespace quarvel::executor::executortype
