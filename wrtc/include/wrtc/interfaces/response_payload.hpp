// The media server's answer to a group-call join: its ICE and DTLS parameters, candidates and
// codecs, or the news that the call is carried as a broadcast instead.
//
//   wrtc::interfaces::ResponsePayload answer(text);   // throws TransportParseException
//   if (answer.isRtmp || answer.isStream) { ... } else connection->create_channels(answer.media);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/candidate.h"
#include "kit/rtp/rtp_extension.h"

#include <wrtc/models/ice_candidate.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/json.hpp>

namespace wrtc::interfaces {

class ResponsePayload {
public:
    struct Media {
        std::vector<models::PayloadType> audioPayloadTypes;
        std::vector<models::PayloadType> videoPayloadTypes;
        std::vector<webrtc::RtpExtension> audioRtpExtensions;
        std::vector<webrtc::RtpExtension> videoRtpExtensions;

        bool operator==(const Media&) const = default;
    };

    // Malformed JSON, every JSON shape error and lists longer than a call can use (candidates,
    // payload types, header extensions) throw wrtc::TransportParseException; decimal
    // text that is not a number throws the standard conversion errors (std::invalid_argument,
    // std::out_of_range). A candidate its candidate line would not carry as it is throws
    // wrtc::TransportParseException "Invalid candidate: " and why. So do, naming the field,
    // answers no call can use: an empty "ufrag" or "pwd", no fingerprint or one that is not a
    // digest of a known "hash", a candidate "port" outside 1-65535, "payload-types" given as an
    // object, a payload type "id" above 127.
    explicit ResponsePayload(const std::string& payload);

    // The payload types and header extensions of an "audio" or "video" member.
    static std::vector<models::PayloadType> parse_payload_types(const utils::json& data);
    static std::vector<webrtc::RtpExtension> parse_rtp_extensions(const utils::json& data);

    models::PeerIceParameters transport;
    std::unique_ptr<webrtc::SSLFingerprint> fingerprint;  // null only for broadcast answers
    std::vector<webrtc::Candidate> candidates;
    Media media;
    bool isRtmp = false;
    bool isStream = false;
};

}  // namespace wrtc::interfaces
