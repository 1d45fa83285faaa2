/*
 * Converts ICE candidates to and from the one-line text that peers exchange, and wraps a parsed
 * candidate together with its media id and m-line index. Parsing strips the line end and prefix,
 * splits the rest at spaces, checks eight fixed fields by position and then reads name/value
 * pairs. Serializing writes the same positions and names, so the two functions must change
 * together. The parser builds its result in a local candidate and hands it over only after the
 * last check, so a failed parse leaves the caller's object as it was.
 */
#include "kit/p2p/ice_candidate.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

namespace webrtc {
namespace {

constexpr std::string_view kLinePrefix = "a=";
constexpr std::string_view kCandidatePrefix = "candidate:";
// foundation component transport priority address port "typ" type
constexpr size_t kMandatoryFields = 8;
// Counted in characters: a foundation of 32 passes and one of 33 is refused.
constexpr size_t kMaxFoundationLength = 32;

bool IsIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  // The whole text has to be one number that fits the type of `out`. "12x" fails because
  // from_chars stops before the end, and 70000 fails for a uint16_t. In the first case `*out`
  // already holds 12, so callers must not use it after false.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces count as one separator and no empty field is returned: "a  b" gives "a" and "b",
// since the step at the second space has end == pos. The views point into `text`, so its
// characters must outlive the result.
std::vector<std::string_view> SplitBySpace(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t next = text.find(' ', pos);
    const size_t end = next == std::string_view::npos ? text.size() : next;
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

std::string AddressText(const SocketAddress& address) {
  // The name is what a peer must see, even when this side has resolved it.
  if (!address.hostname().empty()) {
    // A name that is itself an IP literal is not a real host name, so it falls through and is
    // printed from the IP below.
    IPAddress literal;
    if (!IPFromString(address.hostname(), &literal)) return address.hostname();
  }
  // A related port given without its address still needs an address word, or the printed
  // pairs shift and the line reads back as something else.
  if (address.ipaddr().IsNil()) return "0.0.0.0";
  return address.ipaddr().ToString();
}

// Returns false so that a caller can report and leave in one statement. `error` may be null, and
// then only the false result tells of the failure.
bool Fail(std::string_view line, std::string description, SdpParseError* error) {
  if (error) {
    error->line = std::string(line);
    error->description = std::move(description);
  }
  return false;
}

// Reads into an int rather than a uint16_t, so "-1" and "65536" parse as numbers and are then
// refused by the range test; 0 and 65535 pass.
bool ParsePort(std::string_view text, int* port) {
  return ParseNumber(text, port) && *port >= 0 && *port <= std::numeric_limits<uint16_t>::max();
}

}  // namespace

// The order up to the type is what ParseCandidate expects by index: "typ" has to land in field 6
// and the type name in field 7. Attributes after that may come in any order.
std::string SerializeCandidate(const Candidate& c) {
  std::string s(kCandidatePrefix);
  s += c.foundation() + " " + std::to_string(c.component()) + " " + c.protocol() + " " +
       std::to_string(c.priority()) + " " + AddressText(c.address()) + " " +
       c.address().PortAsString() + " typ " + c.type_name();
  if (!c.related_address().IsNil()) {
    s += " raddr " + AddressText(c.related_address()) + " rport " +
         c.related_address().PortAsString();
  }
  // The parser refuses a tcptype on any other protocol, so it is written for TCP alone.
  if (c.protocol() == TCP_PROTOCOL_NAME && !c.tcptype().empty()) s += " tcptype " + c.tcptype();
  s += " generation " + std::to_string(c.generation());
  if (!c.username().empty()) s += " ufrag " + c.username();
  // A zero id or cost is left out; the parser then never calls the setter and the candidate keeps
  // its default.
  if (c.network_id() != 0) s += " network-id " + std::to_string(c.network_id());
  if (c.network_cost() != 0) s += " network-cost " + std::to_string(c.network_cost());
  return s;
}

bool ParseCandidate(std::string_view line, Candidate* out, SdpParseError* error) {
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The "a=" is optional, but "candidate:" is required in both forms.
  if (text.substr(0, kLinePrefix.size()) == kLinePrefix) text.remove_prefix(kLinePrefix.size());
  // One line only: a line break inside would be dropped as the terminator when printed back.
  if (text.substr(0, kCandidatePrefix.size()) != kCandidatePrefix ||
      text.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(line, "Expect line: candidate:<candidate-str>", error);
  }
  text.remove_prefix(kCandidatePrefix.size());
  const std::vector<std::string_view> fields = SplitBySpace(text);
  // The size test comes first: it makes the fixed indexes up to fields[7] valid and keeps the
  // later subtraction of kMandatoryFields from wrapping around.
  if (fields.size() < kMandatoryFields || fields[6] != "typ") {
    return Fail(line, "Expect line: candidate:<candidate-str>", error);
  }

  // Collects the values, so each early return below leaves `*out` untouched.
  Candidate c;
  const std::string_view foundation = fields[0];
  if (foundation.size() > kMaxFoundationLength) return Fail(line, "Invalid foundation", error);
  // An empty foundation cannot reach this loop, because SplitBySpace yields no empty fields.
  for (char ch : foundation) {
    if (!IsIceChar(ch)) return Fail(line, "Invalid foundation", error);
  }
  c.set_foundation(foundation);

  int component = 0;
  if (!ParseNumber(fields[1], &component) || component < 0 || component > 256) {
    return Fail(line, "Invalid value: " + std::string(fields[1]), error);
  }
  c.set_component(component);

  std::string protocol(fields[2]);
  // The transport is matched without regard to case: "UDP" is stored as "udp". The cast to
  // unsigned char is needed because tolower is undefined for negative char values.
  for (char& ch : protocol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (protocol != UDP_PROTOCOL_NAME && protocol != TCP_PROTOCOL_NAME && protocol != "ssltcp") {
    return Fail(line, "Unsupported transport type.", error);
  }
  c.set_protocol(protocol);

  // Unsigned, so a priority above the signed 32-bit range is accepted while "-1" is refused by
  // from_chars.
  uint32_t priority = 0;
  if (!ParseNumber(fields[3], &priority)) {
    return Fail(line, "Invalid value: " + std::string(fields[3]), error);
  }
  c.set_priority(priority);

  int port = 0;
  if (!ParsePort(fields[5], &port)) {
    return Fail(line, "Invalid value: " + std::string(fields[5]), error);
  }
  c.set_address(SocketAddress(fields[4], port));

  const std::string_view type = fields[7];
  if (type == "host") {
    c.set_type(IceCandidateType::kHost);
  } else if (type == "srflx") {
    c.set_type(IceCandidateType::kSrflx);
  } else if (type == "prflx") {
    c.set_type(IceCandidateType::kPrflx);
  } else if (type == "relay") {
    c.set_type(IceCandidateType::kRelay);
  } else {
    return Fail(line, "Unsupported candidate type.", error);
  }

  // Extension attributes come as name/value pairs, in any order; unknown ones are skipped.
  if ((fields.size() - kMandatoryFields) % 2 != 0) {
    return Fail(line, "Expect extension attributes in name/value pairs", error);
  }
  // The address and the port arrive as separate attributes in either order, so they are gathered
  // here and set on the candidate once, after the loop. When an attribute is repeated, the last
  // one wins.
  SocketAddress related;
  bool has_related = false;
  for (size_t i = kMandatoryFields; i < fields.size(); i += 2) {
    const std::string_view name = fields[i];
    const std::string_view value = fields[i + 1];
    if (name == "raddr") {
      related.SetIP(value);
      has_related = true;
    } else if (name == "rport") {
      int rport = 0;
      if (!ParsePort(value, &rport)) return Fail(line, "Invalid value: " + std::string(value), error);
      related.SetPort(rport);
      has_related = true;
    } else if (name == "tcptype") {
      if (value != TCPTYPE_ACTIVE_STR && value != TCPTYPE_PASSIVE_STR &&
          value != TCPTYPE_SIMOPEN_STR) {
        return Fail(line, "Invalid TCP candidate type.", error);
      }
      // Compares the lower-cased protocol, so "TCP" with a tcptype is accepted; "ssltcp" is not.
      if (protocol != TCP_PROTOCOL_NAME) return Fail(line, "Invalid non-TCP candidate", error);
      c.set_tcptype(value);
    } else if (name == "generation") {
      uint32_t generation = 0;
      if (!ParseNumber(value, &generation)) {
        return Fail(line, "Invalid value: " + std::string(value), error);
      }
      c.set_generation(generation);
    } else if (name == "ufrag") {
      c.set_username(value);
    } else if (name == "network-id") {
      uint16_t id = 0;
      if (!ParseNumber(value, &id)) return Fail(line, "Invalid value: " + std::string(value), error);
      c.set_network_id(id);
    } else if (name == "network-cost") {
      uint16_t cost = 0;
      if (!ParseNumber(value, &cost)) {
        return Fail(line, "Invalid value: " + std::string(value), error);
      }
      c.set_network_cost(cost);
    }
  }
  if (has_related) c.set_related_address(related);
  *out = std::move(c);
  return true;
}

IceCandidate::IceCandidate(std::string_view sdp_mid, int sdp_mline_index,
                           const Candidate& candidate)
    : sdp_mid_(sdp_mid), sdp_mline_index_(sdp_mline_index), candidate_(candidate) {}

// The error text comes straight from ParseCandidate, and no object is made unless the whole line
// was accepted.
std::unique_ptr<IceCandidate> IceCandidate::Create(std::string_view sdp_mid, int sdp_mline_index,
                                                   std::string_view sdp, SdpParseError* error) {
  Candidate candidate;
  if (!ParseCandidate(sdp, &candidate, error)) return nullptr;
  return std::make_unique<IceCandidate>(sdp_mid, sdp_mline_index, candidate);
}

std::string IceCandidate::ToString() const { return SerializeCandidate(candidate_); }

// Always returns true, since serializing has no failure path.
bool IceCandidate::ToString(std::string* out) const {
  *out = ToString();
  return true;
}

std::unique_ptr<IceCandidate> CreateIceCandidate(std::string_view sdp_mid, int sdp_mline_index,
                                                 std::string_view sdp, SdpParseError* error) {
  return IceCandidate::Create(sdp_mid, sdp_mline_index, sdp, error);
}

}  // namespace webrtc
