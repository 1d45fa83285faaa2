/*
 * Picks, for each relay server a port is requested for, between an ordinary TURN port and a
 * reflector port. The username in the credentials decides: the reflector marker leads to
 * ReflectorPort, anything else to webrtc::TurnPort. Both Create overloads take the same path and
 * differ in whether they are given a UDP socket or a port range. A reflector also needs its id,
 * which is looked up by address in the server list kept from construction.
 */
#include <optional>
#include <string>
#include <wrtc/interfaces/reflector_port.hpp>
#include <wrtc/interfaces/reflector_relay_port_factory.hpp>

#include "kit/p2p/turn_port.h"

namespace wrtc::interfaces {
namespace {

bool isReflector(const webrtc::CreateRelayPortArgs& args) {
    return args.config && args.config->credentials.username == ReflectorPort::kReflectorUsername;
}

std::unique_ptr<webrtc::Port> configured(std::unique_ptr<webrtc::TurnPort> port,
                                         const webrtc::CreateRelayPortArgs& args) {
    // A failed creation is passed on as null, before the setters below would dereference it.
    if (!port) return nullptr;
    port->SetTlsCertPolicy(args.config->tls_cert_policy);
    port->SetTurnLoggingId(args.config->turn_logging_id);
    return port;
}

}  // namespace

ReflectorRelayPortFactory::ReflectorRelayPortFactory(std::vector<models::RTCServer> servers,
                                                     bool standaloneReflectorMode,
                                                     uint32_t standaloneReflectorRoleId,
                                                     webrtc::SocketFactory* socketFactory)
    : servers(std::move(servers)),
      standaloneReflectorMode(standaloneReflectorMode),
      standaloneReflectorRoleId(standaloneReflectorRoleId),
      socketFactory(socketFactory) {}

std::optional<uint8_t> ReflectorRelayPortFactory::reflectorServerId(
    const webrtc::CreateRelayPortArgs& args) const {
    if (!args.server_address) return std::nullopt;
    for (const models::RTCServer& server : servers) {
        // Host and port must both match, and the first matching entry decides.
        if (webrtc::SocketAddress(server.host, server.port) != args.server_address->address) {
            continue;
        }
        // Id 0 counts as having no reflector id, and it ends the search even if a later entry
        // repeats the address.
        if (server.id == 0) return std::nullopt;
        return server.id;
    }
    return std::nullopt;
}

std::unique_ptr<webrtc::Port> ReflectorRelayPortFactory::Create(
    const webrtc::CreateRelayPortArgs& args, webrtc::AsyncPacketSocket* udpSocket) {
    if (!isReflector(args)) return configured(webrtc::TurnPort::Create(args, udpSocket), args);
    const std::optional<uint8_t> serverId = reflectorServerId(args);
    // Without an id the caller gets null; there is no fallback to a TURN port.
    if (!serverId) return nullptr;
    return ReflectorPort::create(args, udpSocket, socketFactory, *serverId, args.relative_priority,
                                 standaloneReflectorMode, standaloneReflectorRoleId);
}

std::unique_ptr<webrtc::Port> ReflectorRelayPortFactory::Create(
    const webrtc::CreateRelayPortArgs& args, int minPort, int maxPort) {
    if (!isReflector(args))
        return configured(webrtc::TurnPort::Create(args, minPort, maxPort), args);
    const std::optional<uint8_t> serverId = reflectorServerId(args);
    if (!serverId) return nullptr;
    // The range arrives as int and is narrowed to 16 bits, so both ends must lie within 0 to
    // 65535.
    return ReflectorPort::create(
        args, static_cast<uint16_t>(minPort), static_cast<uint16_t>(maxPort), socketFactory,
        *serverId, args.relative_priority, standaloneReflectorMode, standaloneReflectorRoleId);
}

}  // namespace wrtc::interfaces
