// One relay server of a private call as the service describes it, and its conversion into the
// STUN, TURN and reflector entries the private-call connection uses.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <wrtc/crypto/bytes.hpp>
#include <wrtc/models/rtc_server.hpp>

namespace sonorix::p2p {

struct RTCServer {
    uint64_t id = 0;
    std::string ipv4;
    std::string ipv6;
    std::optional<std::string> username;
    std::optional<std::string> password;
    uint16_t port = 0;
    bool turn = false;
    bool stun = false;
    bool tcp = false;
    // Present for the service's reflector relays, which match the two sides of a call by it.
    std::optional<bytes::binary> peer_tag;

    RTCServer(uint64_t id, std::string ipv4, std::string ipv6, uint16_t port,
              std::optional<std::string> username, std::optional<std::string> password,
              bool turn, bool stun, bool tcp, std::optional<bytes::binary> peer_tag);

    // The ids of the servers that carry a peer tag, ascending, each once.
    static std::set<uint64_t> collect_endpoint_ids(const std::vector<RTCServer>& servers);

    // Per server and address (IPv4 first): a reflector entry for a tagged server, otherwise a
    // STUN entry and then a TURN entry as its flags and credentials allow. Credentials are never
    // logged.
    static std::vector<wrtc::models::RTCServer> to_rtc_servers(
        const std::vector<RTCServer>& servers);
};

}  // namespace sonorix::p2p
