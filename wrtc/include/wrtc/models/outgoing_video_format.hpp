// A video codec offered for sending, with its retransmission codec, and the payload-type
// assignment of the codecs an encoder factory supports.
#pragma once

#include <optional>
#include <vector>

#include "kit/media_base/codec.h"
#include "kit/video/sdp_video_format.h"

#include <wrtc/models/media_content.hpp>

namespace wrtc::models {

class OutgoingVideoFormat {
public:
    OutgoingVideoFormat(webrtc::Codec videoCodec, std::optional<webrtc::Codec> rtxCodec)
        : videoCodec(std::move(videoCodec)), rtxCodec(std::move(rtxCodec)) {}

    webrtc::Codec video_codec() const { return videoCodec; }
    const std::optional<webrtc::Codec>& rtx_codec() const { return rtxCodec; }

    // VP8, then VP9, then H.264 formats, in the factory's order within each name, numbered
    // from payload type 100 with each retransmission codec on the next number. Other formats
    // are not offered; formats that no longer fit below 127 are dropped with an error log.
    static std::vector<OutgoingVideoFormat> assign_payload_types(
        const std::vector<webrtc::SdpVideoFormat>& formats);

    // The codecs of an incoming video channel: the assigned formats (each followed by its
    // retransmission codec) when `assign` is set, else one codec per negotiated payload type.
    static std::vector<webrtc::Codec> get_video_codecs(
        const std::vector<webrtc::SdpVideoFormat>& formats,
        const std::vector<PayloadType>& payloadTypes, bool assign);

    // Congestion-control feedback for every codec but RED and ULPFEC; keyframe requests and
    // NACK for every codec but those and FlexFEC.
    static void add_default_feedback_params(webrtc::Codec& codec);

private:
    webrtc::Codec videoCodec;
    std::optional<webrtc::Codec> rtxCodec;
};

}  // namespace wrtc::models
