/*
 * Creates flags that start alive or dead; a flag is not bound to a thread, so CreateDetached can
 * simply forward to Create.
 */
#include "kit/base/pending_task_safety_flag.h"

namespace webrtc {

scoped_refptr<PendingTaskSafetyFlag> PendingTaskSafetyFlag::Create() {
    return scoped_refptr<PendingTaskSafetyFlag>(new PendingTaskSafetyFlag(true));
}

scoped_refptr<PendingTaskSafetyFlag> PendingTaskSafetyFlag::CreateDetached() { return Create(); }

scoped_refptr<PendingTaskSafetyFlag> PendingTaskSafetyFlag::CreateDetachedInactive() {
    return scoped_refptr<PendingTaskSafetyFlag>(new PendingTaskSafetyFlag(false));
}

}  // namespace webrtc
