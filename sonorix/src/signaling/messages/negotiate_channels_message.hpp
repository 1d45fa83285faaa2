// The media streams and codecs one side offers or accepts, tagged with the exchange they
// belong to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <wrtc/models/media_content.hpp>

#include "kit/rtp/rtp_extension.h"
#include "signaling/messages/json_helpers.hpp"
#include "signaling/messages/message.hpp"

namespace sonorix::signaling::messages {

class NegotiateChannelsMessage final : public Message {
public:
    uint32_t exchange_id = 0;
    std::vector<wrtc::models::MediaContent> contents;

    bytes::binary serialize() const override;
    // Validation failures throw InvalidParams with "Signaling: ..." texts; type errors of the
    // members read after their checks are the JSON value's own exceptions.
    static std::unique_ptr<NegotiateChannelsMessage> deserialize(bytes::const_span data);

    static json serialize_source_group(const wrtc::models::SsrcGroup& group);
    static json serialize_payload_type(const wrtc::models::PayloadType& payload_type);
    static json serialize_content(const wrtc::models::MediaContent& content);

    static wrtc::models::SsrcGroup deserialize_source_group(const json& value);
    static wrtc::models::FeedbackType deserialize_feedback_type(const json& value);
    static wrtc::models::PayloadType deserialize_payload_type(const json& value);
    static webrtc::RtpExtension deserialize_rtp_extension(const json& value);
    static wrtc::models::MediaContent deserialize_content(const json& value);
};

}  // namespace sonorix::signaling::messages
