// The reference-counted handle to an ICE transport that DTLS holds: it points at an
// IceTransportInternal owned elsewhere and is cleared when that transport goes away.
#pragma once

#include "kit/base/ref_count.h"
#include "kit/base/task_queue_base.h"
#include "kit/p2p/ice_transport_internal.h"

namespace webrtc {

class IceTransportInterface : public RefCountInterface {
 public:
  // The transport, or null once cleared. Network thread only.
  virtual IceTransportInternal* internal() = 0;
};

class IceTransportWithPointer : public IceTransportInterface {
 public:
  // Made and used on the network thread, where `transport` lives.
  explicit IceTransportWithPointer(IceTransportInternal* transport);
  IceTransportInternal* internal() override;
  // Forgets the transport (its owner is about to destroy it).
  void Clear();

 private:
  TaskQueueBase* creator_;
  IceTransportInternal* transport_;
};

}  // namespace webrtc
