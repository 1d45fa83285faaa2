// The hook through which an application supplies its own relay ports.
#pragma once

#include <memory>
#include <string>

#include "kit/base/task_queue_base.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/p2p/port.h"
#include "kit/p2p/port_allocator.h"

namespace webrtc {

struct CreateRelayPortArgs {
  const Environment* env = nullptr;
  TaskQueueBase* network_thread = nullptr;
  PacketSocketFactory* socket_factory = nullptr;
  const Network* network = nullptr;
  const ProtocolAddress* server_address = nullptr;
  const RelayServerConfig* config = nullptr;
  // The local ICE credentials.
  std::string username;
  std::string password;
  TurnCustomizer* turn_customizer = nullptr;
  // Relay preference: higher for servers listed earlier.
  int relative_priority = 0;
};

class RelayPortFactoryInterface {
 public:
  virtual ~RelayPortFactoryInterface() = default;
  // A relay port over the allocator's shared UDP socket.
  virtual std::unique_ptr<Port> Create(const CreateRelayPortArgs& args,
                                       AsyncPacketSocket* udp_socket) = 0;
  // A relay port with its own socket within the port range.
  virtual std::unique_ptr<Port> Create(const CreateRelayPortArgs& args, int min_port,
                                       int max_port) = 0;
};

}  // namespace webrtc
