/*
 * Copies the media engine's audio and video codec lists at construction and answers later queries
 * from those copies alone. A query picks the send and receive lists of the media type, then
 * returns one of them or their overlap, depending on the direction.
 */
#include "kit/pc/codec_vendor.h"

#include <algorithm>

#include "kit/base/checks.h"

namespace webrtc {
namespace {

std::vector<Codec> WithoutRtx(std::vector<Codec> codecs) {
    // remove_if only moves the kept codecs forward, in their order; erase then cuts off the
    // leftover tail.
    codecs.erase(std::remove_if(codecs.begin(), codecs.end(),
                                [](const Codec& codec) { return codec.IsRtx(); }),
                 codecs.end());
    return codecs;
}

// The codecs of `send` that `recv` has too (same format and payload type), with the
// retransmission codecs of those kept.
std::vector<Codec> SendRecv(const std::vector<Codec>& send, const std::vector<Codec>& recv) {
    // The send list drives the loop, so its order survives. With send ids 111, 9 and receive ids
    // 9, 111 in matching formats the result is 111, 9; a format that is 96 on one side and 97 on
    // the other is left out.
    std::vector<Codec> both;
    for (const Codec& codec : send) {
        if (std::any_of(recv.begin(), recv.end(), [&](const Codec& other) {
                return other.id == codec.id && SamePayloadFormat(other, codec);
            })) {
            both.push_back(codec);
        }
    }
    return both;
}

}  // namespace

CodecVendor::CodecVendor(const MediaEngineInterface* media_engine, bool rtx_enabled) {
    RTC_CHECK(media_engine != nullptr) << "a codec vendor needs a media engine";
    audio_send_ = media_engine->voice().send_codecs();
    audio_recv_ = media_engine->voice().recv_codecs();
    video_send_ = media_engine->video().send_codecs();
    video_recv_ = media_engine->video().recv_codecs();
    if (!rtx_enabled) {
        video_send_ = WithoutRtx(std::move(video_send_));
        video_recv_ = WithoutRtx(std::move(video_recv_));
    }
}

std::vector<Codec> CodecVendor::CodecsFor(MediaType type, RtpTransceiverDirection direction) const {
    const std::vector<Codec>* send = nullptr;
    const std::vector<Codec>* recv = nullptr;
    if (type == MediaType::AUDIO) {
        send = &audio_send_;
        recv = &audio_recv_;
    } else if (type == MediaType::VIDEO) {
        send = &video_send_;
        recv = &video_recv_;
    } else {
        return {};
    }
    switch (direction) {
        case RtpTransceiverDirection::kSendOnly:
            return *send;
        case RtpTransceiverDirection::kRecvOnly:
            return *recv;
        default:
            return SendRecv(*send, *recv);
    }
}

}  // namespace webrtc
