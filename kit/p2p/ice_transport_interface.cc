/*
 * Keeps a bare pointer to a transport owned elsewhere; debug checks hold reading and clearing to
 * the task queue on which the handle was made.
 */
#include "kit/p2p/ice_transport_interface.h"

#include "kit/base/checks.h"

namespace webrtc {

IceTransportWithPointer::IceTransportWithPointer(IceTransportInternal* transport)
    : creator_(TaskQueueBase::Current()), transport_(transport) {}

IceTransportInternal* IceTransportWithPointer::internal() {
  RTC_DCHECK(TaskQueueBase::Current() == creator_);
  return transport_;
}

void IceTransportWithPointer::Clear() {
  RTC_DCHECK(TaskQueueBase::Current() == creator_);
  transport_ = nullptr;
}

}  // namespace webrtc
