#include <wrtc/interfaces/response_payload.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "kit/base/logging.h"
#include "kit/p2p/ice_candidate.h"

#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

using utils::json;

constexpr const char* kInvalidJson = "Invalid JSON";
constexpr const char* kTransportNotFound = "Transport not found";
constexpr const char* kInvalidCandidateType = "Invalid candidate type";
constexpr const char* kInvalidCandidate = "Invalid candidate";
constexpr const char* kChangedByItsLine = "Not carried by its candidate line";
// RTP payload types are 7-bit numbers.
constexpr uint32_t kMaxPayloadTypeId = 127;
constexpr int kMaxPort = 65535;
// What a media server's answer can use: a few candidates (UDP and TCP, both address families, a
// relay or two), payload types within their 7-bit numbers, header extensions within their ids.
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxPayloadTypes = 128;
constexpr size_t kMaxRtpExtensions = 255;

// Counts one more element of a list of the answer; past `limit` the answer is refused.
void count_element(size_t& count, size_t limit, const char* what) {
    if (++count <= limit) return;
    const std::string message = std::string("More than ") + std::to_string(limit) + " " + what;
    RTC_LOG(LS_ERROR) << message;
    throw TransportParseException(message);
}

bool is_null(const json& value) { return value.dump() == "null"; }

// An answer the connection could take but never connect or sound with: refused with the rest of
// the answer, before the call changes anything, with the field named.
[[noreturn]] void refuse(const std::string& message) {
    RTC_LOG(LS_ERROR) << message;
    throw TransportParseException(message);
}

// A member that is there with a value other than null; member access on anything but an object
// or null fails as any other read does.
bool has_value(const json& object, std::string_view key) { return !is_null(object[key]); }

// Decimal text as the standard signed conversion reads it; its errors reach the caller as they are.
int decimal(const json& value) { return std::stoi(value.get<std::string>()); }

webrtc::IceCandidateType candidate_type(const std::string& name) {
    // Never destroyed: answers may be read while the process exits.
    static const auto* const types =
        new std::map<std::string, webrtc::IceCandidateType, std::less<>>{
            {"host", webrtc::IceCandidateType::kHost},
            {"local", webrtc::IceCandidateType::kHost},
            {"srflx", webrtc::IceCandidateType::kSrflx},
            {"prflx", webrtc::IceCandidateType::kPrflx},
            {"relay", webrtc::IceCandidateType::kRelay},
        };
    auto it = types->find(name);
    if (it == types->end()) {
        RTC_LOG(LS_ERROR) << kInvalidCandidateType;
        throw TransportParseException(kInvalidCandidateType);
    }
    return it->second;
}

bool same_protocol(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// What the line carries of a candidate, read back as it was written.
bool same_candidate(const webrtc::Candidate& read, const webrtc::Candidate& written) {
    return read.foundation() == written.foundation() && read.component() == written.component() &&
           same_protocol(read.protocol(), written.protocol()) &&
           read.priority() == written.priority() && read.address() == written.address() &&
           read.type() == written.type() && read.generation() == written.generation() &&
           read.username() == written.username() && read.network_id() == written.network_id() &&
           read.related_address().IsNil() && read.tcptype().empty();
}

// The group call hands each candidate to its connection as the candidate line, which the
// connection parses again, after the call has switched its mode: a candidate that line would not
// carry as it is (a foundation such as "1.2", a field with a space in it) is refused here, with
// the rest of the answer, instead.
void check_candidate_line(const webrtc::Candidate& candidate) {
    webrtc::Candidate read;
    webrtc::SdpParseError error;
    std::string problem;
    if (!webrtc::ParseCandidate(webrtc::SerializeCandidate(candidate), &read, &error)) {
        problem = error.description;
    } else if (!same_candidate(read, candidate)) {
        problem = kChangedByItsLine;
    }
    if (problem.empty()) return;
    const std::string message = std::string(kInvalidCandidate) + ": " + problem;
    RTC_LOG(LS_ERROR) << message;
    throw TransportParseException(message);
}

webrtc::Candidate parse_candidate(const json& data, const models::PeerIceParameters& transport) {
    const std::string ip = data["ip"].get<std::string>();
    const int port = decimal(data["port"]);
    if (port < 1 || port > kMaxPort) {
        refuse(std::string(kInvalidCandidate) + ": \"port\" " + std::to_string(port) +
               " out of range");
    }
    const webrtc::SocketAddress address(ip, port);
    const webrtc::IceCandidateType type = candidate_type(data["type"].get<std::string>());
    const auto generation = static_cast<uint32_t>(decimal(data["generation"]));
    const std::string protocol = data["protocol"].get<std::string>();
    const auto priority = static_cast<uint32_t>(decimal(data["priority"]));
    const std::string foundation = data["foundation"].get<std::string>();
    const auto networkId = static_cast<uint16_t>(decimal(data["network"]));
    // The answer names no component: the generation stands in for it, which is 0 for every
    // candidate the server sends today, and the group connection's single ICE channel takes it.
    const int component = static_cast<int>(generation);
    webrtc::Candidate candidate(component, protocol, address, priority, transport.ufrag,
                                transport.pwd, type, generation, foundation, networkId, 0);
    check_candidate_line(candidate);
    return candidate;
}

// Without the server's fingerprint DTLS never completes: an answer without a usable one is
// refused rather than taken for a call that can only time out.
std::unique_ptr<webrtc::SSLFingerprint> parse_fingerprint(const json& fingerprints) {
    if (fingerprints.empty()) refuse("Invalid transport: empty \"fingerprints\"");
    const json first = fingerprints[0];
    const std::string hash = first["hash"].get<std::string>();
    const std::string text = first["fingerprint"].get<std::string>();
    if (webrtc::DigestLength(hash) == 0) refuse("Invalid fingerprint: unknown \"hash\"");
    auto fingerprint = webrtc::SSLFingerprint::CreateFromRfc4572(hash, text);
    if (!fingerprint) {
        refuse("Invalid fingerprint: \"fingerprint\" is not a digest of its \"hash\"");
    }
    return fingerprint;
}

std::vector<std::pair<std::string, std::string>> parse_parameters(const json& parameters) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& item : parameters.items()) {
        std::string value;
        try {
            value = item.value.get<std::string>();
        } catch (const json::exception&) {
            value = std::to_string(item.value.get<int64_t>());
        }
        result.emplace_back(item.key, std::move(value));
    }
    return result;
}

std::vector<models::FeedbackType> parse_feedback_types(const json& feedbackTypes) {
    std::vector<models::FeedbackType> result;
    for (const json& feedback : feedbackTypes) {
        models::FeedbackType type;
        type.type = feedback["type"].get<std::string>();
        if (has_value(feedback, "subtype")) type.subtype = feedback["subtype"].get<std::string>();
        result.push_back(std::move(type));
    }
    return result;
}

models::PayloadType parse_payload_type(const json& data) {
    models::PayloadType payloadType;
    payloadType.id = data["id"].get<uint32_t>();
    if (payloadType.id > kMaxPayloadTypeId) {
        refuse("Invalid payload type: \"id\" " + std::to_string(payloadType.id) + " out of range");
    }
    payloadType.name = data["name"].get<std::string>();
    payloadType.clockrate = data["clockrate"].get<uint32_t>();
    if (has_value(data, "channels")) {
        const auto channels = data["channels"].get<int64_t>();
        if (channels < 0) throw json::exception(utils::json_errors::kNotAnInteger);
        payloadType.channels = static_cast<uint64_t>(channels);
    }
    if (has_value(data, "parameters")) payloadType.parameters = parse_parameters(data["parameters"]);
    if (has_value(data, "rtcp-fbs")) payloadType.feedbackTypes = parse_feedback_types(data["rtcp-fbs"]);
    return payloadType;
}

}  // namespace

ResponsePayload::ResponsePayload(const std::string& payload) {
    json data;
    try {
        data = json::parse(payload);
    } catch (const std::exception& e) {
        RTC_LOG(LS_ERROR) << kInvalidJson << ": " << e.what();
        throw TransportParseException(kInvalidJson);
    }
    try {
        if (has_value(data, "rtmp")) {
            isRtmp = true;
            return;
        }
        if (has_value(data, "stream")) {
            isStream = true;
            return;
        }
        if (!has_value(data, "transport")) {
            RTC_LOG(LS_ERROR) << kTransportNotFound;
            throw TransportParseException(kTransportNotFound);
        }
        const json transportData = data["transport"];
        transport.ufrag = transportData["ufrag"].get<std::string>();
        transport.pwd = transportData["pwd"].get<std::string>();
        // ICE checks are signed with these: empty ones can never be answered.
        if (transport.ufrag.empty()) refuse("Invalid transport: empty \"ufrag\"");
        if (transport.pwd.empty()) refuse("Invalid transport: empty \"pwd\"");
        size_t count = 0;
        for (const json& candidate : transportData["candidates"]) {
            count_element(count, kMaxCandidates, "candidates");
            candidates.push_back(parse_candidate(candidate, transport));
        }
        fingerprint = parse_fingerprint(transportData["fingerprints"]);
        if (has_value(data, "audio")) {
            media.audioPayloadTypes = parse_payload_types(data["audio"]);
            media.audioRtpExtensions = parse_rtp_extensions(data["audio"]);
        }
        media.videoPayloadTypes = parse_payload_types(data["video"]);
        media.videoRtpExtensions = parse_rtp_extensions(data["video"]);
    } catch (const json::exception& e) {
        const std::string message = std::string(kInvalidJson) + ": " + e.what();
        RTC_LOG(LS_ERROR) << message;
        throw TransportParseException(message);
    }
}

std::vector<models::PayloadType> ResponsePayload::parse_payload_types(const json& data) {
    std::vector<models::PayloadType> result;
    size_t count = 0;
    for (const json& payloadType : data["payload-types"]) {
        count_element(count, kMaxPayloadTypes, "payload types");
        result.push_back(parse_payload_type(payloadType));
    }
    return result;
}

std::vector<webrtc::RtpExtension> ResponsePayload::parse_rtp_extensions(const json& data) {
    std::vector<webrtc::RtpExtension> result;
    size_t count = 0;
    for (const json& extension : data["rtp-hdrexts"]) {
        count_element(count, kMaxRtpExtensions, "header extensions");
        const int id = extension["id"].get<int>();
        result.emplace_back(extension["uri"].get<std::string>(), id);
    }
    return result;
}

}  // namespace wrtc::interfaces
