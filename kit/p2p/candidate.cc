/*
 * Builds, compares and describes ICE candidates and derives the two values ICE ranks and groups
 * them by. Both constructors draw a fresh random id, while copies keep the id of their source. The
 * priority and the foundation come from static or free functions that store nothing, so a caller
 * computes them and hands them to the candidate.
 */
#include "kit/p2p/candidate.h"

#include <openssl/rand.h>
#include <zlib.h>

namespace webrtc {
namespace {

constexpr size_t kCandidateIdLength = 8;

std::string RandomCandidateId() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kCandidateIdLength];
  RAND_bytes(bytes, sizeof(bytes));
  std::string id;
  // sizeof(kChars) counts the terminating zero, so subtracting one leaves the 62 usable
  // characters. A byte of 200 gives 200 % 62 = 14, the letter 'O'.
  for (unsigned char b : bytes) id.push_back(kChars[b % (sizeof(kChars) - 1)]);
  return id;
}

}  // namespace

const char* IceCandidateTypeToString(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::kHost:
      return "host";
    case IceCandidateType::kSrflx:
      return "srflx";
    case IceCandidateType::kPrflx:
      return "prflx";
    case IceCandidateType::kRelay:
      return "relay";
  }
  // Reached only for a value outside the enumerators. With no default case above, compilers can
  // warn when a new type lacks its own case.
  return "host";
}

Candidate::Candidate() : id_(RandomCandidateId()) {}

Candidate::Candidate(int component, std::string_view protocol, const SocketAddress& address,
                     uint32_t priority, std::string_view username, std::string_view password,
                     IceCandidateType type, uint32_t generation, std::string_view foundation,
                     uint16_t network_id, uint16_t network_cost)
    : id_(RandomCandidateId()),
      component_(component),
      protocol_(protocol),
      address_(address),
      priority_(priority),
      username_(username),
      password_(password),
      type_(type),
      generation_(generation),
      foundation_(foundation),
      network_id_(network_id),
      network_cost_(network_cost) {}

// Credentials, generation, foundation, related address and network id must match too, so a
// candidate gathered again with new credentials is a different one. The id, priority and network
// cost are left out, so ranking a candidate anew keeps it equivalent.
bool Candidate::IsEquivalent(const Candidate& other) const {
  return component_ == other.component_ && protocol_ == other.protocol_ &&
         address_ == other.address_ && username_ == other.username_ &&
         password_ == other.password_ && type_ == other.type_ &&
         generation_ == other.generation_ && foundation_ == other.foundation_ &&
         related_address_ == other.related_address_ && network_id_ == other.network_id_;
}

// The type is ignored as well: a host and a server-reflexive candidate with the same component,
// protocol and address match each other.
bool Candidate::MatchesForRemoval(const Candidate& other) const {
  return component_ == other.component_ && protocol_ == other.protocol_ &&
         address_ == other.address_;
}

std::string Candidate::ToString() const {
  std::string s = "Cand[";
  s += foundation_ + ":" + std::to_string(component_) + ":" + protocol_ + ":" +
       std::to_string(priority_) + ":" + address_.ToString() + ":" + type_name() + ":" +
       related_address_.ToString() + ":" + username_ + ":" + std::to_string(network_id_) + ":" +
       std::to_string(network_cost_) + ":" + std::to_string(generation_) + "]";
  return s;
}

// The parts stay in separate bits while the local preference is at most 65535 and the component is
// 1 to 256. For 126, 65535 and component 1 the sum is 2113929216 + 16776960 + 255 = 2130706431.
uint32_t Candidate::ComputePriority(int type_preference, int local_preference, int component) {
  return (static_cast<uint32_t>(type_preference) << 24) +
         (static_cast<uint32_t>(local_preference) << 8) + static_cast<uint32_t>(256 - component);
}

// Only the IP of the base goes into the key, not its port, so two sockets on one address share a
// foundation. The result is the key's CRC-32 written in decimal; the inner crc32 call with Z_NULL
// supplies the starting value.
std::string ComputeFoundation(IceCandidateType type, std::string_view protocol,
                              std::string_view relay_protocol, const SocketAddress& base,
                              std::string_view server_url) {
  std::string key = IceCandidateTypeToString(type);
  key.append(base.ipaddr().ToString()).append(protocol).append(relay_protocol).append(server_url);
  return std::to_string(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.data()),
            static_cast<uInt>(key.size())));
}

}  // namespace webrtc
