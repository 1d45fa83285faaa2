/*
 * Builds the list of video codecs to offer. Codecs are either numbered here from the supported
 * formats, each paired with an RTX codec, or rebuilt from payload types the caller already has.
 * get_video_codecs picks between the two and flattens the pairs into one list.
 */
#include <wrtc/models/outgoing_video_format.hpp>

#include "kit/base/logging.h"

namespace wrtc::models {
namespace {

constexpr int kFirstDynamicPayloadType = 100;
// Dynamic payload types end at 127 (RFC 3551); 127 itself is kept free.
constexpr int kPayloadTypeLimit = 127;
constexpr const char* kPreferredCodecs[] = {webrtc::kVp8CodecName, webrtc::kVp9CodecName,
                                            webrtc::kH264CodecName};

void log_out_of_payload_types() {
    RTC_LOG(LS_ERROR) << "Out of dynamic payload types, skipping the rest.";
}

}  // namespace

// The outer loop runs over the preferred names, so the result follows their order, not that of the
// formats; formats with other names are dropped. Each match takes two consecutive ids, video then
// RTX: 100/101, 102/103, up to 124/125.
std::vector<OutgoingVideoFormat> OutgoingVideoFormat::assign_payload_types(
    const std::vector<webrtc::SdpVideoFormat>& formats) {
    std::vector<OutgoingVideoFormat> result;
    int payloadType = kFirstDynamicPayloadType;
    for (const char* name : kPreferredCodecs) {
        for (const webrtc::SdpVideoFormat& format : formats) {
            if (format.name != name) {
                continue;
            }
            webrtc::Codec codec = webrtc::CreateVideoCodec(format);
            codec.id = payloadType;
            add_default_feedback_params(codec);
            // Reached once the ids have run out for an earlier codec name; break leaves only the
            // inner loop, so the next name comes here again.
            if (payloadType >= kPayloadTypeLimit) {
                log_out_of_payload_types();
                payloadType++;
                break;
            }
            // The RTX id must also stay below the limit: at 126 it would be 127, so no pair is
            // added.
            if (payloadType + 1 >= kPayloadTypeLimit) {
                log_out_of_payload_types();
                payloadType = kPayloadTypeLimit + 1;
                break;
            }
            result.emplace_back(std::move(codec),
                                webrtc::CreateVideoRtxCodec(payloadType + 1, payloadType));
            payloadType += 2;
        }
    }
    return result;
}

std::vector<webrtc::Codec> OutgoingVideoFormat::get_video_codecs(
    const std::vector<webrtc::SdpVideoFormat>& formats,
    const std::vector<PayloadType>& payloadTypes, bool assign) {
    std::vector<webrtc::Codec> codecs;
    // With assign set, payloadTypes is ignored; otherwise formats is ignored, and ids, parameters
    // and feedback are taken as given, without defaults or added RTX.
    if (assign) {
        for (const OutgoingVideoFormat& format : assign_payload_types(formats)) {
            codecs.push_back(format.video_codec());
            if (format.rtx_codec()) {
                codecs.push_back(*format.rtx_codec());
            }
        }
        return codecs;
    }
    for (const PayloadType& payloadType : payloadTypes) {
        webrtc::Codec codec =
            webrtc::CreateVideoCodec(static_cast<int>(payloadType.id), payloadType.name);
        for (const auto& [name, value] : payloadType.parameters) {
            codec.SetParam(name, value);
        }
        for (const FeedbackType& feedback : payloadType.feedbackTypes) {
            codec.AddFeedbackParam(webrtc::FeedbackParam(feedback.type, feedback.subtype));
        }
        codecs.push_back(std::move(codec));
    }
    return codecs;
}

void OutgoingVideoFormat::add_default_feedback_params(webrtc::Codec& codec) {
    // RED and ULPFEC get no feedback; FlexFEC gets only the two bandwidth estimation entries.
    if (codec.name == webrtc::kRedCodecName || codec.name == webrtc::kUlpfecCodecName) {
        return;
    }
    codec.AddFeedbackParam(webrtc::FeedbackParam(webrtc::kRtcpFbParamRemb));
    codec.AddFeedbackParam(webrtc::FeedbackParam(webrtc::kRtcpFbParamTransportCc));
    if (codec.name == webrtc::kFlexfecCodecName) {
        return;
    }
    codec.AddFeedbackParam(
        webrtc::FeedbackParam(webrtc::kRtcpFbParamCcm, webrtc::kRtcpFbCcmParamFir));
    codec.AddFeedbackParam(webrtc::FeedbackParam(webrtc::kRtcpFbParamNack));
    codec.AddFeedbackParam(
        webrtc::FeedbackParam(webrtc::kRtcpFbParamNack, webrtc::kRtcpFbNackParamPli));
}

}  // namespace wrtc::models
