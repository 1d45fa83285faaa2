// The ICE relay port of a reflector: a relay of the service that forwards packets between the
// two sides of a private call matched by a 16-byte peer tag, over UDP or TCP, without TURN's
// allocation. The port greets the reflector with hellos, announces one relay candidate named
// "reflector-<server id>-<suffix>.reflector" and wraps what ICE sends in data packets addressed
// to the peer's suffix. Lives on the network thread, like every port.
//
//   auto port = ReflectorPort::create(args, sharedSocket, socketFactory, serverId, priority,
//                                     false, 0);
//   port->PrepareAddress();   // hello, then the relay candidate once the reflector answers
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <wrtc/interfaces/reflector_packets.hpp>

#include "kit/base/pending_task_safety_flag.h"
#include "kit/net/async_dns_resolver.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/port.h"
#include "kit/p2p/port_allocator.h"
#include "kit/p2p/relay_port_factory_interface.h"

namespace wrtc::interfaces {

class ReflectorPort : public webrtc::Port {
public:
    enum PortState {
        STATE_CONNECTING = 0,
        STATE_CONNECTED = 1,
        STATE_READY = 2,
        STATE_RECEIVEONLY = 3,
    };

    static constexpr uint16_t kDefaultServerPort = 599;
    // The user name of the relay configurations that stand for reflectors.
    static constexpr char kReflectorUsername[] = "reflector";

    // Over the allocator's shared UDP socket (not owned). None for a user name of 33 bytes or
    // more. `socketFactory` makes the TCP socket; UDP sockets and host lookups come from the
    // arguments' packet socket factory.
    static std::unique_ptr<ReflectorPort> create(const webrtc::CreateRelayPortArgs& args,
                                                 webrtc::AsyncPacketSocket* socket,
                                                 webrtc::SocketFactory* socketFactory,
                                                 uint8_t serverId, int serverPriority,
                                                 bool standaloneReflectorMode,
                                                 uint32_t standaloneReflectorRoleId);
    // With a socket of its own within [minPort, maxPort].
    static std::unique_ptr<ReflectorPort> create(const webrtc::CreateRelayPortArgs& args,
                                                 uint16_t minPort, uint16_t maxPort,
                                                 webrtc::SocketFactory* socketFactory,
                                                 uint8_t serverId, int serverPriority,
                                                 bool standaloneReflectorMode,
                                                 uint32_t standaloneReflectorRoleId);
    ~ReflectorPort() override;

    PortState state() const { return portState; }
    const webrtc::ProtocolAddress& server_address() const { return serverAddress; }
    uint8_t server_id() const { return serverId; }
    uint32_t tag_suffix() const { return tagSuffix; }
    // None when the password did not give a peer tag (allocation then fails with 401).
    const std::optional<reflector::PeerTag>& peer_tag() const { return peerTag; }

    bool SupportsProtocol(std::string_view protocol) const override;
    void PrepareAddress() override;
    webrtc::Connection* CreateConnection(const webrtc::Candidate& remoteCandidate,
                                         webrtc::CandidateOrigin origin) override;
    int SetOption(webrtc::Socket::Option option, int value) override;
    int GetOption(webrtc::Socket::Option option, int* value) override;
    int GetError() override { return error; }
    webrtc::ProtocolType GetProtocol() const override { return serverAddress.proto; }
    // The payload size, whatever the socket made of the packet (a relay loses packets like
    // UDP); -1 for a destination that is not a peer behind this port's reflector.
    int SendTo(const void* data, size_t size, const webrtc::SocketAddress& address,
               const webrtc::PacketOptions& options, bool payload) override;
    webrtc::DiffServCodePoint StunDscpValue() const override;
    bool HandleIncomingPacket(webrtc::AsyncPacketSocket* socket,
                              const webrtc::ReceivedIpPacket& packet) override;
    bool CanHandleIncomingPacketsFrom(const webrtc::SocketAddress& remote) const override;

private:
    ReflectorPort(const webrtc::CreateRelayPortArgs& args, webrtc::AsyncPacketSocket* socket,
                  uint16_t minPort, uint16_t maxPort, webrtc::SocketFactory* socketFactory,
                  uint8_t serverId, int serverPriority, bool standaloneReflectorMode,
                  uint32_t standaloneReflectorRoleId);

    void resolveServerAddress();
    void onResolveResult();
    bool createReflectorClientSocket();
    void onSocketConnect(webrtc::AsyncPacketSocket* socket);
    void onSocketClose(webrtc::AsyncPacketSocket* socket, int error);
    void sendReflectorHello();
    void becomeReady();
    void addRelayCandidate();
    void onAllocateError(int code, const std::string& reason);
    std::optional<uint32_t> destinationSuffix(const webrtc::SocketAddress& address);
    std::string serverUrl() const;

    webrtc::ProtocolAddress serverAddress;
    const uint8_t serverId;
    const int serverPriority;
    const bool standaloneReflectorMode;
    uint32_t tagSuffix = 0;
    std::optional<reflector::PeerTag> peerTag;
    webrtc::RelayCredentials credentials;
    webrtc::SocketFactory* const socketFactory;
    webrtc::AsyncPacketSocket* socket = nullptr;
    std::unique_ptr<webrtc::AsyncPacketSocket> ownedSocket;
    std::map<webrtc::Socket::Option, int> pendingSocketOptions;
    std::unique_ptr<webrtc::AsyncDnsResolverInterface> resolver;
    int error = 0;
    PortState portState = STATE_CONNECTING;
    bool helloTimerPending = false;
    int dscpValue = -1;
    std::map<std::string, uint32_t> destinationSuffixes;
    webrtc::ScopedTaskSafety taskSafety;
};

}  // namespace wrtc::interfaces
