/*
 * Flattens relay servers into connection entries that hold one address each. to_rtc_servers first
 * numbers the tagged ids gathered by collect_endpoint_ids, then walks the servers in the order
 * given. Reflector numbers therefore follow the ids' order, while the entries follow the input's
 * order.
 */
#include "p2p/rtc_server.hpp"

#include <limits>
#include <map>
#include <utility>

#include "kit/base/logging.h"

namespace sonorix::p2p {
namespace {

constexpr char kReflectorUsername[] = "reflector";
// Reflector ids travel as one byte and 0 means "not a reflector" to the connection, so only the
// first 255 tagged ids can be told apart.
constexpr uint64_t kMaxReflectorId = std::numeric_limits<uint8_t>::max();

std::string to_lower_hex(const bytes::binary& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    // The high half of each byte comes first and zeros are kept, so 0x0A becomes "0a" and the text
    // is always twice as long as the data.
    for (const uint8_t byte : data) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

RTCServer::RTCServer(uint64_t id, std::string ipv4, std::string ipv6, uint16_t port,
                     std::optional<std::string> username, std::optional<std::string> password,
                     bool turn, bool stun, bool tcp, std::optional<bytes::binary> peer_tag)
    : id(id),
      ipv4(std::move(ipv4)),
      ipv6(std::move(ipv6)),
      username(std::move(username)),
      password(std::move(password)),
      port(port),
      turn(turn),
      stun(stun),
      tcp(tcp),
      peer_tag(std::move(peer_tag)) {}

std::set<uint64_t> RTCServer::collect_endpoint_ids(const std::vector<RTCServer>& servers) {
    std::set<uint64_t> ids;
    for (const RTCServer& server : servers) {
        if (server.peer_tag) {
            ids.insert(server.id);
        }
    }
    return ids;
}

std::vector<wrtc::models::RTCServer> RTCServer::to_rtc_servers(
    const std::vector<RTCServer>& servers) {
    std::map<uint64_t, uint64_t> reflector_ids;
    // The set is ascending and the map's size is read before the insertion, so ids 40, 7 and 19
    // get 7 as 1, 19 as 2 and 40 as 3. The numbers depend only on which tagged ids are present,
    // not on their order in the list.
    for (const uint64_t id : collect_endpoint_ids(servers)) {
        reflector_ids.emplace(id, reflector_ids.size() + 1);
    }

    std::vector<wrtc::models::RTCServer> result;
    for (const RTCServer& server : servers) {
        uint64_t reflector_id = 0;
        if (server.peer_tag) {
            // at() finds every tagged id, since the map was filled from the same list. Servers
            // that share an id share its number.
            reflector_id = reflector_ids.at(server.id);
            // Tested before the narrowing to one byte, where 256 would become 0 and read as "not a
            // reflector". Both addresses of the server are skipped.
            if (reflector_id > kMaxReflectorId) {
                RTC_LOG(LS_WARNING) << "Too many reflector servers, skipping server " << server.id;
                continue;
            }
        }
        for (const std::string* host : {&server.ipv4, &server.ipv6}) {
            // A server without an address of this family gives nothing to connect to.
            if (host->empty()) {
                continue;
            }
            // A peer tag takes precedence over the stun and turn flags: the continue below keeps a
            // tagged server from adding plain entries too.
            if (server.peer_tag) {
                result.push_back({static_cast<uint8_t>(reflector_id), *host, server.port,
                                  kReflectorUsername, to_lower_hex(*server.peer_tag), true,
                                  server.tcp});
                RTC_LOG(LS_VERBOSE) << "PHONE server: turn:" << *host << ":" << server.port;
                continue;
            }
            if (server.stun) {
                result.push_back({0, *host, server.port, "", "", false, false});
                RTC_LOG(LS_VERBOSE) << "STUN server: stun:" << *host << ":" << server.port;
            }
            // This is not an alternative to the STUN case: an untagged server with both flags,
            // credentials and two addresses gives four entries. A missing username or password
            // leaves TURN out, while one that is present but empty does not.
            if (server.turn && server.username && server.password) {
                result.push_back(
                    {0, *host, server.port, *server.username, *server.password, true, false});
                RTC_LOG(LS_VERBOSE) << "TURN server: turn:" << *host << ":" << server.port;
            }
        }
    }
    return result;
}

}  // namespace sonorix::p2p
