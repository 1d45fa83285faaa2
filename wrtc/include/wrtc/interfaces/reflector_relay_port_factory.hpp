// The relay port factory of private calls: a relay configuration whose user name is "reflector"
// becomes a reflector port for the matching server of the call's list, any other one the kit's
// TURN port. Handed to the port allocator; used on the network thread.
//
//   ReflectorRelayPortFactory factory(servers, false, 0, &socketFactory);
//   webrtc::BasicPortAllocator allocator(env, networks, packetSockets, nullptr, &factory);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <wrtc/models/rtc_server.hpp>

#include "kit/net/socket_factory.h"
#include "kit/p2p/relay_port_factory_interface.h"

namespace wrtc::interfaces {

class ReflectorRelayPortFactory : public webrtc::RelayPortFactoryInterface {
public:
    // `socketFactory` makes the reflectors' TCP sockets and must outlive the factory.
    ReflectorRelayPortFactory(std::vector<models::RTCServer> servers, bool standaloneReflectorMode,
                              uint32_t standaloneReflectorRoleId,
                              webrtc::SocketFactory* socketFactory);

    std::unique_ptr<webrtc::Port> Create(const webrtc::CreateRelayPortArgs& args,
                                         webrtc::AsyncPacketSocket* udpSocket) override;
    std::unique_ptr<webrtc::Port> Create(const webrtc::CreateRelayPortArgs& args, int minPort,
                                         int maxPort) override;

private:
    // The reflector's server id, or none when the configuration is not a usable reflector.
    std::optional<uint8_t> reflectorServerId(const webrtc::CreateRelayPortArgs& args) const;

    const std::vector<models::RTCServer> servers;
    const bool standaloneReflectorMode;
    const uint32_t standaloneReflectorRoleId;
    webrtc::SocketFactory* const socketFactory;
};

}  // namespace wrtc::interfaces
